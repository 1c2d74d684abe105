#include "city/metro.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/file.h"

namespace city {

base::Result<std::optional<MetroRules>> LoadMetro(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    return std::optional<MetroRules>{};
  }
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read metro", text.error()));
  auto m = base::json::decode<MetroRules>(*text);
  if (!m) return base::fail(base::wrap("parse metro", m.error()));
  // Written so that a NaN fails every check.
  if (!(m->Fare >= 0 && m->TimeMin > 0 && m->TimeMin <= m->TimeMax && m->Reach > 0 && m->NpcEvery > 0)) {
    return base::fail("metro: bad fare, times, reach or npc_every");
  }
  return std::optional<MetroRules>{*m};
}

int stationAt(const MetroRules& m, std::span<const Address> stations, double x, double y) {
  const double r2 = m.Reach * m.Reach;
  for (std::size_t k = 0; k < stations.size(); ++k) {
    const double dx = stations[k].X - x, dy = stations[k].Y - y;
    if (dx * dx + dy * dy <= r2) return static_cast<int>(k);
  }
  return -1;
}

double tripSeconds(const MetroRules& m, std::span<const Address> stations, int a, int b) {
  if (!(m.SecondsPerBlock >= 0)) return m.TimeMin;
  const Address& p = stations[static_cast<std::size_t>(a)];
  const Address& q = stations[static_cast<std::size_t>(b)];
  const double t = std::hypot(p.X - q.X, p.Y - q.Y) * m.SecondsPerBlock;
  return std::max(m.TimeMin, std::min(m.TimeMax, t));
}

std::uint32_t tripTicks(double seconds, double tickRate) {
  const double t = std::floor(seconds * tickRate);
  if (!(t > 0)) return 0;
  if (t >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(t);
}

std::uint32_t passTicks(const MetroRules& m, double tickRate) {
  const double t = std::floor(std::max(1.0, tickRate * m.NpcEvery));
  if (!(t < 4294967296.0)) return 0;
  return static_cast<std::uint32_t>(t);
}

}  // namespace city

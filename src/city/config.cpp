#include "city/config.h"

#include <cmath>

#include "base/file.h"

namespace city {

base::Result<Config> LoadConfig(const std::string& path) {
  Config cfg;
  if (auto r = base::json::loadFile(path, "city config", cfg); !r) return base::fail(r.error());
  // A tick rate above 10^9 would make the tick period zero nanoseconds; it is no more usable
  // than a zero rate, so it fails the same check.
  if (cfg.TickRate <= 0 || cfg.TickRate > 1000000000 || cfg.SnapshotEvery <= 0 || cfg.ZonesX <= 0 ||
      cfg.MaxInputsPerTick <= 0) {
    return base::fail("city config: tick_rate, snapshot_every, zones_x, max_inputs_per_tick must be positive");
  }
  return cfg;
}

std::uint32_t Config::secondsToTicks(double s) const {
  const double t = std::trunc(static_cast<double>(TickRate) * s);
  if (!(t > 0)) return 0;
  if (t >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(t);
}

}  // namespace city

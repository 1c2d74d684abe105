// The door index and the door stops of passing pedestrians.
#include "city/doors.h"

#include <cmath>

#include "city/server.h"

namespace city {

namespace {

// A cell coordinate that fits 32 bits with room for its neighbours, or none.
std::optional<std::int64_t> cellOf(double v) {
  const double c = std::floor(v / doorIndex::cell);
  if (!(std::fabs(c) < 2147483647.0)) return std::nullopt;  // also NaN
  return static_cast<std::int64_t>(c);
}

std::uint64_t cellKey(std::int64_t cx, std::int64_t cy) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(cy));
}

}  // namespace

void doorIndex::add(const door& d) {
  const auto cx = cellOf(d.X), cy = cellOf(d.Y);
  if (!cx || !cy) return;
  cells_[cellKey(*cx, *cy)].push_back(d);
  ++count_;
  map_.clear();
}

void doorIndex::seal() {
  map_.clear();
  if (cells_.empty()) return;
  std::int64_t x1 = 0, y1 = 0;
  bool first = true;
  for (const auto& [key, list] : cells_) {
    const auto cx = static_cast<std::int64_t>(static_cast<std::int32_t>(key >> 32));
    const auto cy = static_cast<std::int64_t>(static_cast<std::int32_t>(key & 0xFFFFFFFFu));
    if (first || cx < x0_) x0_ = cx;
    if (first || cy < y0_) y0_ = cy;
    if (first || cx > x1) x1 = cx;
    if (first || cy > y1) y1 = cy;
    first = false;
  }
  // One cell of rim on every side holds the cells next to doors.
  x0_ -= 1, y0_ -= 1;
  w_ = x1 - x0_ + 2, h_ = y1 - y0_ + 2;
  // A map of doors spread farther than this keeps to the hash map alone.
  constexpr std::int64_t mostCells = std::int64_t{1} << 24;
  if (w_ > mostCells / h_) return;
  map_.assign(static_cast<std::size_t>(w_ * h_), 0);
  // Bit 0: the cell holds doors; bit 1: it or a neighbour does, so a lookup there scans.
  for (const auto& [key, list] : cells_) {
    const auto cx = static_cast<std::int64_t>(static_cast<std::int32_t>(key >> 32));
    const auto cy = static_cast<std::int64_t>(static_cast<std::int32_t>(key & 0xFFFFFFFFu));
    for (std::int64_t i = -1; i <= 1; ++i)
      for (std::int64_t j = -1; j <= 1; ++j) map_[static_cast<std::size_t>((cy + j - y0_) * w_ + (cx + i - x0_))] |= 2;
    map_[static_cast<std::size_t>((cy - y0_) * w_ + (cx - x0_))] |= 1;
  }
}

const door* doorIndex::at(double x, double y) const {
  if (cells_.empty()) return nullptr;
  const auto cx = cellOf(x), cy = cellOf(y);
  if (!cx || !cy) return nullptr;
  // No door in the cell or about it (outside the box: none anywhere near).
  if (!map_.empty() && (bits(*cx, *cy) & 2) == 0) return nullptr;
  for (std::int64_t i = -1; i <= 1; ++i) {
    for (std::int64_t j = -1; j <= 1; ++j) {
      if (!occupied(*cx + i, *cy + j)) continue;
      auto it = cells_.find(cellKey(*cx + i, *cy + j));
      if (it == cells_.end()) continue;
      for (const door& d : it->second) {
        const double dx = d.X - x, dy = d.Y - y;
        if (dx * dx + dy * dy <= d.Reach * d.Reach && d.Reach >= 0) return &d;
      }
    }
  }
  return nullptr;
}

doorIndex newDoorIndex(const Places& p, const doorRules& r) {
  doorIndex out;
  auto addAll = [&out](const auto& points, const std::optional<doorSettings>& s) {
    if (!s) return;
    for (const auto& pt : points) out.add(door{pt.X, pt.Y, s->Reach, s->Share, s->Min, s->Max});
  };
  addAll(p.Banks, r.banks);
  addAll(p.Homes, r.homes);
  addAll(p.Estate, r.estate);
  addAll(p.Plots, r.plots);
  out.seal();
  return out;
}

doorRules Server::doorRulesOf() const {
  doorRules r;
  if (const auto& b = banks.rules) r.banks = doorSettings{b->Reach, b->StopShare, b->StopMin, b->StopMax};
  return r;
}

void Server::doorStops(const city::world& w) {
  if (doors.index.empty()) return;
  std::erase_if(doors.doorSeen, [this](const auto& seen) { return !walkers.contains(seen.first); });
  for (const traffic::Walker& k : w.people) {
    if (k.Wait > 0 || k.Vitals.Dead || k.Down > 0 || k.Flee > 0 || k.Officer || !k.Gang.empty()) continue;
    const door* d = doors.index.at(k.X, k.Y);
    if (d == nullptr) continue;
    auto [seen, fresh] = doors.doorSeen.try_emplace(k.ID, Point{d->X, d->Y});
    if (!fresh) {
      if (seen->second.X == d->X && seen->second.Y == d->Y) continue;
      seen->second = Point{d->X, d->Y};
    }
    if (!(d->Share > rng.uniform())) continue;
    const double r = rng.uniform();
    auto z = walkers.find(k.ID);
    if (z == walkers.end()) continue;
    command c;
    c.freeze = k.ID;
    c.freezeFor = d->Min + (d->Max - d->Min) * r;
    zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
  }
}

}  // namespace city

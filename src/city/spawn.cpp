// Entity identifiers and the searches for a free spot to put a car on.
#include "city/spawn.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>

#include "base/rand.h"
#include "city/server.h"
#include "sim/car.h"

namespace city {

namespace {

// Lanes shorter than this are not sampled, and samples keep this far from either end, so a
// spawned car never straddles a junction.
constexpr double minLaneBlocks = 6;
constexpr double laneStepBlocks = 2;
constexpr double laneEndBlocks = 2;
// The ring search: radius step in blocks and angle step in radians.
constexpr double ringStepBlocks = 0.5;
constexpr double ringAngleStep = 0.25;
// A random spawn gives up after this many draws and keeps the pose it was given.
constexpr int randomTries = 200;
// Room kept around a spawned car beyond its length.
constexpr double clearanceBlocks = 2;

bool usable(const traffic::Edge& e) { return !e.DeadEnd && e.Level != 1; }

// carNear's cells: a search covers the cells its square touches, up to this many per side;
// a wider search (or a point that is not a number) walks every car instead.
constexpr double carCellBlocks = 8;
constexpr std::int64_t maxCellsPerSide = 64;

std::optional<std::int64_t> carCell(double v) {
  const double c = std::floor(v / carCellBlocks);
  if (!(std::fabs(c) < 1e9)) return std::nullopt;
  return static_cast<std::int64_t>(c);
}

std::uint64_t carKey(std::int64_t cx, std::int64_t cy) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) | static_cast<std::uint32_t>(cy);
}

}  // namespace

std::uint32_t Server::newID() {
  // OpenSSL's generator costs about as much for a block of ids as for one: the
  // server takes them from blocks of 64.
  thread_local std::array<std::uint32_t, 64> block;
  thread_local std::size_t left = 0;
  for (;;) {
    if (left == 0) {
      base::cryptoRandom(std::as_writable_bytes(std::span(block)));
      left = block.size();
    }
    const std::uint32_t id = block[--left];
    if (id != 0 && ids.insert(id).second) return id;
  }
}

void Server::fileCars() const {
  carCells& cc = spawns_.cars;
  bool fresh = cc.steps != zoneSteps_ || cc.inboxSeen.size() != zones.size();
  for (std::size_t i = 0; !fresh && i < zones.size(); ++i) fresh = zones[i].inbox.size() < cc.inboxSeen[i];
  auto file = [&](const sim::CarState& s) {
    auto cx = carCell(s.X), cy = carCell(s.Y);
    if (!cx || !cy) return;
    std::vector<carCells::at>& list = cc.cells[carKey(*cx, *cy)];
    if (list.empty()) cc.filled.push_back(&list);
    list.push_back({s.X, s.Y});
  };
  if (fresh) {
    for (std::vector<carCells::at>* list : cc.filled) list->clear();
    cc.filled.clear();
    cc.steps = zoneSteps_;
    cc.inboxSeen.assign(zones.size(), 0);
    for (const Zone& z : zones)
      for (const carView& v : z.view) file(v.State);
  }
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const auto& inbox = zones[i].inbox;
    for (std::size_t k = cc.inboxSeen[i]; k < inbox.size(); ++k)
      if (inbox[k].add) file(inbox[k].add->State);
    cc.inboxSeen[i] = inbox.size();
  }
}

bool Server::carNear(double x, double y, double r) const {
  auto near = [&](double cx, double cy) { return std::hypot(cx - x, cy - y) < r; };
  auto x0 = carCell(x - r), x1 = carCell(x + r), y0 = carCell(y - r), y1 = carCell(y + r);
  if (!(r > 0) || !x0 || !x1 || !y0 || !y1 || *x1 - *x0 > maxCellsPerSide || *y1 - *y0 > maxCellsPerSide) {
    for (const Zone& z : zones) {
      for (const carView& v : z.view)
        if (near(v.State.X, v.State.Y)) return true;
      for (const command& c : z.inbox)
        if (c.add && near(c.add->State.X, c.add->State.Y)) return true;
    }
    return false;
  }
  fileCars();
  for (std::int64_t cx = *x0; cx <= *x1; ++cx) {
    for (std::int64_t cy = *y0; cy <= *y1; ++cy) {
      auto cell = spawns_.cars.cells.find(carKey(cx, cy));
      if (cell == spawns_.cars.cells.end()) continue;
      for (const carCells::at& p : cell->second)
        if (near(p.X, p.Y)) return true;
    }
  }
  return false;
}

bool Server::freeSpot(const sim::CarParams& p, double x, double y, double h) const {
  // The car test first: on a crowded centre it is the one that fails, and it is the cheaper.
  return !carNear(x, y, p.Length + clearanceBlocks) && !sim::Collides(p, x, y, h, 0, world);
}

// The free sample nearest the centre, ties to the first in graph order: the samples are
// sorted once (stably, so equal distances keep graph order) and tried nearest first.
std::tuple<double, double, double> Server::spawnPoint(const sim::CarParams& p) const {
  if (graph.Edges.empty()) return spawnOnRoad(p);
  spawnIndex& si = spawns_;
  if (si.lanesOf != graph.Edges.data() || si.lanesEdges != graph.Edges.size()) {
    const double cx = static_cast<double>(world.Width) * 0.5, cy = static_cast<double>(world.Height) * 0.5;
    struct sample {
      double d;
      spotIndex::spot at;
    };
    std::vector<sample> samples;
    for (const traffic::Edge& e : graph.Edges) {
      const double len = e.LaneLength();
      if (!usable(e) || len < minLaneBlocks) continue;
      for (double s = laneStepBlocks; s < len - laneEndBlocks; s += laneStepBlocks) {
        const traffic::PointDir pd = e.PointAt(s);
        const double d = std::hypot(pd.X - cx, pd.Y - cy);
        if (d < std::numeric_limits<double>::infinity()) samples.push_back({d, {pd.X, pd.Y, std::atan2(pd.DY, pd.DX)}});
      }
    }
    std::stable_sort(samples.begin(), samples.end(), [](const sample& a, const sample& b) { return a.d < b.d; });
    std::vector<spotIndex::spot> spots;
    spots.reserve(samples.size());
    for (const sample& s : samples) spots.push_back(s.at);
    si.lanes.build(std::move(spots));
    si.lanesOf = graph.Edges.data();
    si.lanesEdges = graph.Edges.size();
  }
  if (auto s = si.lanes.first(p, p.Length + clearanceBlocks, world, zones, zoneSteps_)) return {s->X, s->Y, s->H};
  return spawnOnRoad(p);
}

// The rings' road points are listed once, in the order the rings are walked.
std::tuple<double, double, double> Server::spawnOnRoad(const sim::CarParams& p) const {
  const double cx = static_cast<double>(world.Width) * 0.5, cy = static_cast<double>(world.Height) * 0.5;
  spawnIndex& si = spawns_;
  if (si.ringsOf != world.Fine.data()) {
    const double reach = static_cast<double>(std::max(world.Width, world.Height));
    const double sub = static_cast<double>(world.Sub);
    std::vector<spotIndex::spot> spots;
    for (double r = 0; r < reach; r += ringStepBlocks) {
      for (double a = 0; a < 2 * std::numbers::pi; a += ringAngleStep) {
        const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
        const double fx = std::floor(sub * x), fy = std::floor(sub * y);
        // FineAt counts cells off the grid as outside, never road; the check keeps the casts defined.
        if (!(std::fabs(fx) < 4e18 && std::fabs(fy) < 4e18)) continue;
        if (world.FineAt(static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy)) == mapdata::Road)
          spots.push_back({x, y, 0});
      }
    }
    si.rings.build(std::move(spots));
    si.ringsOf = world.Fine.data();
  }
  if (auto s = si.rings.first(p, p.Length + clearanceBlocks, world, zones, zoneSteps_)) return {s->X, s->Y, s->H};
  return {cx, cy, 0.0};
}

std::tuple<double, double, double> Server::randomSpawn(const sim::CarParams& p, double fx, double fy, double fh) {
  if (graph.Edges.empty()) return {fx, fy, fh};
  for (int i = 0; i < randomTries; ++i) {
    const traffic::Edge& e = graph.Edges[rng.below(graph.Edges.size())];
    if (!usable(e)) continue;
    const traffic::PointDir pd = e.PointAt(rng.uniform() * e.LaneLength());
    const double h = std::atan2(pd.DY, pd.DX);
    if (freeSpot(p, pd.X, pd.Y, h)) return {pd.X, pd.Y, h};
  }
  return {fx, fy, fh};
}

namespace {

// The candidates' cells: at least this side, and at most this many on a side however far
// the candidates spread.
constexpr double minCellBlocks = 8;
constexpr double maxCellsPerAxis = 512;

}  // namespace

void spotIndex::build(std::vector<spot> spots) {
  spots_ = std::move(spots);
  grounds_.clear();
  step_ = ~std::uint64_t{0};
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (std::size_t i = 0; i < spots_.size(); ++i) {
    const spot& s = spots_[i];
    x0 = i == 0 ? s.X : std::min(x0, s.X), x1 = i == 0 ? s.X : std::max(x1, s.X);
    y0 = i == 0 ? s.Y : std::min(y0, s.Y), y1 = i == 0 ? s.Y : std::max(y1, s.Y);
  }
  // Divided before subtracted, so that no span of finite points overflows.
  cell_ = std::max(
      {minCellBlocks, x1 / maxCellsPerAxis - x0 / maxCellsPerAxis, y1 / maxCellsPerAxis - y0 / maxCellsPerAxis});
  ox_ = x0, oy_ = y0;
  cols_ = rows_ = static_cast<std::size_t>(maxCellsPerAxis) + 1;
  cols_ = cellAt(x1, ox_, cols_) + 1;
  rows_ = cellAt(y1, oy_, rows_) + 1;
  // A counting sort of the candidates into their cells, each cell in search order.
  cellStart_.assign(cols_ * rows_ + 1, 0);
  auto cellOf = [&](const spot& s) { return cellAt(s.Y, oy_, rows_) * cols_ + cellAt(s.X, ox_, cols_); };
  for (const spot& s : spots_) ++cellStart_[cellOf(s) + 1];
  for (std::size_t i = 1; i < cellStart_.size(); ++i) cellStart_[i] += cellStart_[i - 1];
  cellSpots_.resize(spots_.size());
  std::vector<std::uint32_t> at(cellStart_.begin(), cellStart_.end() - 1);
  for (std::size_t i = 0; i < spots_.size(); ++i) cellSpots_[at[cellOf(spots_[i])]++] = static_cast<std::uint32_t>(i);
}

std::size_t spotIndex::cellAt(double v, double origin, std::size_t n) const {
  const double c = std::floor(v / cell_ - origin / cell_);
  return static_cast<std::size_t>(std::clamp(c, 0.0, static_cast<double>(n - 1)));
}

void spotIndex::markCar(double x, double y) {
  // carNear's test, from the car's side: a candidate is taken when this car is nearer than r.
  if (!(r_ > 0) || !std::isfinite(x) || !std::isfinite(y) || spots_.empty()) return;
  const std::size_t c0 = cellAt(x - r_, ox_, cols_), c1 = cellAt(x + r_, ox_, cols_);
  const std::size_t r0 = cellAt(y - r_, oy_, rows_), r1 = cellAt(y + r_, oy_, rows_);
  const double reach2 = r_ * r_ * (1 + 1e-9);
  for (std::size_t row = r0; row <= r1; ++row) {
    for (std::size_t i = cellStart_[row * cols_ + c0]; i < cellStart_[row * cols_ + c1 + 1]; ++i) {
      const std::uint32_t k = cellSpots_[i];
      if (blocked_[k]) continue;
      const double dx = x - spots_[k].X, dy = y - spots_[k].Y;
      // The square is a cheap first cut; the distance itself is carNear's, to the last bit.
      if (dx * dx + dy * dy <= reach2 && std::hypot(dx, dy) < r_) blocked_[k] = true;
    }
  }
}

void spotIndex::markCars(std::span<const Zone> zones) {
  for (std::size_t z = 0; z < zones.size(); ++z) {
    const auto& inbox = zones[z].inbox;
    for (std::size_t k = inboxSeen_[z]; k < inbox.size(); ++k)
      if (inbox[k].add) markCar(inbox[k].add->State.X, inbox[k].add->State.Y);
    inboxSeen_[z] = inbox.size();
  }
}

std::optional<spotIndex::spot> spotIndex::first(const sim::CarParams& p, double r, const mapdata::Map& m,
                                                std::span<const Zone> zones, std::uint64_t step) {
  bool fresh = step != step_ || &p != model_ || !(r == r_) || inboxSeen_.size() != zones.size();
  for (std::size_t z = 0; !fresh && z < zones.size(); ++z) fresh = zones[z].inbox.size() < inboxSeen_[z];
  if (fresh) {
    step_ = step;
    model_ = &p;
    r_ = r;
    from_ = 0;
    blocked_.assign(spots_.size(), false);
    inboxSeen_.assign(zones.size(), 0);
    for (const Zone& z : zones)
      for (const carView& v : z.view) markCar(v.State.X, v.State.Y);
  }
  markCars(zones);
  std::vector<ground>& g = grounds_[&p];
  if (g.size() != spots_.size()) g.assign(spots_.size(), ground::unknown);
  for (; from_ < spots_.size(); ++from_) {
    if (blocked_[from_]) continue;
    const spot& s = spots_[from_];
    if (g[from_] == ground::unknown) g[from_] = sim::Collides(p, s.X, s.Y, s.H, 0, m) ? ground::solid : ground::clear;
    if (g[from_] == ground::clear) return s;
  }
  return std::nullopt;
}

}  // namespace city

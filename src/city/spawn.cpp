// Entity identifiers and the searches for a free spot to put a car on.
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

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
  for (;;) {
    const std::uint32_t id = base::cryptoUint32();
    if (id != 0 && ids.insert(id).second) return id;
  }
}

void Server::fileCars() const {
  carCells& cc = carCells_;
  bool fresh = cc.steps != zoneSteps_ || cc.inboxSeen.size() != zones.size();
  for (std::size_t i = 0; !fresh && i < zones.size(); ++i) fresh = zones[i].inbox.size() < cc.inboxSeen[i];
  auto file = [&](const sim::CarState& s) {
    auto cx = carCell(s.X), cy = carCell(s.Y);
    if (cx && cy) cc.cells[carKey(*cx, *cy)].push_back({s.X, s.Y});
  };
  if (fresh) {
    for (auto& [key, list] : cc.cells) list.clear();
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
      auto cell = carCells_.cells.find(carKey(cx, cy));
      if (cell == carCells_.cells.end()) continue;
      for (const spotXY& p : cell->second)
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
// sorted once (stably, so equal distances keep graph order) and tried nearest first, so a
// crowded centre costs one test per taken spot rather than a scan of every lane.
std::tuple<double, double, double> Server::spawnPoint(const sim::CarParams& p) const {
  if (graph.Edges.empty()) return spawnOnRoad(p);
  if (spawnSamplesOf_ != graph.Edges.data() || spawnSamplesEdges_ != graph.Edges.size()) {
    const double cx = static_cast<double>(world.Width) * 0.5, cy = static_cast<double>(world.Height) * 0.5;
    spawnSamples_.clear();
    for (const traffic::Edge& e : graph.Edges) {
      const double len = e.LaneLength();
      if (!usable(e) || len < minLaneBlocks) continue;
      for (double s = laneStepBlocks; s < len - laneEndBlocks; s += laneStepBlocks) {
        const traffic::PointDir pd = e.PointAt(s);
        const double d = std::hypot(pd.X - cx, pd.Y - cy);
        if (d < std::numeric_limits<double>::infinity()) spawnSamples_.push_back({d, pd});
      }
    }
    std::stable_sort(spawnSamples_.begin(), spawnSamples_.end(),
                     [](const spawnSample& a, const spawnSample& b) { return a.d < b.d; });
    spawnSamplesOf_ = graph.Edges.data();
    spawnSamplesEdges_ = graph.Edges.size();
    spawnSteps_ = ~std::uint64_t{0};
  }
  if (spawnSteps_ != zoneSteps_ || spawnModel_ != &p) {
    spawnFrom_ = 0;
    spawnSteps_ = zoneSteps_;
    spawnModel_ = &p;
  }
  for (; spawnFrom_ < spawnSamples_.size(); ++spawnFrom_) {
    const spawnSample& s = spawnSamples_[spawnFrom_];
    const double h = std::atan2(s.at.DY, s.at.DX);
    if (freeSpot(p, s.at.X, s.at.Y, h)) return {s.at.X, s.at.Y, h};
  }
  return spawnOnRoad(p);
}

std::tuple<double, double, double> Server::spawnOnRoad(const sim::CarParams& p) const {
  const double cx = static_cast<double>(world.Width) * 0.5, cy = static_cast<double>(world.Height) * 0.5;
  const double reach = static_cast<double>(std::max(world.Width, world.Height));
  const double sub = static_cast<double>(world.Sub);
  for (double r = 0; r < reach; r += ringStepBlocks) {
    for (double a = 0; a < 2 * std::numbers::pi; a += ringAngleStep) {
      const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
      const double fx = std::floor(sub * x), fy = std::floor(sub * y);
      // FineAt counts cells off the grid as outside, never road; the check keeps the casts defined.
      if (!(std::fabs(fx) < 4e18 && std::fabs(fy) < 4e18)) continue;
      if (world.FineAt(static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy)) != mapdata::Road) continue;
      if (freeSpot(p, x, y, 0)) return {x, y, 0.0};
    }
  }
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

}  // namespace city

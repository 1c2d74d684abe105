// Street spots: the nearest lane or sidewalk point to a target, and the rivals, target cars
// and parked cars that jobs put there. A made car enters its zone by a command, so the world
// view shows it from the next zone step on.
#include <cmath>

#include "city/server.h"

namespace city {

// Tries the whole offsets 0, 1, 2 and so on up to n, so a length of 10.7 is sampled at 0 to 10 and
// the last 0.7 is passed over. The strict comparison keeps the smaller offset on a tie. A negative
// or NaN n samples nothing and returns 0, which callers can't tell from a real match at the start.
std::int64_t Server::nearestAt(double n, const std::function<Point(double)>& point, double x, double y) const {
  std::int64_t best = 0;
  double bestD = INFINITY;
  // One block apart; n beyond the largest lane is not a length a map has.
  for (std::int64_t a = 0; static_cast<double>(a) <= n && a < 1000000; ++a) {
    const Point p = point(static_cast<double>(a));
    if (const double d = std::hypot(p.X - x, p.Y - y); d < bestD) best = a, bestD = d;
  }
  return best;
}

// Because bestD starts at the reach and must be beaten, a point exactly streetReachBlocks away
// doesn't count, and the result is empty when nothing lies nearer. The returned offset runs along
// the sidewalk or the lane according to walk, so it has to be read back with WalkAt or PointAt to
// match.
std::optional<Server::streetSpot> Server::nearestOnStreet(double x, double y, bool walk) const {
  std::optional<streetSpot> best;
  double bestD = streetReachBlocks;
  for (std::int64_t i : graph.EdgesNear(x, y, streetReachBlocks)) {
    const traffic::Edge& e = graph.Edges[static_cast<std::size_t>(i)];
    if (e.Level == 1) continue;
    auto point = [&](double s) {
      const traffic::PointDir p = walk ? e.WalkAt(s) : e.PointAt(s);
      return Point{p.X, p.Y};
    };
    const std::int64_t a = nearestAt(walk ? e.WalkLength() : e.LaneLength(), point, x, y);
    const Point p = point(static_cast<double>(a));
    if (const double d = std::hypot(p.X - x, p.Y - y); d < bestD) {
      bestD = d;
      best = streetSpot{i, static_cast<double>(a)};
    }
  }
  return best;
}

bool Server::spawnRivals(const std::shared_ptr<session>&, job& j) {
  if (gangs.List.empty() || graph.Edges.empty()) return false;
  auto g = gangs.List.find(j.gang);
  if (g == gangs.List.end() || !gangs.List.contains(g->second.Enemy)) return false;
  const auto spot = nearestOnStreet(j.tx, j.ty, true);
  if (!spot) return false;
  std::int64_t made = 0;
  // Groups are made whole, so the total can pass what was asked: with 5 left and groups of 3, two
  // rounds make 6. A group that yields nobody ends the loop, which would otherwise never finish.
  while (made < j.left) {
    const std::int64_t n = spawnGangGroupOf(spot->edge, spot->at, g->second.Enemy);
    if (n <= 0) break;
    made += n;
  }
  // The target moves to the rivals' spot once, even when nobody could be made: moving it on
  // every try would resend the job each tick.
  if (!j.moved) {
    const traffic::PointDir p = graph.Edges[static_cast<std::size_t>(spot->edge)].WalkAt(spot->at);
    j.tx = p.X;
    j.ty = p.Y;
    ++j.sentStamp;
    j.moved = true;
  }
  return made > 0;
}

// Returns 0 when no car could be placed; newID never hands out 0, so the value is unambiguous. The
// first edge that passes the tests wins, in the order EdgesNear lists them, even if a later one
// comes closer to the target.
std::uint32_t Server::spawnTargetCar(double x, double y) {
  if (graph.Edges.empty()) return 0;
  const std::int64_t model = npcModel();
  if (model < 0 || static_cast<std::size_t>(model) >= vehicles.Models.size()) return 0;
  const sim::CarParams& p = vehicles.Models[static_cast<std::size_t>(model)];
  for (std::int64_t i : graph.EdgesNear(x, y, streetReachBlocks)) {
    const traffic::Edge& e = graph.Edges[static_cast<std::size_t>(i)];
    if (e.DeadEnd || e.Level == 1 || e.LaneLength() < targetCarMinLane) continue;
    auto point = [&](double s) {
      const traffic::PointDir q = e.PointAt(s);
      return Point{q.X, q.Y};
    };
    const traffic::PointDir at = e.PointAt(static_cast<double>(nearestAt(e.LaneLength(), point, x, y)));
    const double h = std::atan2(at.DY, at.DX);
    // The lane point is measured again here because an edge listed as near can still have its
    // closest sample beyond the reach. carNear also counts cars waiting in zone inboxes, so two
    // cars placed between the same zone steps don't overlap.
    if (std::hypot(at.X - x, at.Y - y) > streetReachBlocks || sim::Collides(p, at.X, at.Y, h, 0, world) ||
        carNear(at.X, at.Y, p.Length))
      continue;
    return placeParked(model, at.X, at.Y, h, {});
  }
  return 0;
}

// Only the midpoint of each lane is tried, so a lane whose middle is taken is skipped even if its
// ends are free.
std::optional<std::uint32_t> Server::parkCar(std::int64_t model, double x, double y, double r,
                                             const std::function<void(Car&)>& prep) {
  if (model < 0 || static_cast<std::size_t>(model) >= vehicles.Models.size() || graph.Edges.empty())
    return std::nullopt;
  const sim::CarParams& p = vehicles.Models[static_cast<std::size_t>(model)];
  for (std::int64_t i : graph.EdgesNear(x, y, r)) {
    const traffic::Edge& e = graph.Edges[static_cast<std::size_t>(i)];
    if (e.Level == 1 || e.LaneLength() < p.Length + 2) continue;
    const traffic::PointDir at = e.PointAt(e.LaneLength() / 2);
    const double h = std::atan2(at.DY, at.DX);
    if (std::hypot(at.X - x, at.Y - y) > r || sim::Collides(p, at.X, at.Y, h, 0, world) ||
        carNear(at.X, at.Y, p.Length + 2))
      continue;
    return placeParked(model, at.X, at.Y, h, prep);
  }
  return std::nullopt;
}

// The model index and the spot are used unchecked, so callers must have tested both.
std::uint32_t Server::placeParked(std::int64_t model, double x, double y, double h,
                                  const std::function<void(Car&)>& prep) {
  const std::uint32_t id = newID();
  auto car = std::make_unique<Car>(
      NewCar(id, model, sim::NewState(vehicles.Models[static_cast<std::size_t>(model)], x, y, h)));
  car->Parked = true;
  // prep has to run before the move into the command below, which leaves car null.
  if (prep) prep(*car);
  const int zone = zoneOf(x);
  command c;
  c.add = std::move(car);
  zones[static_cast<std::size_t>(zone)].inbox.push_back(std::move(c));
  // The zone and parked records are written at once, while the car itself is still waiting in the
  // inbox.
  entZone[id] = zone;
  npcs.parked.insert(id);
  return id;
}

}  // namespace city

// Spawn points on the generated city's lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <set>

#include "base/rand.h"
#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "sim/car.h"
#include "traffic/graph.h"

namespace {

using servertest::fixture;
using spot = std::tuple<double, double, double>;

// The map and its lane graph must come from the same directory, or the lanes would not lie on the
// map's roads.
fixture onSmallCity() {
  const std::string dir = mapgen::fixture::smallCity("city-spawn");
  return fixture({}, {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
}

// n cars spawned as the welcome spawns them, ticking between them or not; their ids go to ids.
std::vector<spot> spawnCars(fixture& fx, int n, bool tickBetween, std::vector<std::uint32_t>* ids = nullptr) {
  const sim::CarParams& p = fx.srv->vehicles.Models[0];
  std::vector<spot> got;
  for (int i = 0; i < n; ++i) {
    // The car of the previous round may still be waiting in a zone's inbox. The search has to
    // count it as standing there, or two joins in one tick would get the same spot.
    auto [x, y, h] = fx.srv->spawnPoint(p);
    got.emplace_back(x, y, h);
    const std::uint32_t id = fx.srv->newID();
    if (ids) ids->push_back(id);
    city::command add;
    add.add = std::make_unique<city::Car>(city::NewCar(id, 0, sim::NewState(p, x, y, h)));
    // The zone follows from x alone. Its inbox owns the new car until a tick takes it in.
    fx.srv->zones[static_cast<std::size_t>(fx.srv->zoneOf(x))].inbox.push_back(std::move(add));
    if (tickBetween) fx.tick();
  }
  return got;
}

// In the burst the earlier cars are visible only in the inboxes, in the spread only in the zones'
// views. Equal lists show that the search treats both alike.
TEST(Spawn, ABurstInOneTickTakesTheSameSpotsAsOneJoinPerTick) {
  // Parked player cars do not move, so both ways must hand out the same spots in the same
  // order: the nearest free lane samples to the centre.
  fixture burst = onSmallCity(), spread = onSmallCity();
  const auto once = spawnCars(burst, 40, false);
  const auto apart = spawnCars(spread, 40, true);
  EXPECT_EQ(once, apart);
  EXPECT_EQ(std::set<spot>(once.begin(), once.end()).size(), once.size()) << "two cars on one spot";
}

TEST(Spawn, ASpotLeftFreeIsTakenAgainNextTick) {
  fixture fx = onSmallCity();
  std::vector<std::uint32_t> ids;
  const auto first = spawnCars(fx, 5, false, &ids);
  // Moves the five cars from the inboxes into their zones, so that the removal finds the car
  // there.
  fx.tick();
  city::command remove;
  remove.remove = ids[0];
  fx.srv->zones[static_cast<std::size_t>(fx.srv->zoneOf(std::get<0>(first[0])))].inbox.push_back(std::move(remove));
  fx.tick();
  // The first spot handed out was the nearest to the centre, so once it is free it is again the
  // best one.
  EXPECT_EQ(spawnCars(fx, 1, false).at(0), first[0]);
}

// The searches as plainly as they can be written: every candidate in order, each tested
// against every car of the zones' views and inboxes and against the map.
struct plainSearch {
  // A reference, so each search sees the server as it is at that moment. The struct must not
  // outlive the fixture.
  const city::Server& srv;
  const sim::CarParams& p;

  // A spot is taken when another car's centre is closer than the model's length plus 2; at exactly
  // that distance it is free. For a length of 4.5 that means 6.5. The walls and other obstacles of
  // the map are checked last.
  bool free(double x, double y, double h) const {
    const double r = p.Length + 2;
    for (const city::Zone& z : srv.zones) {
      for (const city::carView& v : z.view)
        if (std::hypot(v.State.X - x, v.State.Y - y) < r) return false;
      for (const city::command& c : z.inbox)
        if (c.add && std::hypot(c.add->State.X - x, c.add->State.Y - y) < r) return false;
    }
    return !sim::Collides(p, x, y, h, 0, srv.world);
  }
  // Walks rings around the centre, 0.5 further out each time, in steps of 0.25 radians, which
  // makes 26 points per ring. The first free point on a road wins. If there is none, the centre is
  // returned even when occupied.
  spot onRoad() const {
    const double cx = srv.world.Width * 0.5, cy = srv.world.Height * 0.5;
    for (double r = 0; r < std::max(srv.world.Width, srv.world.Height); r += 0.5)
      for (double a = 0; a < 2 * std::numbers::pi; a += 0.25) {
        const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
        // The map is stored in fine cells, Sub of them per block along each axis. With Sub 4, x =
        // 3.7 falls into cell 14.
        if (srv.world.FineAt(static_cast<std::int64_t>(std::floor(srv.world.Sub * x)),
                             static_cast<std::int64_t>(std::floor(srv.world.Sub * y))) == mapdata::Road &&
            free(x, y, 0))
          return {x, y, 0};
      }
    return {cx, cy, 0};
  }
  // Takes the free lane sample nearest to the centre, headed along the lane, and falls back to the
  // rings when no lane has one.
  spot point() const {
    const double cx = srv.world.Width * 0.5, cy = srv.world.Height * 0.5;
    double best = std::numeric_limits<double>::infinity();
    std::optional<spot> found;
    for (const traffic::Edge& e : srv.graph.Edges) {
      if (e.DeadEnd || e.Level == 1 || e.LaneLength() < 6) continue;
      // Samples keep 2 away from both ends of the lane: a lane of 10 gives 2, 4 and 6, and one of
      // exactly 6 gives only 2.
      for (double s = 2; s < e.LaneLength() - 2; s += 2) {
        const traffic::PointDir at = e.PointAt(s);
        const double d = std::hypot(at.X - cx, at.Y - cy);
        // Comes before the costly free() and also settles ties: of two samples equally far away,
        // the one met first stays. The server's search has to break ties the same way.
        if (!(d < best)) continue;
        const double h = std::atan2(at.DY, at.DX);
        if (free(at.X, at.Y, h)) best = d, found = spot{at.X, at.Y, h};
      }
    }
    return found ? *found : onRoad();
  }
};

// Each round adds 30 cars, 25 joins and 5 strays, and takes 10 away. The map thus fills by 20 a
// round while gaps keep opening. The seed is fixed, so a failure repeats with the same round and
// join.
TEST(Spawn, TheIndexedSearchesFindWhatAPlainWalkFinds) {
  base::Pcg rng(11, 3);
  for (bool city : {true, false}) {
    SCOPED_TRACE(city ? "lanes of the generated city" : "rings of an open map");
    fixture fx = city ? onSmallCity() : fixture();
    const sim::CarParams& p = fx.srv->vehicles.Models[0];
    const plainSearch plain{*fx.srv, p};
    // The x is needed for the removal, which has to go to the zone that holds the car.
    std::vector<std::pair<std::uint32_t, double>> placed;  // id and x of every car added
    auto add = [&](double x, double y, double h) {
      const std::uint32_t id = fx.srv->newID();
      city::command c;
      c.add = std::make_unique<city::Car>(city::NewCar(id, 0, sim::NewState(p, x, y, h)));
      fx.srv->zones[static_cast<std::size_t>(fx.srv->zoneOf(x))].inbox.push_back(std::move(c));
      placed.emplace_back(id, x);
    };
    for (int round = 0; round < 12; ++round) {
      // A burst of joins, stray cars dropped anywhere, and some cars taken away again.
      for (int j = 0; j < 25; ++j) {
        const spot want = city ? plain.point() : plain.onRoad();
        const auto got = city ? fx.srv->spawnPoint(p) : fx.srv->spawnOnRoad(p);
        // Coordinates are compared exactly, without tolerance. The indexed search must compute
        // them with the same arithmetic, not merely land close by.
        ASSERT_EQ(got, want) << "round " << round << " join " << j;
        if (city) {
          ASSERT_EQ(fx.srv->spawnOnRoad(p), plain.onRoad()) << "round " << round << " join " << j;
        }
        add(std::get<0>(got), std::get<1>(got), std::get<2>(got));
        // Strays ignore roads and other cars, so the searches also meet spots blocked in ways
        // their own choices would not produce.
        if (j % 5 == 0) add(rng.uniform() * fx.srv->world.Width, rng.uniform() * fx.srv->world.Height, 0);
      }
      for (int k = 0; k < 10 && !placed.empty(); ++k) {
        const std::size_t i = rng.below(placed.size());
        city::command c;
        c.remove = placed[i].first;
        fx.srv->zones[static_cast<std::size_t>(fx.srv->zoneOf(placed[i].second))].inbox.push_back(std::move(c));
        // Forgotten at once, so that no car is removed twice.
        placed.erase(placed.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Applies the round's additions and removals together; the next round finds the cars in the
      // views and the gaps open.
      fx.tick();
    }
  }
}

}  // namespace

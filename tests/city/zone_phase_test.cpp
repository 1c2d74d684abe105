// The zone phase: strips, hand-over between them, the world view and its lookup, and the
// red-light test on the generated city.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "base/pool.h"
#include "city/zone_scene.h"
#include "traffic/driver.h"

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Strips, EveryXHasExactlyOneOwnerAndNaNGoesToTheLast) {
  const std::vector<city::Zone> zones = city::NewZones(4, 200);
  const struct {
    double x;
    int zone;
  } cases[] = {{-1e300, 0}, {-inf, 0}, {0, 0},     {49.999, 0}, {50, 1},
               {100, 2},    {150, 3},  {1e300, 3}, {inf, 3},    {nan, 3}};
  for (const auto& tc : cases) {
    EXPECT_EQ(city::zoneOf(zones, tc.x), tc.zone) << tc.x;
    int owners = 0;
    for (const city::Zone& z : zones) owners += z.Owns(tc.x);
    // No strip owns NaN, nor +infinity (x < X1 fails); zoneOf gives both to the last.
    EXPECT_EQ(owners, std::isnan(tc.x) || tc.x == inf ? 0 : 1) << tc.x;
  }
  EXPECT_EQ(zones[1].X0, 50);
  EXPECT_EQ(zones[1].X1, 100);
  // Edges are i × (W / n); i × W / n rounds elsewhere for these strips, one unit in the last place.
  const struct {
    int n, i;
    double width, edge;
  } edges[] = {{7, 5, 1020, 728.5714285714287}, {9, 7, 1020, 793.3333333333333}, {13, 3, 1020, 235.38461538461542}};
  for (const auto& e : edges) {
    const std::vector<city::Zone> strips = city::NewZones(e.n, e.width);
    const double edge = e.i * (e.width / e.n);
    EXPECT_EQ(strips[static_cast<std::size_t>(e.i)].X0, edge) << e.n << " strips";
    EXPECT_EQ(strips[static_cast<std::size_t>(e.i) - 1].X1, edge) << e.n << " strips";
    EXPECT_EQ(edge, e.edge);
    const double below = std::nextafter(edge, 0);
    EXPECT_EQ(city::zoneOf(strips, below), e.i - 1) << e.n << " strips";
    EXPECT_EQ(city::zoneOf(strips, edge), e.i) << e.n << " strips";
  }
  EXPECT_EQ(zones[0].rng.stateHi(), city::Zone(0, 0, 1).rng.stateHi());
  EXPECT_NE(zones[0].rng.stateHi(), zones[1].rng.stateHi());
}

TEST(CellGrid, PositionsThatAreNotNumbersNeverBecomeKeys) {
  using grid = city::cellGrid<int>;
  for (double v : {nan, inf, -inf, 1e300, -1e300}) EXPECT_FALSE(grid::cellOf(v).has_value()) << v;
  EXPECT_EQ(grid::cellOf(-0.5), -1);
  EXPECT_EQ(grid::cellOf(7.9), 1);
  grid g;
  g.add(nan, 1, 1);
  g.add(1, inf, 2);
  g.add(1, 1, 3);
  g.add(5, 1, 4);  // the next cell in x
  g.add(1, 5, 5);  // the next row
  std::vector<int> seen;
  g.around(1, 1, 1, [&](int i) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<int>{3, 4, 5}));
  seen.clear();
  g.around(nan, 1, 1, [&](int i) { seen.push_back(i); });
  EXPECT_TRUE(seen.empty());
}

// around visits the cells by rows in y, within a row by x, each cell's items in insertion
// order: compared with a plain scan over scenes from sparse to crowded into a few rows.
TEST(CellGrid, AroundVisitsWhatAPlainScanFindsInTheSameOrder) {
  using grid = city::cellGrid<int>;
  std::mt19937 gen(5);
  const struct {
    int items;
    double spanX, spanY;
  } scenes[] = {{0, 10, 10}, {1, 4, 4}, {40, 200, 200}, {400, 60, 8}, {2000, 400, 40}, {300, -1, 300}};
  for (const auto& sc : scenes) {
    grid g;
    std::vector<std::pair<double, double>> at;
    std::uniform_real_distribution<double> ux(-sc.spanX, sc.spanX), uy(-sc.spanY, sc.spanY);
    for (int i = 0; i < sc.items; ++i) {
      at.emplace_back(sc.spanX < 0 ? 3.0 : ux(gen), uy(gen));
      g.add(at.back().first, at.back().second, i);
    }
    for (int q = 0; q < 200; ++q) {
      const double qx = sc.spanX < 0 ? 3.0 : ux(gen), qy = uy(gen);
      for (int r : {0, 1, 3}) {
        const std::int64_t cx = *grid::cellOf(qx), cy = *grid::cellOf(qy);
        std::vector<std::tuple<std::int64_t, std::int64_t, int>> want;
        for (int i = 0; i < sc.items; ++i) {
          const std::int64_t ix = *grid::cellOf(at[i].first), iy = *grid::cellOf(at[i].second);
          if (std::abs(ix - cx) <= r && std::abs(iy - cy) <= r) want.emplace_back(iy, ix, i);
        }
        std::sort(want.begin(), want.end());
        std::vector<int> expect, seen;
        for (const auto& w : want) expect.push_back(std::get<2>(w));
        g.around(qx, qy, r, [&](int i) { seen.push_back(i); });
        ASSERT_EQ(seen, expect) << sc.items << " items, r " << r << " at " << qx << "," << qy;
      }
    }
  }
}

TEST(WorldFind, FindsByIdentifierWithTheLaterListWinning) {
  city::world w;
  w.cars.resize(3);
  w.cars[0].ID = 5, w.cars[1].ID = 7, w.cars[2].ID = 9;
  w.foot.resize(1);
  w.foot[0].ID = 11;
  w.people.resize(2);
  w.people[0].ID = 11, w.people[1].ID = 13;
  const struct {
    std::uint32_t id;
    bool ok;
    city::viewKind kind;
    std::size_t pos;
  } cases[] = {{0, false, {}, 0},
               {5, true, city::viewKind::car, 0},
               {9, true, city::viewKind::car, 2},
               {11, true, city::viewKind::people, 0},
               {13, true, city::viewKind::people, 1},
               {6, false, {}, 0}};
  for (const auto& tc : cases) {
    const city::found f = w.find(tc.id);
    EXPECT_EQ(f.ok, tc.ok) << tc.id;
    if (!tc.ok) continue;
    EXPECT_EQ(f.kind, tc.kind) << tc.id;
    EXPECT_EQ(f.pos, tc.pos) << tc.id;
  }
}

TEST(WorldFind, SeesListsThatGrewOrChangedInPlace) {
  city::world w;
  w.cars.resize(1);
  w.cars[0].ID = 5;
  ASSERT_TRUE(w.find(5).ok);
  w.cars.reserve(100);  // moves the list
  w.cars.emplace_back().ID = 6;
  EXPECT_EQ(w.find(6).pos, 1u);
  // Same address and size, other contents: the stale entry is noticed and the index rebuilt.
  w.cars[0].ID = 8;
  w.cars[1].ID = 5;
  EXPECT_EQ(w.find(5).pos, 1u);
  w.clear();
  EXPECT_FALSE(w.find(5).ok);
}

using zonetest::Phase;

TEST(HandOver, ACarDrivenAcrossEveryStripKeepsItsQueuedInputsAndIsSeenOncePerTick) {
  Phase ph(zonetest::openRules(240, 40), 4, 4);
  constexpr std::uint32_t car = 1, body = 2;
  ph.place(zonetest::add(zonetest::playerCar(ph.rules, car, 4, 20)), car, 4, false);
  ph.place(zonetest::add(zonetest::person(ph.rules, body, 55, 10)), body, 55, false);
  // A backlog of 40 inputs, then four more every tick: the car applies exactly four a tick
  // unless a hand-over loses what was waiting.
  std::uint32_t sent = 40;
  for (std::uint32_t newest : {16u, 32u, 40u})
    for (std::uint32_t id : {car, body})
      ph.send(id,
              zonetest::inputsFor(id, zonetest::message(newest, std::vector<wire::Input>(16, zonetest::drive(127)))));
  std::vector<int> visited;
  for (std::uint32_t t = 0; t < 900 && ph.entZone[car] != 3; ++t) {
    ph.run();
    ASSERT_EQ(ph.count(car), 1) << "tick " << t;
    ASSERT_EQ(ph.count(body), 1) << "tick " << t;
    const city::found f = ph.w.find(car);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(ph.w.cars[f.pos].LastInput, 4 * (t + 1)) << "tick " << t;
    if (visited.empty() || visited.back() != ph.entZone[car]) visited.push_back(ph.entZone[car]);
    sent += 4;
    for (std::uint32_t id : {car, body})
      ph.send(id, zonetest::inputsFor(id, zonetest::message(sent, std::vector<wire::Input>(8, zonetest::drive(127)))));
  }
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ph.entZone[body], 1);  // ran across one edge
}

TEST(HandOver, EntitiesAtNaNLiveInTheLastZoneAndHarmNothing) {
  Phase ph(zonetest::openRules(200, 40), 4, 2);
  city::Car bad = zonetest::playerCar(ph.rules, 1, nan, 20);
  bad.Parked = true;
  ph.place(zonetest::add(std::move(bad)), 1, 10, false);  // placed by mistake in zone 0
  ph.place(zonetest::add(zonetest::person(ph.rules, 2, 10, nan)), 2, 10, false);
  ph.place(zonetest::add(zonetest::walker(ph.rules, 3, nan, nan)), 3, 10, true);
  city::Car good = zonetest::playerCar(ph.rules, 4, 10, 20);
  ph.place(zonetest::add(std::move(good)), 4, 10, false);
  city::Car inLast = zonetest::playerCar(ph.rules, 5, 190, 20);
  ph.place(zonetest::add(std::move(inLast)), 5, 190, false);
  for (int t = 0; t < 10; ++t) {
    ph.run();
    for (std::uint32_t id : {1u, 2u, 3u, 4u, 5u}) ASSERT_EQ(ph.count(id), 1) << "id " << id << " tick " << t;
  }
  EXPECT_EQ(ph.entZone[1], 3);
  EXPECT_EQ(ph.entZone[2], 0);  // only its y is not a number
  EXPECT_EQ(ph.walkers[3], 3);
  const city::carView& g = ph.w.cars[ph.w.find(4).pos];
  EXPECT_EQ(g.State.X, 10);
  EXPECT_EQ(g.State.Durability, ph.rules.params(g.Model).Durability);
}

TEST(HandOver, ACarLeavingItsStripIsListedNotViewedAndStillReportsItsCancel) {
  const zonetest::Rules r = zonetest::openRules();
  city::Zone z(0, -inf, 50);
  city::Car c = zonetest::playerCar(r, 1, 49.9, 20);
  c.State.VX = 10;
  city::command add = zonetest::add(std::move(c));
  z.inbox.push_back(std::move(add));
  wire::Input cancel = zonetest::drive(127);
  cancel.Cancel = true;
  z.inbox.push_back(zonetest::inputsFor(1, zonetest::message(1, {cancel})));
  z.step(r.env(0));
  EXPECT_TRUE(z.view.empty());
  EXPECT_TRUE(z.cars.empty());
  ASSERT_EQ(z.leaving.size(), 1u);
  EXPECT_EQ(z.leaving[0].ID, 1u);
  EXPECT_FALSE(z.leaving[0].Inputs.cancel);
  EXPECT_EQ(z.cancels, std::vector<std::uint32_t>{1});
}

// What one inbox holds, as "w5" (add walker 5), "c3" (add car 3) and "p4" (add person 4).
std::vector<std::string> adds(const city::Zone& z) {
  std::vector<std::string> out;
  for (const city::command& c : z.inbox) {
    if (c.addWalker) out.push_back("w" + std::to_string(c.addWalker->ID));
    if (c.add) out.push_back("c" + std::to_string(c.add->ID));
    if (c.addPerson) out.push_back("p" + std::to_string(c.addPerson->ID));
  }
  return out;
}
template <class L>
std::vector<std::uint32_t> ids(const L& list) {
  std::vector<std::uint32_t> out;
  for (const auto& e : list) out.push_back(e.ID);
  return out;
}

TEST(HandOver, InboxesAndViewKeepTheirOrderOnAnyNumberOfThreads) {
  const zonetest::Rules r = zonetest::openRules(300, 40);
  for (std::size_t threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    base::Pool pool(threads);
    std::vector<city::Zone> zones = city::NewZones(3, 300);  // edges at 100 and 200
    // Leaving records as a step leaves them (x is where each is headed), and own views.
    zones[0].leaving = {zonetest::playerCar(r, 1, 150, 5), zonetest::playerCar(r, 2, 250, 5)};
    zones[0].leavingPeople = {zonetest::walker(r, 3, 120, 5)};
    zones[1].leavingPersons = {zonetest::person(r, 4, 50, 5), zonetest::person(r, 5, 210, 5)};
    zones[1].leaving = {zonetest::playerCar(r, 6, 20, 5)};
    zones[2].leavingPeople = {zonetest::walker(r, 7, 140, 5), zonetest::walker(r, 8, 10, 5)};
    zones[2].leaving = {zonetest::playerCar(r, 9, 199, 5)};
    zones[0].view.push_back(city::viewOf(zonetest::playerCar(r, 10, 50, 5)));
    zones[2].view.push_back(city::viewOf(zonetest::playerCar(r, 11, 250, 5)));
    zones[1].people.push_back(zonetest::walker(r, 12, 150, 5));
    zones[1].inbox.push_back(zonetest::inputsFor(10, zonetest::message(1, {{}})));  // queued before
    city::zoneMap entZone, walkers;
    city::world w;
    city::buildWorld(pool, zones, entZone, walkers, w);
    // Zone by zone, walkers then cars then persons; the zones' own views after them.
    EXPECT_EQ(ids(w.people), (std::vector<std::uint32_t>{3, 7, 8, 12}));
    EXPECT_EQ(ids(w.cars), (std::vector<std::uint32_t>{1, 2, 6, 9, 10, 11}));
    EXPECT_EQ(ids(w.foot), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(adds(zones[0]), (std::vector<std::string>{"c6", "p4", "w8"}));
    EXPECT_EQ(adds(zones[1]), (std::vector<std::string>{"w3", "c1", "w7", "c9"}));
    EXPECT_EQ(zones[1].inbox.size(), 5u);
    EXPECT_TRUE(zones[1].inbox[0].inputs.has_value()) << "commands queued earlier stay first";
    EXPECT_EQ(adds(zones[2]), (std::vector<std::string>{"c2", "p5"}));
    EXPECT_EQ(entZone, (city::zoneMap{{1, 1}, {2, 2}, {4, 0}, {5, 2}, {6, 0}, {9, 1}}));
    EXPECT_EQ(walkers, (city::zoneMap{{3, 1}, {7, 1}, {8, 0}}));
    for (const city::Zone& z : zones)
      EXPECT_TRUE(z.leaving.empty() && z.leavingPeople.empty() && z.leavingPersons.empty());
  }
}

TEST(HandOver, GoneBodiesAreForgottenEverywhere) {
  std::vector<city::Zone> zones = city::NewZones(2, 100);
  zones[1].gone = {7, 8};
  city::zoneMap entZone{{7, 1}, {9, 0}}, walkers{{8, 1}};
  std::unordered_set<std::uint32_t> ids{7, 8, 9};
  city::forgetGone(zones, entZone, walkers, ids);
  EXPECT_EQ(entZone, (city::zoneMap{{9, 0}}));
  EXPECT_TRUE(walkers.empty());
  EXPECT_EQ(ids, (std::unordered_set<std::uint32_t>{9}));
}

// Player cars in two strips test the lights of a graph made in code on two threads at once.
// Queries only read the graph, so a graph that no one indexed is no data race (seen under
// ThreadSanitizer before: the first query built the index, on whichever task came first).
TEST(RedLight, ZoneTasksReadAGraphNoOneIndexed) {
  zonetest::Rules rules = zonetest::openRules(200, 40);
  rules.graph.emplace();
  Phase ph(std::move(rules), 2, 2);
  const std::uint32_t cars[] = {1, 2};
  const double xs[] = {40, 140};
  for (int i = 0; i < 2; ++i)
    ph.place(zonetest::add(zonetest::playerCar(ph.rules, cars[i], xs[i], 20)), cars[i], xs[i], false);
  for (std::uint32_t id : cars)
    ph.send(id, zonetest::inputsFor(id, zonetest::message(16, std::vector<wire::Input>(16, zonetest::drive(127)))));
  for (int t = 0; t < 4; ++t) ph.run();
  ASSERT_EQ(ph.w.cars.size(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_GT(ph.w.cars[static_cast<std::size_t>(i)].State.X, xs[i]);
}

// A car running the first lit arm of the generated city: placed just behind its stop line at
// speed, in a moment of the light's cycle when the arm shows `colour`.
struct redCase {
  const char* name;
  int colour;
  std::function<void(city::Car&, const traffic::Graph&)> setup;
  bool inputs;
  std::size_t crimes;
};

TEST(RedLight, OnlyAPlayersCarRunningRedRaisesExactlyOne) {
  zonetest::Rules rules = zonetest::cityRules("redlight", false);
  const traffic::Graph& g = *rules.graph;
  const traffic::Arm* arm = nullptr;
  for (const traffic::Arm& a : g.Arms)
    if (a.Lights) {
      arm = &a;
      break;
    }
  ASSERT_NE(arm, nullptr);
  auto none = [](city::Car&, const traffic::Graph&) {};
  const redCase cases[] = {
      {"a player on red", traffic::Red, none, true, 1},
      {"a player on green", traffic::Green, none, true, 0},
      {"a training car on red", traffic::Red, [](city::Car& c, const traffic::Graph&) { c.Training = true; }, true, 0},
      {"a parked car rolling on red", traffic::Red, [](city::Car& c, const traffic::Graph&) { c.Parked = true; }, false,
       0},
      {"an NPC car on red", traffic::Red,
       [](city::Car& c, const traffic::Graph& gr) {
         traffic::LaneSpot at = traffic::NearestLane(gr, c.State.X, c.State.Y);
         c.Driver = traffic::NewDriver(gr, at.Edge, at.S, 7);
       },
       false, 0},
  };
  const double heading = std::atan2(arm->DY, arm->DX);
  for (const redCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first tick from which the arm shows the colour for a whole second.
    std::uint32_t start = 0;
    auto holds = [&](std::uint32_t t0) {
      for (std::uint32_t t = t0; t < t0 + 30; ++t)
        if (g.Cycle.Colour(arm->Phase, city::tickTime(t, rules.tickRate)) != tc.colour) return false;
      return true;
    };
    while (!holds(start)) ++start;
    zonetest::OneZone s(rules);
    s.tick = start;
    city::Car c = zonetest::playerCar(s.rules, 1, arm->X - 0.3 * arm->DX, arm->Y - 0.3 * arm->DY, heading);
    c.State.VX = 10 * arm->DX;
    c.State.VY = 10 * arm->DY;
    tc.setup(c, g);
    s.send(zonetest::add(std::move(c)));
    if (tc.inputs)
      s.send(zonetest::inputsFor(1, zonetest::message(16, std::vector<wire::Input>(16, zonetest::drive(127)))));
    std::size_t crimes = 0;
    for (int t = 0; t < 25; ++t) {
      s.step();
      crimes += s.crimes("red_light");
    }
    EXPECT_EQ(crimes, tc.crimes);
  }
}

}  // namespace

// The tick: its counter, the world view's lookup, the players' positions and the shared
// entity identifiers and spawn searches.
#include <gtest/gtest.h>

#include <cmath>

#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

TEST(Tick, AnEmptyTickStillCountsAndLeavesAView) {
  for (std::int64_t every : {0, -3, 15}) {
    fixture fx([&](city::Config& c) { c.Traffic.EveryTicks = every; });
    fx.tick();
    fx.tick();
    EXPECT_EQ(fx.srv->tick, 2u);
    ASSERT_TRUE(fx.srv->last.has_value());
    EXPECT_TRUE(fx.srv->last->cars.empty());
  }
}

// The gang and police steps get the crimes of the zones in zone order, then those the tick
// loop raised since the last police step, which then empties that list: each crime reaches
// the steps of exactly one tick.
TEST(Tick, EachCrimeReachesTheCrimeStepsOfOneTick) {
  fixture fx;
  city::Server& srv = *fx.srv;
  std::int64_t sedan = 0;
  while (srv.vehicles.Models[static_cast<std::size_t>(sedan)].ID != "sedan") ++sedan;
  const sim::CarParams& params = srv.vehicles.Models[static_cast<std::size_t>(sedan)];
  // A car whose nose is over a walker, fast enough to knock it down: "hit_person" in its zone.
  auto carOverWalker = [&](std::uint32_t car, std::uint32_t walker, double x) {
    const int z = srv.zoneOf(x);
    city::Car c = city::NewCar(car, sedan, sim::NewState(params, x, 50, 0));
    c.State.VX = 6;
    traffic::Walker w;
    w.ID = walker;
    w.X = x + 0.9, w.Y = 50;
    w.Vitals.Health = srv.combat.Health;
    city::command add, addWalker;
    add.add = std::make_unique<city::Car>(std::move(c));
    addWalker.addWalker = std::make_unique<traffic::Walker>(std::move(w));
    srv.zones[static_cast<std::size_t>(z)].inbox.push_back(std::move(add));
    srv.zones[static_cast<std::size_t>(z)].inbox.push_back(std::move(addWalker));
    srv.entZone[car] = z, srv.walkers[walker] = z;
    srv.ids.insert(car), srv.ids.insert(walker);
    return z;
  };
  ASSERT_GT(carOverWalker(1, 2, 84), carOverWalker(3, 4, 20));  // listed in the later zone first
  srv.crimes.push_back(city::crime{.By = 5, .Kind = "punch", .X = 1, .Y = 2, .Victim = 6});
  using seen = std::vector<std::pair<std::uint32_t, std::string>>;
  auto reached = [&] {
    seen out;
    for (const city::crime& c : srv.tickCrimes) out.emplace_back(c.By, c.Kind);
    return out;
  };
  fx.tick();
  EXPECT_EQ(reached(), (seen{{3, "hit_person"}, {1, "hit_person"}, {5, "punch"}}));
  EXPECT_TRUE(srv.crimes.empty());
  // Raised after the police step, as the next tick's events raise them: the next tick's. The
  // walkers now lie down, so the cars raise nothing again.
  srv.crimes.push_back(city::crime{.By = 7, .Kind = "kill", .X = 3, .Y = 4, .Victim = 8});
  fx.tick();
  EXPECT_EQ(reached(), (seen{{7, "kill"}}));
  EXPECT_TRUE(srv.crimes.empty());
  fx.tick();
  EXPECT_EQ(reached(), seen{});
}

TEST(WorldView, FindReturnsTheLaterListsEntryForADuplicate) {
  city::world w;
  city::carView c;
  c.ID = 5;
  w.cars.push_back(c);
  city::personView p;
  p.ID = 6;
  w.foot.push_back(p);
  traffic::Walker k;
  k.ID = 5;
  w.people.push_back(k);
  struct tc {
    std::uint32_t id;
    bool ok;
    city::viewKind kind;
  };
  for (const tc& t : {tc{5, true, city::viewKind::people}, tc{6, true, city::viewKind::foot},
                      tc{0, false, city::viewKind::car}, tc{7, false, city::viewKind::car}}) {
    const city::found f = w.find(t.id);
    EXPECT_EQ(f.ok, t.ok) << t.id;
    if (t.ok) {
      EXPECT_EQ(f.kind, t.kind) << t.id;
    }
  }
  fixture fx;
  EXPECT_EQ(fx.srv->carIn(w, 5), nullptr);  // a walker, even though find knows it
  EXPECT_EQ(fx.srv->carIn(w, 0), nullptr);
}

TEST(PlayerSpots, AMissingAvatarCountsAtItsLastSpot) {
  fixture fx;
  client a = fx.join("a");
  client b = fx.join("b");
  fx.tick();  // both cars are in the view now
  const auto both = fx.srv->playerSpots(*fx.srv->last);
  ASSERT_EQ(both.size(), 2u);
  // a's car is missing from this view: a still counts, at the spot of the last round.
  city::world w = *fx.srv->last;
  std::erase_if(w.cars, [&](const city::carView& v) { return v.ID == a.ss->avatar; });
  const auto spots = fx.srv->playerSpots(w);
  ASSERT_EQ(spots.size(), 2u);
  EXPECT_DOUBLE_EQ(spots[1].X, a.ss->spot.X);
  // A player whose avatar still waits in a zone's inbox never had a spot and does not count.
  client c = fx.open();
  fx.tick();
  c.ss->avatar = 99;
  fx.srv->avatars[99] = c.ss;
  EXPECT_EQ(fx.srv->playerSpots(w).size(), 2u);
}

TEST(Spawn, TwoJoinsInOneTickGetDifferentSpots) {
  fixture fx;
  client a = fx.open(), b = fx.open();
  fx.tick();
  fx.sendHello(a, servertest::hello("a"));
  fx.sendHello(b, servertest::hello("b"));
  fx.tick();
  fx.pump();
  fx.tick();  // both welcomes run in one drain: the second sees the first car in an inbox
  auto wa = a.listen(fx.now()).reliable.at(0).welcome();
  auto wb = b.listen(fx.now()).reliable.at(0).welcome();
  const double d = std::hypot(wa.spawn_x() - wb.spawn_x(), wa.spawn_y() - wb.spawn_y());
  EXPECT_GE(d, fx.srv->vehicles.Models[0].Length + 2);
}

TEST(Spawn, NoRoadAnywhereGivesTheCentre) {
  fixture fx;
  std::fill(fx.srv->world.Fine.begin(), fx.srv->world.Fine.end(), std::uint8_t{0});
  fx.srv->world.Reindex();
  const auto [x, y, h] = fx.srv->spawnOnRoad(fx.srv->vehicles.Models[0]);
  EXPECT_EQ(x, 64);
  EXPECT_EQ(y, 64);
  EXPECT_EQ(h, 0);
}

TEST(Spawn, RandomSpawnWithoutAGraphKeepsItsFallback) {
  fixture fx;
  const auto [x, y, h] = fx.srv->randomSpawn(fx.srv->vehicles.Models[0], 1, 2, 3);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(h, 3);
}

TEST(Ids, FreshNonZeroAndUnique) {
  fixture fx;
  std::unordered_set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t id = fx.srv->newID();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(fx.srv->ids.contains(id));
  }
}

}  // namespace

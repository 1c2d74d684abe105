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

TEST(Tick, ThePoliceStepEmptiesTheCrimesOfTheTick) {
  fixture fx;
  fx.srv->crimes.push_back(city::crime{.By = 5, .Kind = "punch", .X = 1, .Y = 2, .Victim = 6});
  fx.tick();
  EXPECT_TRUE(fx.srv->crimes.empty());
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

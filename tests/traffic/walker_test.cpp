/*
 * Steps single walkers over a three-edge graph and checks how far they get, which timers run down
 * and which edge they take next; one test follows a walker's random sequence through copies and
 * moves. Each test loads its own graph through roads(), places a walker with NewWalker at a
 * distance along an edge and sets the state it needs straight into the fields. A step is 1/30 of a
 * second, so 30 steps make one second and expected distances follow from speed times time.
 */
#include "traffic/walker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "traffic/support/harness.h"

namespace traffic {
namespace {

using harness::Roads;

constexpr double dt = 1.0 / 30;

// Node 0 (0, 10) → node 1 (20, 10), with the way back, and on from node 1 to node 2
// (20, 40) on the upper level, where the sidewalks end.
Graph roads() {
  Roads r;
  r.Nodes = {{0, 0, 10, false}, {1, 20, 10, true}, {2, 20, 40, false}};
  // Tests name edges by their place here: 0 goes out, 1 comes back and 2 leads up to node 2, which
  // no edge leaves.
  r.Edges = {{0, 1}, {1, 0}, {1, 2}};
  r.Edges[2].Level = 1;
  auto g = harness::BuildRoads(harness::TempDir("walker"), r);
  // EXPECT and not ASSERT, which returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(g.has_value());
  return g ? std::move(*g) : Graph{};
}

TEST(Walker, OwnsItsGeneratorAndCopiesDrawHalves) {
  Graph g = roads();
  // Drawn in step with the live walker, one value per comparison, so a draw taken by a copy would
  // show as a mismatch in the next one.
  base::Pcg want(5, 6);
  Walker live = NewWalker(g, 7, 3, 0, 2, 1.4, 5);
  EXPECT_EQ(live.Rand(), want.uniform());

  Walker view = live;  // the world view's copy
  EXPECT_EQ(view.Rand(), 0.5);
  EXPECT_EQ(view.Rand(), 0.5);
  EXPECT_EQ(live.Rand(), want.uniform());  // the copy took nothing from the live sequence

  Walker handed = std::move(live);  // a hand-over to another zone
  EXPECT_EQ(handed.Rand(), want.uniform());
  EXPECT_EQ(live.Rand(), 0.5);  // NOLINT(bugprone-use-after-move): the source keeps no generator

  view = handed;  // assigning a copy never duplicates the sequence either
  EXPECT_EQ(view.Rand(), 0.5);

  std::vector<Walker> zone;
  zone.push_back(std::move(handed));
  // Growing the vector moves the front walker only if its move constructor is noexcept; otherwise
  // std::vector copies a copyable type, and the copy would answer 0.5.
  for (int i = 0; i < 100; ++i) zone.push_back(NewWalker(g, 100 + i, 0, 0, 0, 1, i));  // storage moves
  EXPECT_EQ(zone.front().Rand(), want.uniform());
}

TEST(Walker, NewWalkerStandsOnItsSidewalkWithEveryRoleCleared) {
  Graph g = roads();
  Walker w = NewWalker(g, 9, 4, 2, 5, 1.3, 1);
  PointDir at = g.Edges[2].WalkAt(5);
  EXPECT_EQ(w.ID, 9u);
  EXPECT_EQ(w.Look, 4);
  EXPECT_EQ(w.Edge, 2);
  EXPECT_EQ(w.S, 5);
  EXPECT_EQ(w.Speed, 1.3);
  EXPECT_EQ(w.Level, 1);
  EXPECT_EQ(w.X, at.X);
  EXPECT_EQ(w.Y, at.Y);
  // Edge 2 runs along y, so this is a fixed start and not the direction of the sidewalk.
  EXPECT_EQ(w.H, 0);
  EXPECT_FALSE(w.Fighter || w.Officer || w.Criminal || w.Dodger || w.Vitals.Dead);
  EXPECT_EQ(w.Wallet, 0);
  EXPECT_TRUE(w.Gang.empty());
  EXPECT_TRUE(w.rng.has());
}

TEST(Walker, WalksAlongTheSidewalkAtItsSpeed) {
  Graph g = roads();
  Walker w = NewWalker(g, 1, 0, 0, 2, 1.5, 1);
  double x0 = w.X;
  for (int i = 0; i < 30; ++i) w.Step(g, dt);
  EXPECT_NEAR(w.X - x0, 1.5, 1e-6);
  EXPECT_NEAR(w.S, 3.5, 1e-6);
  EXPECT_NEAR(w.VX, 1.5, 1e-6);
  EXPECT_NEAR(w.H, 0, 1e-9);
}

// The states in which a walker must not walk, and what each step does to it.
TEST(Walker, StandsWhileDownDeadHailingOrWaiting) {
  Graph g = roads();
  struct Case {
    const char* name;
    double down, hail, wait, flee;
    bool dead;
    double wantDown, wantHail, wantWait, wantFlee;
  } cases[] = {
      {"down", 1, 0, 0, 0, false, 1 - dt, 0, 0, 0},
      {"dead, whatever its wait and hail", 0, 2, 2, 0, true, 0, 2, 2, 0},
      {"hailing", 0, 2, 0, 0, false, 0, 2 - dt, 0, 0},
      {"waiting", 0, 0, 2, 0, false, 0, 0, 2 - dt, 0},
      {"fleeing while waiting", 0, 0, 2, 3, false, 0, 0, 2 - dt, 3},
      {"fleeing while down", 1, 0, 0, 3, false, 1 - dt, 0, 0, 3},
  };
  for (const Case& c : cases) {
    Walker w = NewWalker(g, 1, 0, 0, 2, 1.5, 1);
    // A speed left from walking, so the check for 0 shows that the step clears it.
    w.VX = 1;
    w.Down = c.down, w.Hail = c.hail, w.Wait = c.wait, w.Flee = c.flee, w.Vitals.Dead = c.dead;
    double x0 = w.X, s0 = w.S;
    w.Step(g, dt);
    EXPECT_EQ(w.X, x0) << c.name;
    EXPECT_EQ(w.S, s0) << c.name;
    EXPECT_EQ(w.VX, 0) << c.name;
    EXPECT_NEAR(w.Down, c.wantDown, 1e-12) << c.name;
    EXPECT_NEAR(w.Hail, c.wantHail, 1e-12) << c.name;
    EXPECT_NEAR(w.Wait, c.wantWait, 1e-12) << c.name;
    EXPECT_NEAR(w.Flee, c.wantFlee, 1e-12) << c.name;
  }
}

TEST(Walker, FleesAtFleeSpeedAndStopsHailing) {
  Graph g = roads();
  Walker w = NewWalker(g, 1, 0, 0, 2, 1.5, 1);
  w.Flee = 1, w.FleeSpeed = 3, w.Hail = 5;
  double x0 = w.X;
  w.Step(g, dt);
  EXPECT_EQ(w.Hail, 0);
  EXPECT_NEAR(w.X - x0, 3 * dt, 1e-9);
  EXPECT_NEAR(w.Flee, 1 - dt, 1e-12);
  EXPECT_NEAR(w.S, 2 + 3 * dt, 1e-9);
}

TEST(Walker, PushedOffItsLineWalksBackBeforeGoingOn) {
  Graph g = roads();
  Walker w = NewWalker(g, 1, 0, 0, 5, 1.5, 1);
  w.Y += 2;  // two blocks off the sidewalk
  // The walker aims 0.3 ahead of S on its line. While it is far from that point S holds at 5 and a
  // step closes 1.5 / 30 = 0.05 of the distance.
  PointDir aim = g.Edges[0].WalkAt(5.3);
  double d0 = std::hypot(aim.X - w.X, aim.Y - w.Y);
  w.Step(g, dt);
  EXPECT_EQ(w.S, 5);
  EXPECT_NEAR(std::hypot(aim.X - w.X, aim.Y - w.Y), d0 - 1.5 * dt, 1e-9);
  for (int i = 0; i < 60; ++i) w.Step(g, dt);
  EXPECT_GT(w.S, 5);  // back within reach of its aim, it walks on
  EXPECT_LT(std::hypot(w.X - g.Edges[0].WalkAt(w.S).X, w.Y - g.Edges[0].WalkAt(w.S).Y), 0.6);
}

TEST(Walker, AtASidewalkEndWithNoWayOnStandsASecondAndTriesAgain) {
  Graph g = roads();
  Walker w = NewWalker(g, 1, 0, 2, g.Edges[2].WalkLength(), 1.5, 1);
  double x0 = w.X, y0 = w.Y;
  w.Step(g, dt);
  EXPECT_EQ(w.Wait, 1);
  EXPECT_EQ(w.Edge, 2);
  // The limit of 100 ends the loop if Wait never runs out; about 30 steps are expected.
  int steps = 0;
  while (w.Wait > 0 && steps < 100) w.Step(g, dt), ++steps;
  EXPECT_NEAR(steps * dt, 1, dt + 1e-9);  // one second of waiting
  w.Step(g, dt);
  EXPECT_EQ(w.Wait, 1);  // tried again, and waits again
  EXPECT_EQ(w.X, x0);
  EXPECT_EQ(w.Y, y0);
}

TEST(Walker, ChoosesAnyWayOnIncludingBackAndSometimesPauses) {
  Graph g = roads();
  std::set<std::int64_t> taken;
  int pauses = 0;
  const int ends = 1000;
  for (int i = 0; i < ends; ++i) {
    // Each i seeds its own walker, so the run repeats exactly and the bounds of 50 and 200 pauses
    // below are no matter of luck.
    Walker w = NewWalker(g, 1, 0, 0, g.Edges[0].WalkLength(), 1.5, static_cast<std::uint64_t>(i));
    w.Step(g, dt);
    taken.insert(w.Edge);
    EXPECT_EQ(w.Level, static_cast<double>(g.Edges[static_cast<std::size_t>(w.Edge)].Level));
    if (w.Wait > 0) {
      ++pauses;
      EXPECT_GE(w.Wait, 1);
      EXPECT_LT(w.Wait, 3);
    }
  }
  EXPECT_EQ(taken, (std::set<std::int64_t>{1, 2}));
  EXPECT_GT(pauses, ends / 20);
  EXPECT_LT(pauses, ends / 5);
}

TEST(Walker, OffTheGraphItStands) {
  Graph g = roads();
  Walker w = NewWalker(g, 1, 0, 0, 2, 1.5, 1);
  // roads() makes edges 0 to 2 only.
  w.Edge = 99;
  double x0 = w.X;
  w.Step(g, dt);
  EXPECT_EQ(w.X, x0);
  EXPECT_EQ(w.choose(g), -1);
}

}  // namespace
}  // namespace traffic

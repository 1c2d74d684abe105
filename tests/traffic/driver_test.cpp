#include "traffic/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "sim/surface.h"
#include "traffic/support/harness.h"

namespace traffic {
namespace {

using harness::RoadArm;
using harness::RoadEdge;
using harness::RoadNode;
using harness::Roads;

constexpr double pi = std::numbers::pi;
constexpr double tickDt = 1.0 / 30;

sim::CarParams sedan() {
  auto p = sim::LoadCarParams(CITY_SOURCE_DIR "/data/vehicles/sedan.json");
  EXPECT_TRUE(p.has_value());
  p->Dt = tickDt;
  return *p;
}

// The driving settings of data/server/city.json.
Settings driving() { return {0.45, 4, 0.4, 2.5, 3, 3, 1.5, 6}; }

Graph build(const std::string& name, const Roads& r) {
  auto g = harness::BuildRoads(harness::TempDir(name), r);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().text());
  return g ? std::move(*g) : Graph{};
}

// A car standing or moving along edge e at arc position s.
sim::CarState carOn(const Graph& g, std::int64_t e, double s, double speed = 0) {
  PointDir at = g.Edges[static_cast<std::size_t>(e)].PointAt(s);
  sim::CarState c;
  c.X = at.X;
  c.Y = at.Y;
  c.H = std::atan2(at.DY, at.DX);
  c.VX = speed * at.DX;
  c.VY = speed * at.DY;
  c.Durability = 100;
  return c;
}

TEST(Wrap, KeepsOrdinaryAnglesAndBoundsEveryOther) {
  struct Case {
    double in, want;
  } cases[] = {
      {0, 0}, {pi, pi}, {-pi, -pi}, {1.5 * pi, -0.5 * pi}, {-1.5 * pi, 0.5 * pi}, {1 + 14 * pi, 1}, {-3 - 40 * pi, -3},
  };
  for (const Case& c : cases) EXPECT_NEAR(wrap(c.in), c.want, 1e-9) << c.in;
  // Huge and non-finite headings return at once, inside the range.
  for (double a : {1e300, -1e300, 1e18, std::numeric_limits<double>::max()}) {
    double w = wrap(a);
    EXPECT_TRUE(w >= -pi && w <= pi) << a;
  }
  for (double a : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(wrap(a), 0) << a;
}

TEST(NodeQueue, PopsInTheHeapsOwnOrderOnTies) {
  struct Case {
    std::vector<nodeDist> pushes;
    std::vector<std::int64_t> pops;
  } cases[] = {
      // The last entry moved to the root stays above an equally near child: 1, 3, 2.
      {{{1, 5}, {2, 5}, {3, 5}}, {1, 3, 2}},
      // A sinking entry takes the left child when both are equally near.
      {{{1, 1}, {2, 2}, {3, 2}, {4, 3}}, {1, 2, 3, 4}},
      // A pushed entry rises only past strictly farther parents.
      {{{1, 3}, {2, 1}, {3, 2}, {4, 1}}, {2, 4, 3, 1}},
  };
  for (const Case& c : cases) {
    nodeQueue q;
    for (nodeDist x : c.pushes) q.Push(x);
    std::vector<std::int64_t> got;
    while (q.Len() > 0) got.push_back(q.Pop().n);
    EXPECT_EQ(got, c.pops);
  }
}

Roads straightRoad(bool lit) {
  Roads r;
  r.Nodes = {{0, 0, 10, false}, {1, 100, 10, true}, {2, 200, 10, false}};
  r.Edges = {{0, 1}, {1, 2}};
  if (lit) r.Arms = {{99, 9, 1, 0, 0}};
  return r;
}

TEST(NewDriver, FollowsTheEdgeWithItsOwnGenerator) {
  Graph g = build("newdriver", straightRoad(false));
  Driver d = NewDriver(g, 0, 3.5, 42);
  EXPECT_EQ(d.Edge, 0);
  EXPECT_EQ(d.Next, -1);
  EXPECT_EQ(d.S, 3.5);
  EXPECT_DOUBLE_EQ(d.laneLen, 100);
  EXPECT_EQ(d.turnEnd, 0);
  EXPECT_FALSE(d.path.joined());
  EXPECT_EQ(&d.path.poly(), &g.Edges[0].LanePoly);
  EXPECT_FALSE(d.DeadEnd || d.Pursue || d.direct);
  base::Pcg want(42, 42 ^ 0x9e3779b97f4a7c15);
  EXPECT_EQ(d.rng.next(), want.next());
}

TEST(NewDriver, OnAMissingEdgeGivesUpInsteadOfReadingPastTheGraph) {
  Graph g = build("missing", straightRoad(false));
  for (std::int64_t e : {-1, 2, 1000}) {
    Driver d = NewDriver(g, e, 0, 1);
    sim::CarInput in = d.Decide(g, driving(), sedan(), carOn(g, 0, 10), {}, 0);
    EXPECT_TRUE(d.DeadEnd) << e;
    EXPECT_TRUE(in.Brake);
    EXPECT_EQ(in.Throttle, 0);
  }
}

// Node 1 at (10, 0) is reached from node 0; the test decides which ways leave it.
// Nodes 5, 6 and 8 give the ways to 2, 3 and 7 a way on, so those are no dead ends.
TEST(Choose, PrefersOrdinaryTurnsThenSharpOnesThenDeadEndsAndNeverTurnsBack) {
  const RoadNode nodes[] = {{0, 0, 0, true},   {1, 10, 0, true},   {2, 20, 0, true},
                            {3, 10, 10, true}, {4, 10, -10, true}, {5, 30, 0, true},
                            {6, 10, 20, true}, {7, 3, 1, true},    {8, -5, 3, true}};
  struct Case {
    std::vector<std::int64_t> ways;  // end nodes of the edges leaving node 1
    std::set<std::int64_t> want;     // end nodes choose may answer; empty: none (-1)
  } cases[] = {
      {{0, 2, 3, 4, 7}, {2, 3}},  // straight on and left; not back, not the sharp turn, not the dead end
      {{0, 4, 7}, {7}},           // a sharp turn before a dead end
      {{0, 4}, {4}},              // a dead end before nothing
      {{0}, {}},                  // turning back is never chosen
  };
  for (const Case& c : cases) {
    Roads r;
    r.Nodes.assign(std::begin(nodes), std::end(nodes));
    r.Edges = {{0, 1}, {2, 5}, {3, 6}, {7, 8}};
    for (std::int64_t v : c.ways) r.Edges.push_back({1, v});
    Graph g = build("choose", r);
    std::set<std::int64_t> got;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
      Driver d = NewDriver(g, 0, 0, seed);
      std::int64_t n = d.choose(g, 0);
      got.insert(n < 0 ? -1 : g.Edges[static_cast<std::size_t>(n)].V);
    }
    std::set<std::int64_t> want = c.want.empty() ? std::set<std::int64_t>{-1} : c.want;
    EXPECT_EQ(got, want) << "ways " << c.ways.size();
  }
}

TEST(PlanTurn, JoinsTheLaneTheCurveAndTheNextLane) {
  Roads r;
  r.Nodes = {{0, 0, 0, false}, {1, 10, 0, true}, {2, 10, -10, false}};
  r.Edges = {{0, 1}, {1, 2}};
  Graph g = build("planturn", r);
  Driver d = NewDriver(g, 0, 4, 1);
  d.planTurn(g, 1);
  const Poly& p = d.path.poly();
  const Edge& a = g.Edges[0];
  const Edge& b = g.Edges[1];
  ASSERT_EQ(p.Pts.size(), a.Lane().size() + 11 + b.Lane().size());
  EXPECT_EQ(d.Next, 1);
  EXPECT_EQ(d.S, 4);
  std::size_t first = a.Lane().size() + 11;
  EXPECT_EQ(p.Pts[first].X, b.Lane()[0].X);
  EXPECT_EQ(p.Pts[first].Y, b.Lane()[0].Y);
  EXPECT_DOUBLE_EQ(d.turnEnd, p.Cum[first]);
  EXPECT_EQ(p.Cum, cumulative(p.Pts));
  // The line starts with the current lane, so S keeps its meaning.
  EXPECT_EQ(p.Pts[0].X, a.Lane()[0].X);
  EXPECT_EQ(p.Cum[a.Lane().size() - 1], a.LaneLength());
}

TEST(Decide, ChangesEdgeOncePastTheTurnAndStaysOnTheNewLane) {
  Roads r;
  r.Nodes = {{0, 0, 0, false}, {1, 10, 0, true}, {2, 10, -30, false}, {3, 10, -60, false}};
  r.Edges = {{0, 1}, {1, 2}, {2, 3}};
  Graph g = build("change", r);
  Driver d = NewDriver(g, 0, 8, 1);
  d.Decide(g, driving(), sedan(), carOn(g, 0, 8, 5), {}, 0);
  ASSERT_EQ(d.Next, 1);
  sim::CarState c = carOn(g, 1, 3, 5);
  d.Decide(g, driving(), sedan(), c, {}, 0);
  EXPECT_EQ(d.Edge, 1);
  EXPECT_NEAR(d.S, 3, 0.01);
  EXPECT_FALSE(d.path.joined());
}

TEST(Decide, GivesUpWithinReachOfALaneEndWithNoWayOn) {
  Graph g = build("laneend", straightRoad(false));
  struct Case {
    double s;
    bool deadEnd;
  } cases[] = {{99.0, false}, {99.5, false}, {99.7, true}, {100, true}};
  for (const Case& c : cases) {
    Driver d = NewDriver(g, 1, c.s, 1);
    sim::CarInput in = d.Decide(g, driving(), sedan(), carOn(g, 1, c.s, 3), {}, 0);
    EXPECT_EQ(d.DeadEnd, c.deadEnd) << c.s;
    if (c.deadEnd) {
      EXPECT_TRUE(in.Brake);
      EXPECT_EQ(in.Throttle, 0);
      EXPECT_EQ(in.Steer, 0);
    }
  }
}

// The lit straight road: the stop point is at x = 99 and the lane at y = 9, so with a sedan
// (length 2) and stop_before 1.5 a car at x stands dist = 96.5 - x before its stop.
// Phase 0 is green until 5 s, yellow until 6.5 s, then red until 14 s.
TEST(Decide, SlowsForRedAndFarYellowOnlyWithinReachOfTheStopLine) {
  Graph g = build("lights", straightRoad(true));
  ASSERT_EQ(g.Edges[0].LightArm, 0);
  Settings set = driving();
  set.CruiseShare = 1;  // cruise at top speed, so that the light's limit is what decides
  struct Case {
    const char* name;
    double now, dist;
    bool brake;
  } cases[] = {
      {"red 11 ahead", 10, 11, true},  {"red 12 ahead", 10, 12, false}, {"green 11 ahead", 1, 11, false},
      {"yellow near", 5.5, 5, false},  {"yellow far", 5.5, 8, true},    {"red just over", 10, -0.4, true},
      {"red passed", 10, -0.6, false},
  };
  for (const Case& c : cases) {
    double x = 96.5 - c.dist;
    Driver d = NewDriver(g, 0, x, 1);
    sim::CarInput in = d.Decide(g, set, sedan(), carOn(g, 0, x, 14.5), {}, c.now);
    EXPECT_EQ(in.Brake, c.brake) << c.name;
    EXPECT_EQ(in.Throttle > 0, !c.brake) << c.name;
  }
}

mapdata::Map openRoad() { return harness::OpenMap(220, 20); }

// Steps one car with Decide and the physics for the given seconds; returns its state.
sim::CarState drive(const Graph& g, Driver& d, sim::CarState c, double now, double seconds,
                    std::span<const Other> others = {}) {
  mapdata::Map m = openRoad();
  sim::CarParams p = sedan();
  for (double t = 0; t < seconds; t += tickDt) sim::Step(p, c, d.Decide(g, driving(), p, c, others, now + t), m);
  return c;
}

TEST(Decide, StopsForRedWithItsFrontStopBeforeTheStopLine) {
  Roads r = straightRoad(true);
  r.Lights = {5, 1.5, 100};  // red from 6.5 s for long enough
  Graph g = build("redstop", r);
  Driver d = NewDriver(g, 0, 70, 1);
  sim::CarState c = drive(g, d, carOn(g, 0, 70), 7, 30);
  EXPECT_NEAR(c.X + sedan().Length / 2, 99 - driving().StopBefore, 0.3);
  EXPECT_LT(std::hypot(c.VX, c.VY), 0.05);
  EXPECT_FALSE(d.DeadEnd);
}

TEST(Decide, BlockedBehindAStandingCarGivesUpAfterEightSecondsUnlessPursuing) {
  Graph g = build("blocked", straightRoad(false));
  sim::CarState c = carOn(g, 0, 10);
  const Other ahead[] = {{14, 9, 0, 2, 0}};
  struct Case {
    bool pursue;
    int steps;
    bool deadEnd;
  } cases[] = {{false, 235, false}, {false, 245, true}, {true, 2000, false}};
  for (const Case& k : cases) {
    Driver d = NewDriver(g, 0, 10, 1);
    d.Pursue = k.pursue;
    d.TX = 190, d.TY = 9, d.Direct = 12;
    for (int i = 0; i < k.steps; ++i) d.Decide(g, driving(), sedan(), c, ahead, 0);
    EXPECT_EQ(d.DeadEnd, k.deadEnd) << k.pursue << " " << k.steps;
  }
}

TEST(Decide, StuckAtFullThrottleGivesUpOrLeavesTheRoadWhenPursuing) {
  Graph g = build("stuck", straightRoad(false));
  sim::CarState c = carOn(g, 0, 30);
  Driver d = NewDriver(g, 0, 30, 1);
  for (int i = 0; i < 95; ++i) d.Decide(g, driving(), sedan(), c, {}, 0);
  EXPECT_TRUE(d.DeadEnd);

  Driver cop = NewDriver(g, 0, 30, 1);
  cop.Pursue = true;
  cop.TX = 190, cop.TY = 9, cop.Direct = 12;
  for (int i = 0; i < 95 && !cop.direct; ++i) cop.Decide(g, driving(), sedan(), c, {}, 0);
  EXPECT_TRUE(cop.direct);
  EXPECT_FALSE(cop.DeadEnd);
  EXPECT_EQ(cop.Stuck, 0);
  // The next decision finds the nearest lane again: the car now stands by the second edge.
  sim::CarState moved = carOn(g, 1, 40);
  cop.Decide(g, driving(), sedan(), moved, {}, 0);
  EXPECT_FALSE(cop.direct);
  EXPECT_EQ(cop.Edge, 1);
  EXPECT_NEAR(cop.S, 40, 0.01);
}

TEST(Decide, YieldingCapsTheSpeedAndPullsRight) {
  Graph g = build("yield", straightRoad(false));
  sim::CarState c = carOn(g, 0, 30, 5);
  Driver plain = NewDriver(g, 0, 30, 1);
  Driver yielding = NewDriver(g, 0, 30, 1);
  yielding.Yield = 1;
  sim::CarInput a = plain.Decide(g, driving(), sedan(), c, {}, 0);
  sim::CarInput b = yielding.Decide(g, driving(), sedan(), c, {}, 0);
  EXPECT_GT(a.Throttle, 0);
  EXPECT_EQ(b.Throttle, 0);
  EXPECT_TRUE(b.Brake);  // 5 blocks/s is well above yield_speed 3
  EXPECT_NEAR(b.Steer - a.Steer, -0.3, 1e-12);
  EXPECT_NEAR(yielding.Yield, 1 - tickDt, 1e-12);

  // Over a few seconds the yielding car settles at yield_speed at most and drifts right.
  Driver d = NewDriver(g, 0, 10, 1);
  d.Yield = 4;
  sim::CarState end = drive(g, d, carOn(g, 0, 10, 5), 0, 3.9);
  EXPECT_LE(std::hypot(end.VX, end.VY), driving().YieldSpeed + 0.2);
  EXPECT_LT(end.Y, 8.95);
}

// An unlit junction at node 1 (50, 0): the lane of 0→1 ends at (50, -1); the node's radius
// is 1.5. The car stands 4 blocks before the lane's end at 9 blocks/s.
TEST(Decide, SlowsForTrafficCrossingAJunctionWithoutLights) {
  Roads r;
  r.Nodes = {{0, 0, 0, false}, {1, 50, 0, true}, {2, 100, 0, false}, {3, 50, 50, false}};
  r.Edges = {{0, 1}, {1, 2}, {3, 1}};
  Graph g = build("crossing", r);
  Settings set = driving();
  set.CruiseShare = 1;
  struct Case {
    const char* name;
    Other o;
    bool brake;
  } cases[] = {
      {"crossing", {50, 0.5, pi / 2, 2, 5}, true},
      {"nobody", {50, 30, pi / 2, 2, 5}, false},
      {"same way", {50, 0.5, 0.4, 2, 5}, false},
      {"standing", {50, 0.5, pi / 2, 2, 0.2}, false},
      {"outside the junction", {50, 1.6, pi / 2, 2, 5}, false},
  };
  for (const Case& c : cases) {
    Driver d = NewDriver(g, 0, 46, 1);
    const Other others[] = {c.o};
    sim::CarInput in = d.Decide(g, set, sedan(), carOn(g, 0, 46, 9), others, 0);
    ASSERT_EQ(d.Next, 1) << c.name;
    EXPECT_EQ(in.Brake, c.brake) << c.name;
  }
}

TEST(Chase, DrivesAtTheTargetAndRoundObstacles) {
  Graph g = build("chase", straightRoad(false));
  struct Case {
    const char* name;
    double tx, ty, speed;
    std::vector<Other> others;
    double throttle;
    bool brake;
    double steer;
  } cases[] = {
      {"far ahead", 60, 9, 0, {}, 1, false, 0},
      {"arrived", 41, 9, 1, {}, 0, true, 0},
      {"behind, fast", 20, 9, 5, {}, 0, true, 1},
      {"obstacle on the left", 60, 9, 0, {{44, 9.3, 0, 2, 0}}, 1, false, -1},
      {"obstacle on the right", 60, 9, 0, {{44, 8.7, 0, 2, 0}}, 1, false, 1},
      {"the target itself is no obstacle", 44, 9, 0, {{44, 9, 0, 2, 0}}, 1, false, 0},
  };
  for (const Case& c : cases) {
    Driver d = NewDriver(g, 0, 40, 1);
    d.Pursue = true;
    d.TX = c.tx, d.TY = c.ty, d.Direct = 30;
    sim::CarInput in = d.Decide(g, driving(), sedan(), carOn(g, 0, 40, c.speed), c.others, 0);
    EXPECT_TRUE(d.direct) << c.name;
    EXPECT_EQ(in.Throttle, c.throttle) << c.name;
    EXPECT_EQ(in.Brake, c.brake) << c.name;
    EXPECT_NEAR(std::abs(in.Steer), std::abs(c.steer), 1e-9) << c.name;
    if (c.steer != 0) {
      EXPECT_EQ(std::signbit(in.Steer), std::signbit(c.steer)) << c.name;
    }
  }
}

TEST(NearestLane, TakesTheFirstOfEquallyNearLanes) {
  Roads r;
  r.Nodes = {{0, 0, 0, false}, {1, 40, 0, false}};
  r.Edges = {{0, 1, 1, 2}, {1, 0, 1, 2}};  // one lane each way on the same line
  Graph g = build("nearest", r);
  LaneSpot a = NearestLane(g, 10, 3);
  EXPECT_EQ(a.Edge, 0);
  EXPECT_NEAR(a.S, 10, 1e-9);
  LaneSpot none = NearestLane(Graph{}, 10, 3);
  EXPECT_EQ(none.Edge, 0);
  EXPECT_EQ(none.S, 0);
}

// Node 1 at the origin is reached by edge 0 from node 0. Ways from node 1 lead to a (dead
// end), b and c, each 10 blocks; b leads on to U and c to V, 5 blocks each; the goal is the
// road between U and V, one edge each way.
Roads fork() {
  Roads r;
  r.Nodes = {{0, -10, 0, true}, {1, 0, 0, true},  {2, 0, -10, true}, {3, 10, 0, true},
             {4, 0, 10, true},  {5, 10, 5, true}, {6, 5, 10, true}};
  r.Edges = {{0, 1}, {1, 2}, {1, 3}, {1, 4}, {3, 5}, {4, 6}, {5, 6}, {6, 5}};
  return r;
}

TEST(NextToward, FindsTheFirstEdgeOfTheShortestWay) {
  Graph g = build("fork", fork());
  // b and c pop in the heap's order (c before b), so V is settled first, through c.
  EXPECT_EQ(NextToward(g, 0, 8.3, 8.3), 3);
  // Ending at the goal's start node: the goal itself, with no search.
  EXPECT_EQ(NextToward(g, 4, 8.3, 8.3), 6);
  // From the goal's end node the reverse edge enters it.
  EXPECT_EQ(NextToward(g, 5, 8.3, 8.3), 7);
  // From a dead end nothing is reachable.
  EXPECT_EQ(NextToward(g, 1, 8.3, 8.3), -1);
}

TEST(NextToward, TurnsBackAtTheStartOnlyWhenThereIsNoOtherWay) {
  Roads r;
  r.Nodes = {{0, -20, 0, true}, {1, 0, 0, true}, {2, 20, 0, true}, {3, 20, 20, true}};
  r.Edges = {{0, 1}, {1, 2}, {2, 1}, {1, 0}};
  Graph only = build("uturn", r);
  // From 1→2 the only way on is back to 1, and the goal (1→0) starts there.
  EXPECT_EQ(NextToward(only, 1, -10, -1), 2);
  r.Edges.push_back({2, 3});
  Graph two = build("uturn2", r);
  // With the dead end 2→3 as another way out, the U-turn is skipped and the goal is out of reach.
  EXPECT_EQ(NextToward(two, 1, -10, -1), -1);
}

TEST(Choose, InPursuitFollowsTheRouteAndFallsBackWithoutOne) {
  Graph g = build("pursuechoose", fork());
  Driver d = NewDriver(g, 0, 0, 1);
  d.Pursue = true;
  d.TX = 8.3, d.TY = 8.3;
  EXPECT_EQ(d.choose(g, 0), 3);
  // The lane of edge 0 itself cannot be reached from its end: the ordinary choice, which
  // leaves out the dead end 1→2.
  d.TX = -5, d.TY = -1;
  std::int64_t n = d.choose(g, 0);
  EXPECT_TRUE(n == 2 || n == 3) << n;
}

// The generated city, run the way a zone runs it.
class CityRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto w = harness::LoadWorld(harness::TempDir("city"), false, CITY_SOURCE_DIR "/data");
    ASSERT_TRUE(w.has_value()) << w.error().text();
    world_ = new harness::World(std::move(*w));
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  static harness::Run populated(const harness::World& w, std::uint64_t seed, int cars, int walkers) {
    harness::Run run(w, seed);
    for (int i = 0; i < cars; ++i) EXPECT_TRUE(run.AddCar(i % 4));  // sedan, hatch, taxi, van
    for (int i = 0; i < walkers; ++i) run.AddWalker();
    return run;
  }

  static harness::World* world_;
};
harness::World* CityRun::world_ = nullptr;

// What a long run broke.
struct Broken {
  int count = 0;
  std::string first;  // the first case, for the failure message
};
struct Findings {
  Broken solid, offPath, offTurn, redRuns, offSidewalk;
  int lightChanges = 0;
  double worstLane = 0, worstTurn = 0;
  std::vector<harness::GiveUpRecord> gaveUp;

  static void note(Broken& b, const std::string& what) {
    if (b.count++ == 0) b.first = what;
  }
};

// The area round a node where sidewalks end and walkers cross: the farthest sidewalk end of
// its edges, plus a block.
std::vector<double> crossingRadii(const Graph& g) {
  std::vector<double> r(g.Nodes.size(), 0);
  for (const Edge& e : g.Edges) {
    auto grow = [&](std::int64_t n, const Pt& p) {
      const Node& node = g.Nodes[static_cast<std::size_t>(n)];
      double& v = r[static_cast<std::size_t>(n)];
      v = std::max(v, std::hypot(p.X - node.X, p.Y - node.Y) + 1);
    };
    grow(e.U, e.Walk().front());
    grow(e.V, e.Walk().back());
  }
  return r;
}

constexpr double offLaneBlocks = 1.5;
constexpr double offTurnBlocks = 2.5;
constexpr double afterTurnBlocks = 8;

Findings runChecked(harness::Run& run, int ticks) {
  const harness::World& w = run.world();
  const Graph& g = w.Roads;
  std::vector<double> crossing = crossingRadii(g);
  std::map<std::uint32_t, const Arm*> committed;  // the yellow each car was too near to stop for
  std::vector<int> colours(g.Arms.size(), -1);
  Findings f;
  for (int t = 0; t < ticks; ++t) {
    double now = run.Now();
    for (std::size_t a = 0; a < g.Arms.size(); ++a) {
      int c = g.Cycle.Colour(g.Arms[a].Phase, now);
      if (colours[a] >= 0 && c != colours[a]) ++f.lightChanges;
      colours[a] = c;
    }
    for (const harness::Car& c : run.Cars) {
      const Edge& e = g.Edges[static_cast<std::size_t>(c.Drive.Edge)];
      if (e.LightArm < 0) continue;
      const Arm& arm = g.Arms[static_cast<std::size_t>(e.LightArm)];
      double dist =
          (arm.X - c.State.X) * arm.DX + (arm.Y - c.State.Y) * arm.DY - run.Model(c).Length / 2 - w.Driving.StopBefore;
      if (g.Cycle.Colour(arm.Phase, now) == Yellow && dist < w.Driving.YellowGo) committed[c.ID] = &arm;
    }
    run.Tick();
    for (const harness::Car& c : run.Cars) {
      const sim::CarState& s = c.State;
      std::string at = "car " + std::to_string(c.ID) + " tick " + std::to_string(t);
      if (w.Map.SolidAt(sim::fineIndex(w.Map, s.X), sim::fineIndex(w.Map, s.Y), s.Level))
        Findings::note(f.solid, at + " on solid");
      if (!c.Drive.direct) {
        const Poly& p = c.Drive.path.poly();
        PointDir on = p.At(p.Project(s.X, s.Y, c.Drive.S, 6));
        double off = std::hypot(s.X - on.X, s.Y - on.Y);
        // Through a turn, from its plan until the car is well into the next lane, steering at
        // a point 4 to 7 blocks ahead cuts the corner curves (radius about 3 blocks at the
        // city's right turns) by up to about 2 blocks.
        bool turning = c.Drive.Next >= 0 || c.Drive.S < afterTurnBlocks;
        double& worst = turning ? f.worstTurn : f.worstLane;
        worst = std::max(worst, off);
        if (!turning && off > offLaneBlocks) Findings::note(f.offPath, at + " off its lane by " + std::to_string(off));
        if (turning && off > offTurnBlocks) Findings::note(f.offTurn, at + " off its turn by " + std::to_string(off));
      }
      g.LitArmsNear(s.X, s.Y, 4, [&](const Arm& arm) {
        bool crossed = (c.PrevX - arm.X) * arm.DX + (c.PrevY - arm.Y) * arm.DY < 0 &&
                       (s.X - arm.X) * arm.DX + (s.Y - arm.Y) * arm.DY >= 0 &&
                       std::abs((s.Y - arm.Y) * arm.DX - (s.X - arm.X) * arm.DY) < 2.5;
        if (crossed && g.Cycle.Colour(arm.Phase, now) == Red && committed[c.ID] != &arm)
          Findings::note(f.redRuns, at + " ran a red light");
        return crossed;
      });
    }
    for (const Walker& wk : run.Walkers) {
      bool inJunction = false;
      for (std::size_t n = 0; n < g.Nodes.size() && !inJunction; ++n)
        inJunction = std::hypot(wk.X - g.Nodes[n].X, wk.Y - g.Nodes[n].Y) <= crossing[n];
      if (!inJunction && !g.NearestWalkNear(wk.X, wk.Y, 1).OK)
        Findings::note(f.offSidewalk,
                       "walker " + std::to_string(wk.ID) + " tick " + std::to_string(t) + " off the sidewalk");
    }
  }
  f.gaveUp = run.GaveUp;
  return f;
}

int behindRed(const Findings& f) {
  return static_cast<int>(
      std::count_if(f.gaveUp.begin(), f.gaveUp.end(), [&](const harness::GiveUpRecord& r) { return r.BehindRed; }));
}

TEST_F(CityRun, SixtyCarsKeepEveryRuleForTenThousandTicks) {
  ASSERT_NEAR(world_->Roads.Cycle.Green + world_->Roads.Cycle.Yellow + 2 * world_->Roads.Cycle.AllRed, 7.5, 1e-9);
  harness::Run run = populated(*world_, 7, 60, 120);
  run.Respawn = true;  // as the population would, so that sixty cars drive all along
  Findings f = runChecked(run, 10000);
  EXPECT_EQ(f.solid.count, 0) << f.solid.first;
  EXPECT_EQ(f.offPath.count, 0) << f.offPath.first;
  EXPECT_EQ(f.offTurn.count, 0) << f.offTurn.first;
  EXPECT_EQ(f.redRuns.count, 0) << f.redRuns.first;
  EXPECT_EQ(f.offSidewalk.count, 0) << f.offSidewalk.first;
  EXPECT_GT(f.lightChanges, 0);
  EXPECT_EQ(behindRed(f), 0);
  // Jams of cars turning across each other inside lit junctions and queues behind a car
  // that waits for pedestrians crossing a junction without lights still give up now and then.
  RecordProperty("other_give_ups", static_cast<int>(f.gaveUp.size()));
  RecordProperty("worst_off_lane", std::to_string(f.worstLane));
  RecordProperty("worst_off_turn", std::to_string(f.worstTurn));
  EXPECT_EQ(run.Cars.size(), 60u);
}

TEST_F(CityRun, ARedOfTwelveAndAHalfSecondsMakesQueuedCarsGiveUp) {
  harness::World w = *world_;
  w.Roads.Cycle = {10, 1.5, 0.5};             // red lasts 10 + 1.5 + 2 × 0.5 = 12.5 s
  harness::Run run = populated(w, 7, 60, 0);  // no pedestrians, whose crossings hold up queues too
  run.Respawn = true;
  Findings f = runChecked(run, 10000);
  EXPECT_GT(behindRed(f), 0);
  EXPECT_EQ(f.redRuns.count, 0) << f.redRuns.first;
}

TEST_F(CityRun, APursuerReachesATargetAHundredBlocksAway) {
  // The police car starts at the middle of the lane nearest the top left corner; the target
  // is the middle of the lane nearest the bottom right one.
  const Graph& g = world_->Roads;
  auto corner = [&](double sign) {
    std::int64_t best = -1;
    for (std::size_t i = 0; i < g.Edges.size(); ++i) {
      const Edge& e = g.Edges[i];
      if (e.Level != 0 || e.DeadEnd) continue;
      PointDir p = e.PointAt(e.LaneLength() / 2);
      PointDir b = best < 0 ? p
                            : g.Edges[static_cast<std::size_t>(best)].PointAt(
                                  g.Edges[static_cast<std::size_t>(best)].LaneLength() / 2);
      if (best < 0 || sign * (p.X + p.Y) > sign * (b.X + b.Y)) best = static_cast<std::int64_t>(i);
    }
    return best;
  };
  std::int64_t from = corner(-1), to = corner(1);
  harness::Run run(*world_, 3);
  harness::Car& cop = run.PlaceCar(5, from, g.Edges[static_cast<std::size_t>(from)].LaneLength() / 2);  // police
  PointDir target =
      g.Edges[static_cast<std::size_t>(to)].PointAt(g.Edges[static_cast<std::size_t>(to)].LaneLength() / 2);
  double far = std::hypot(target.X - cop.State.X, target.Y - cop.State.Y);
  ASSERT_GE(far, 100);
  cop.Drive.Pursue = true;
  cop.Drive.TX = target.X, cop.Drive.TY = target.Y;
  cop.Drive.Direct = 12;  // police.json direct_chase
  run.RemoveGivenUp = false;
  double best = far;
  for (int t = 0; t < 30 * 120 && best >= 3; ++t) {
    run.Tick();
    best = std::min(best, std::hypot(run.Cars.front().State.X - target.X, run.Cars.front().State.Y - target.Y));
  }
  EXPECT_LT(best, 3);
}

TEST_F(CityRun, TheSameSeedGivesTheSameRun) {
  auto endHash = [&](std::uint64_t seed) {
    harness::Run run = populated(*world_, seed, 60, 120);
    for (int t = 0; t < 1500; ++t) run.Tick();
    return run.Hash();
  };
  std::uint64_t a = endHash(11);
  EXPECT_EQ(a, endHash(11));
  EXPECT_NE(a, endHash(12));
}

}  // namespace
}  // namespace traffic

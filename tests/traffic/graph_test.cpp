#include "traffic/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/rand.h"
#include "city.h"
#include "mapgen/fixture.h"

namespace {

std::string scratch(const std::string& name) { return mapgen::fixture::scratch("traffic", name); }

const std::string& cityDir() { return mapgen::fixture::smallCity("traffic"); }

const traffic::Graph& city() {
  static const traffic::Graph g = [] {
    auto r = traffic::Load(cityDir());
    if (!r) ADD_FAILURE() << r.error().text();
    return r ? *r : traffic::Graph{};
  }();
  return g;
}

// A map directory holding only these two files.
std::string graphDir(const std::string& name, const std::string& roads, const std::string& lights) {
  std::string d = scratch(name);
  if (!roads.empty()) {
    EXPECT_TRUE(base::writeFile(d + "/roads.json", roads));
  }
  if (!lights.empty()) {
    EXPECT_TRUE(base::writeFile(d + "/traffic.json", lights));
  }
  return d;
}

const std::string cycle = R"({"lights":{"green":10,"yellow":3,"all_red":2},"junctions":[]})";

TEST(Graph, GeneratedCityMatchesItsOracle) {
  auto text = base::readFile(cityDir() + "/expect.json");
  ASSERT_TRUE(text);
  auto want = base::json::decode<mapgen::ExpectFile>(*text);
  ASSERT_TRUE(want) << want.error().text();
  const traffic::Graph& g = city();
  ASSERT_EQ(g.Edges.size(), want->Edges.size());
  int lit = 0, dead = 0, upper = 0;
  for (const mapgen::ExpectEdge& e : want->Edges) {
    const traffic::Edge& got = g.Edges[static_cast<std::size_t>(e.Edge)];
    EXPECT_EQ(got.LightArm, e.LightArm) << "edge " << e.Edge;
    EXPECT_EQ(got.DeadEnd, e.DeadEnd) << "edge " << e.Edge;
    EXPECT_EQ(got.Level, e.Level) << "edge " << e.Edge;
    lit += e.LightArm >= 0, dead += e.DeadEnd, upper += e.Level == 1;
  }
  // The oracle itself must exercise every outcome.
  EXPECT_GT(lit, 0);
  EXPECT_EQ(dead, 1);
  EXPECT_EQ(upper, 2);
  EXPECT_EQ(g.Cycle.Green, 5);
  for (std::size_t n = 0; n < g.Nodes.size(); ++n) {
    EXPECT_EQ(g.Out[n].empty(), g.Nodes[n].Radius == 0) << "node " << n;
    for (std::int64_t e : g.Out[n]) EXPECT_EQ(g.Edges[static_cast<std::size_t>(e)].U, static_cast<std::int64_t>(n));
  }
}

TEST(Graph, LoadErrors) {
  const std::string node2 = R"({"nodes":[{"id":0},{"id":1}],"edges":[)";
  struct Case {
    std::string name, roads, lights, want;
  };
  const Case cases[] = {
      {"node_id", R"({"nodes":[{"id":0},{"id":5}]})", cycle, "roads.json: node id 5 out of range"},
      {"node_negative", R"({"nodes":[{"id":-1}]})", cycle, "roads.json: node id -1 out of range"},
      {"edge_v", node2 + R"({"u":0,"v":2,"lanes":1,"points":[[0,0],[1,0]]}]})", cycle,
       "roads.json: edge node 2 out of range"},
      {"edge_u", node2 + R"({"u":-4,"v":1,"lanes":1,"points":[[0,0],[1,0]]}]})", cycle,
       "roads.json: edge node -4 out of range"},
      {"no_traffic", node2 + "]}", "", "read traffic.json: open DIR/traffic.json: no such file or directory"},
      {"no_roads", "", cycle, "read roads.json: open DIR/roads.json: no such file or directory"},
      {"parse_roads", R"({"nodes":[{"id":"0"}]})", cycle, "parse roads.json: json:"},
      {"parse_traffic", node2 + "]}", R"({"lights":[]})", "parse traffic.json: json:"},
  };
  for (const Case& c : cases) {
    std::string dir = graphDir(c.name, c.roads, c.lights);
    auto g = traffic::Load(dir);
    ASSERT_FALSE(g) << c.name;
    std::string want = c.want;
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
    EXPECT_EQ(g.error().text().rfind(want, 0), 0u) << c.name << ": " << g.error().text();
  }
}

// traffic.json has no rule beyond its types: absent keys are zero, any times load.
TEST(Graph, AnyLightTimesLoad) {
  const std::string roads = R"({"nodes":[{"id":0},{"id":1}],"edges":[]})";
  struct Case {
    std::string name, lights;
    double green, yellow, allRed;
  };
  const Case cases[] = {
      {"empty_file", "{}", 0, 0, 0},
      {"no_lights_entry", R"({"junctions":[{"lights":true,"arms":[{"x":1,"dx":1}]}]})", 0, 0, 0},
      {"empty_lights", R"({"lights":{}})", 0, 0, 0},
      {"negative_time", R"({"lights":{"green":5,"yellow":-1,"all_red":1}})", 5, -1, 1},
      {"huge_times", R"({"lights":{"green":1e308,"yellow":1e308,"all_red":1e308}})", 1e308, 1e308, 1e308},
  };
  for (const Case& c : cases) {
    auto g = traffic::Load(graphDir("lights_" + c.name, roads, c.lights));
    ASSERT_TRUE(g) << c.name << ": " << g.error().text();
    EXPECT_EQ(g->Cycle.Green, c.green) << c.name;
    EXPECT_EQ(g->Cycle.Yellow, c.yellow) << c.name;
    EXPECT_EQ(g->Cycle.AllRed, c.allRed) << c.name;
    for (double t : {0.0, 3.5, -7.0, 1e9}) {
      const int colour = g->Cycle.Colour(1, t);
      EXPECT_TRUE(colour == traffic::Green || colour == traffic::Yellow || colour == traffic::Red) << c.name;
    }
  }
}

TEST(Graph, SkippedEdgesDeadEndsAndGaps) {
  // Nodes 0-1-2 in a row; node 3 is never named and stays zero. Edge list:
  //   0→1 (one point: skipped), 0→1 (no lanes: skipped), 0→1, 1→0, 1→2, 2→1
  std::string roads = R"({"nodes":[{"id":0,"x":0,"y":0,"junction":true},{"id":1,"x":10,"y":0},{"id":2,"x":20,"y":0},
    {"id":1,"x":10,"y":0,"junction":true}],"edges":[
    {"u":0,"v":1,"lanes":2,"width":4,"points":[[0,0]]},
    {"u":0,"v":1,"lanes":0,"width":4,"points":[[0,0],[10,0]]},
    {"u":0,"v":1,"lanes":2,"width":4,"sidewalk":2,"points":[[0,0],[10,0]]},
    {"u":1,"v":0,"lanes":2,"width":4,"sidewalk":2,"points":[[10,0],[0,0]]},
    {"u":1,"v":2,"lanes":1,"width":3,"points":[[10,0],[20,0]]},
    {"u":2,"v":1,"lanes":1,"width":3,"level":1,"points":[[20,0],[10,0]]}]})";
  auto g = traffic::Load(graphDir("skip", roads, cycle));
  ASSERT_TRUE(g) << g.error().text();
  ASSERT_EQ(g->Edges.size(), 4u);
  ASSERT_EQ(g->Nodes.size(), 4u);
  EXPECT_EQ(g->Nodes[3].X, 0);
  EXPECT_TRUE(g->Nodes[1].Junction);  // a repeated id overwrites
  EXPECT_EQ(g->Out[0], (std::vector<std::int64_t>{0}));
  EXPECT_EQ(g->Out[1], (std::vector<std::int64_t>{1, 2}));
  // 0→1 goes on to 2: not dead; 1→0 only returns: dead; 1→2 only returns: dead; 2→1 goes on.
  const bool dead[] = {false, true, true, false};
  for (int e = 0; e < 4; ++e) EXPECT_EQ(g->Edges[e].DeadEnd, dead[e]) << e;
  // Lane 1 block right of the centre (width 4, 2 lanes), sidewalk 3 blocks right. Heading 0
  // faces +x with +y on its left, so the right of eastward travel is −y.
  EXPECT_EQ(g->Edges[0].Lane()[0].Y, -1);
  EXPECT_EQ(g->Edges[0].Walk()[0].Y, -3);
  EXPECT_EQ(g->Edges[1].Lane()[0].Y, 1);
  EXPECT_EQ(g->Edges[2].Lane()[1].Y, 0);  // one lane, no median: the centre line
  EXPECT_EQ(g->Edges[3].Level, 1);
  EXPECT_EQ(g->Edges[0].LaneLength(), 10);
  // Radius: farthest lane end + 0.5; node 3 touches nothing.
  EXPECT_DOUBLE_EQ(g->Nodes[0].Radius, 0.5 + 1);
  EXPECT_DOUBLE_EQ(g->Nodes[2].Radius, 0.5);
  EXPECT_EQ(g->Nodes[3].Radius, 0);
}

TEST(Graph, Colour) {
  traffic::Cycle c{10, 3, 2};
  struct Case {
    std::int64_t phase;
    double t;
    int want;
  };
  const Case cases[] = {
      {0, 0, traffic::Green},  {0, 11, traffic::Yellow}, {0, 14, traffic::Red},     {1, 15, traffic::Green},
      {0, 29.9, traffic::Red}, {0, 30, traffic::Green},  {1, 0, traffic::Red},      {1, 26, traffic::Yellow},
      {0, -1, traffic::Red},   {0, -30, traffic::Green}, {0, -19, traffic::Yellow}, {1, -15, traffic::Green},
      {2, 0, traffic::Green},  {3, 15, traffic::Green},  {-1, 15, traffic::Green},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Colour(k.phase, k.t), k.want) << k.phase << " @" << k.t;
  EXPECT_EQ((traffic::Cycle{}).Colour(0, 1), traffic::Red);  // a cycle of length 0 never divides by it
  // Negative times follow the same arithmetic: c = −3, so the cycle lasts −6 s.
  traffic::Cycle odd{-5, 1, 1};
  EXPECT_EQ(odd.Colour(0, 1), traffic::Red);     // the remainder 1 is not below −5 or −4
  EXPECT_EQ(odd.Colour(0, -1), traffic::Green);  // −1 raised by −6 is −7, below −5
}

TEST(Poly, AtProjectOffsetCumulative) {
  traffic::Poly p = traffic::NewPoly({{0, 0}, {10, 0}, {10, 0}, {10, 5}});
  EXPECT_EQ(p.Cum, (std::vector<double>{0, 10, 10, 15}));
  EXPECT_EQ(p.Length(), 15);
  struct Case {
    double s, x, y, dx, dy;
  };
  const Case cases[] = {
      {-3, 0, 0, 1, 0},           {0, 0, 0, 1, 0},   {4, 4, 0, 1, 0},
      {10, 10, 0, 1, 0},          {12, 10, 2, 0, 1}, {99, 10, 5, 0, 1},
      {std::nan(""), 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    auto a = p.At(c.s);
    EXPECT_EQ(a.X, c.x) << c.s;
    EXPECT_EQ(a.Y, c.y) << c.s;
    EXPECT_EQ(a.DX, c.dx) << c.s;
    EXPECT_EQ(a.DY, c.dy) << c.s;
  }
  EXPECT_EQ(traffic::Poly{}.At(5).X, 0);
  EXPECT_EQ(traffic::Poly{}.Length(), 0);
  EXPECT_EQ(p.Project(4, 3, 5, 100), 4);
  EXPECT_EQ(p.Project(12, 3, 12, 1), 13);
  EXPECT_EQ(p.Project(4, 3, 40, 2), 40);  // no segment in the window: the hint itself
  EXPECT_EQ(p.Project(4, 3, 14, 1), 13);  // only the last segment: its nearest point
  auto off = traffic::Offset({{0, 0}, {10, 0}, {10, 10}}, 1);
  // Right of eastward travel is −y; the corner moves along its neighbours' chord; a point
  // whose neighbours coincide is copied.
  EXPECT_EQ(off[0].Y, -1);
  EXPECT_NEAR(off[1].X, 10 + std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(off[1].Y, -std::sqrt(0.5), 1e-12);
  EXPECT_EQ(off[2].X, 11);
  auto same = traffic::Offset({{3, 3}, {3, 3}}, 2);
  EXPECT_EQ(same[0].X, 3);
  EXPECT_EQ(same[1].Y, 3);
}

TEST(Poly, TurnJoinsTheEnds) {
  traffic::Poly a = traffic::NewPoly({{0, 0}, {10, 0}});
  traffic::Poly b = traffic::NewPoly({{14, 4}, {14, 14}});
  auto t = traffic::Turn(a, b);
  ASSERT_EQ(t.size(), 11u);
  // Symmetric turn: the middle sample lies on the diagonal between the two ends.
  EXPECT_NEAR(t[5].X - 10, 4 - t[5].Y, 1e-9);
  EXPECT_GT(t[0].X, 10);
  EXPECT_LT(t[0].Y, 0.5);
  EXPECT_GT(t[10].Y, 3);
}

TEST(Graph, FarPointsStayCheap) {
  // Points at the edge of the double range must neither overflow a cell key nor make the
  // index or a wide query walk billions of cells.
  std::string roads = R"({"nodes":[{"id":0},{"id":1}],"edges":[
    {"u":0,"v":1,"lanes":2,"width":4,"points":[[-1e300,0],[1e300,1e300]]},
    {"u":1,"v":0,"lanes":1,"width":4,"points":[[5,5],[6,5]]}]})";
  std::string lights = R"({"lights":{"green":1},"junctions":[{"lights":true,"arms":[{"x":1e300,"y":-1e300}]}]})";
  auto g = traffic::Load(graphDir("far", roads, lights));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->EdgesNear(5, 5, 1), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(g->EdgesNear(0, 0, 1e308).size(), 2u);
  int arms = 0;
  g->LitArmsNear(0, 0, 1e308, [&](const traffic::Arm&) { return ++arms > 5; });
  EXPECT_EQ(arms, 1);
}

TEST(Graph, ArmAt) {
  traffic::Graph g;
  g.Arms = {
      {10, 0, -1, 0, 0, true},      // against the lane
      {13, 0, 1, 0, 0, true},       // 3 blocks off: candidate
      {10, 3.5, 1, 0, 0, false},    // unlit
      {10, -2, 0.8, 0.6, 0, true},  // nearer, dot 0.8
      {14, 0, 1, 0, 0, true},       // exactly 4: too far
  };
  EXPECT_EQ(g.armAt({{0, 0}, {10, 0}}), 3);
  g.Arms[3].DX = 0.6, g.Arms[3].DY = 0.8;  // dot 0.6: ignored
  EXPECT_EQ(g.armAt({{0, 0}, {10, 0}}), 1);
  EXPECT_EQ(g.armAt({{0, 0}, {10, 0}, {10, 0}}), -1);  // last segment of length 0
  EXPECT_EQ(g.armAt({{10, 0}, {20, 0}}), -1);          // nothing within 4 of (20, 0)
  g.Arms.push_back({13, 0, 1, 0, 1, true});            // as near as arm 1: the first wins
  EXPECT_EQ(g.armAt({{0, 0}, {10, 0}}), 1);
}

// Every point of an edge's lane and sidewalk lines, every quarter block.
std::vector<traffic::Pt> dense(const traffic::Edge& e) {
  std::vector<traffic::Pt> out;
  for (const traffic::Poly* p : {&e.LanePoly, &e.WalkPoly})
    for (double s = 0; s <= p->Length(); s += 0.25) {
      auto a = p->At(s);
      out.push_back({a.X, a.Y});
    }
  return out;
}

TEST(Graph, EdgesNearAgreesWithBruteForce) {
  const traffic::Graph& g = city();
  base::Pcg rng(7, 11);
  std::vector<std::vector<traffic::Pt>> lines;
  for (const auto& e : g.Edges) lines.push_back(dense(e));
  for (int q = 0; q < 300; ++q) {
    double x = rng.uniform() * 200 - 10, y = rng.uniform() * 170 - 10, r = rng.uniform() * 40;
    auto got = g.EdgesNear(x, y, r);
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
    ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    std::set<std::int64_t> found(got.begin(), got.end());
    // Cells of the square, as whole 16-block cells: nothing listed lies beyond them.
    double x0 = std::floor((x - r) / 16) * 16, x1 = (std::floor((x + r) / 16) + 1) * 16;
    double y0 = std::floor((y - r) / 16) * 16, y1 = (std::floor((y + r) / 16) + 1) * 16;
    for (std::size_t e = 0; e < lines.size(); ++e) {
      bool inner = false, outer = false;
      for (const auto& p : lines[e]) {
        // Samples lie under 8 blocks apart, so a point 4 blocks inside the square has one in it.
        inner |= std::abs(p.X - x) <= r - 4 && std::abs(p.Y - y) <= r - 4;
        outer |= p.X >= x0 - 0.25 && p.X <= x1 + 0.25 && p.Y >= y0 - 0.25 && p.Y <= y1 + 0.25;
      }
      bool listed = found.count(static_cast<std::int64_t>(e)) > 0;
      EXPECT_TRUE(listed || !inner) << "missed " << e << " q" << q;
      EXPECT_TRUE(outer || !listed) << "far " << e << " q" << q;
    }
  }
  const double bad[][3] = {{0, 0, -1}, {std::nan(""), 0, 5}, {0, 0, std::nan("")}, {1e300, 0, 5}};
  for (const auto& b : bad) EXPECT_TRUE(g.EdgesNear(b[0], b[1], b[2]).empty()) << b[0] << " " << b[2];
  EXPECT_EQ(g.EdgesNear(90, 75, 1e300).size(), g.Edges.size());  // a huge radius walks only the occupied cells
  EXPECT_TRUE(traffic::Graph{}.EdgesNear(0, 0, 100).empty());
}

TEST(Graph, LitArmsNearAgreesWithBruteForce) {
  const traffic::Graph& g = city();
  base::Pcg rng(3, 5);
  int nonEmpty = 0;
  for (int q = 0; q < 300; ++q) {
    double x = rng.uniform() * 180, y = rng.uniform() * 150, r = rng.uniform() * 30;
    std::multiset<const traffic::Arm*> got;
    g.LitArmsNear(x, y, r, [&](const traffic::Arm& a) {
      got.insert(&a);
      return false;
    });
    std::multiset<const traffic::Arm*> want;
    for (const auto& a : g.Arms)
      if (a.Lights && std::abs(a.X - x) <= r && std::abs(a.Y - y) <= r) want.insert(&a);
    EXPECT_EQ(got, want) << x << "," << y << " r " << r;
    nonEmpty += !want.empty();
    if (want.size() > 1) {  // true ends the whole search at once
      int calls = 0;
      g.LitArmsNear(x, y, r, [&](const traffic::Arm&) { return ++calls == 1; });
      EXPECT_EQ(calls, 1);
    }
  }
  EXPECT_GT(nonEmpty, 20);
  // A radius wider than the map walks the occupied cells: still every lit arm, once.
  std::multiset<const traffic::Arm*> all, wide;
  for (const auto& a : g.Arms)
    if (a.Lights) all.insert(&a);
  g.LitArmsNear(90, 75, 1e12, [&](const traffic::Arm& a) {
    wide.insert(&a);
    return false;
  });
  EXPECT_EQ(wide, all);
  int calls = 0;
  g.LitArmsNear(std::nan(""), 0, 10, [&](const traffic::Arm&) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
}

TEST(Graph, SidewalkQueries) {
  const traffic::Graph& g = city();
  base::Pcg rng(9, 9);
  for (int q = 0; q < 200; ++q) {
    double x = rng.uniform() * 180, y = rng.uniform() * 150;
    traffic::WalkSpot all = g.NearestWalk(x, y);
    ASSERT_TRUE(all.OK);
    auto p = g.Edges[static_cast<std::size_t>(all.Edge)].WalkAt(all.S);
    EXPECT_NEAR(std::hypot(p.X - x, p.Y - y), all.Dist, 1e-9);
    // Brute force over dense sidewalk points: none is nearer.
    for (const auto& e : g.Edges)
      for (double s = 0; s <= e.WalkLength(); s += 0.5) {
        auto w = e.WalkAt(s);
        ASSERT_GE(std::hypot(w.X - x, w.Y - y), all.Dist - 1e-9);
      }
    traffic::WalkSpot near = g.NearestWalkNear(x, y, all.Dist + 8);
    EXPECT_TRUE(near.OK);
    EXPECT_NEAR(near.Dist, all.Dist, 1e-9);
    if (all.Dist > 0.1) {
      // A radius below the distance: something may be found, but it is not ok.
      EXPECT_FALSE(g.NearestWalkNear(x, y, all.Dist * 0.99).OK);
    }
  }
  traffic::WalkSpot none = traffic::Graph{}.NearestWalk(1, 1);
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Edge, 0);
  EXPECT_EQ(none.S, 0);
  const traffic::Edge& e = g.Edges[0];
  auto start = e.WalkAt(-5), end = e.WalkAt(1e9);
  EXPECT_EQ(start.X, e.Walk().front().X);
  EXPECT_EQ(end.Y, e.Walk().back().Y);
}

}  // namespace

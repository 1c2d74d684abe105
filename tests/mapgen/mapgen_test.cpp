/*
 * Generates cities, writes them to disk, reads them back through the map, traffic and place
 * loaders, and checks that the results agree with one another. Several tests read one shared small
 * city that is loaded on first use, while others generate their own. Each scratch name must differ
 * within the program, because asking for a directory empties it first. The last two tests leave
 * the loaders aside: one inspects the preview picture in memory, the other runs the mapgen program
 * as a child process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <tuple>

#include "base/file.h"
#include "base/format.h"
#include "city.h"
#include "city/places.h"
#include "mapdata/map.h"
#include "mapgen/fixture.h"
#include "traffic/graph.h"

namespace {

std::string scratch(const std::string& name) { return mapgen::fixture::scratch("mapgen", name); }

// The directory is kept beside the parsed data so that a test can also look at raw file bytes, as
// the chunk header check does.
struct Loaded {
  std::string dir;
  mapdata::Map map;
  traffic::Graph graph;
  city::Places places;
};

// The static is filled on the first call, and later calls return the same const object, so tests
// cannot disturb each other through it. A loader that fails is reported without stopping, and its
// member then stays default-constructed.
const Loaded& small() {
  static const Loaded l = [] {
    Loaded out;
    out.dir = scratch("small");
    mapgen::City c = mapgen::Generate({});
    EXPECT_TRUE(mapgen::Write(c, out.dir, 1));
    auto m = mapdata::Load(out.dir);
    auto g = traffic::Load(out.dir);
    auto p = city::LoadPlaces(out.dir);
    EXPECT_TRUE(m && g && p);
    if (m) out.map = std::move(*m);
    if (g) out.graph = std::move(*g);
    if (p) out.places = std::move(*p);
    return out;
  }();
  return l;
}

// Floor matters below zero: at Sub 4, -0.1 becomes -0.4 and then cell -1, which is off the grid,
// while a plain cast would give cell 0. A value of 2.3 gives 9.2 and so cell 9.
std::int64_t cell(double v, const mapdata::Map& m) {
  return static_cast<std::int64_t>(std::floor(v * static_cast<double>(m.Sub)));
}

// What a generated city measures, as the help text states it.
void expectExtent(const mapgen::City& c, const mapgen::Extent& want) {
  std::int64_t junctions = 0, lit = 0;
  for (const auto& n : c.Nodes) junctions += n.Junction;
  for (const auto& j : c.Junctions) lit += j.Lights;
  EXPECT_EQ(c.Map.Width, want.Width);
  EXPECT_EQ(c.Map.Height, want.Height);
  EXPECT_EQ(junctions, want.Junctions);
  EXPECT_EQ(lit, want.Lit);
}

TEST(Mapgen, DeterministicAndSeeded) {
  mapgen::City a = mapgen::Generate({}), b = mapgen::Generate({});
  EXPECT_TRUE(a.Map.Fine == b.Map.Fine);
  EXPECT_EQ(base::json::encode(a.Places), base::json::encode(b.Places));
  std::string d1 = scratch("det1"), d2 = scratch("det2");
  ASSERT_TRUE(mapgen::Write(a, d1, 1));
  ASSERT_TRUE(mapgen::Write(b, d2, 1));
  // Comparing files byte for byte covers the writer as well as the generator.
  for (const char* f :
       {"manifest.json", "roads.json", "traffic.json", "places.json", "surface/s_1_1.bin", "upper/u_1_1.bin"})
    EXPECT_EQ(*base::readFile(d1 + "/" + f), *base::readFile(d2 + "/" + f)) << f;
  mapgen::Options other;
  other.Seed = 2;
  const mapgen::City c = mapgen::Generate(other);
  // The places carry the difference between seeds here, since the extent must come out equal for
  // both.
  EXPECT_NE(base::json::encode(c.Places), base::json::encode(a.Places));
  expectExtent(a, mapgen::SmallExtent);
  expectExtent(c, mapgen::SmallExtent);  // the seed moves buildings and places, not streets
}

TEST(Mapgen, SmallCityShape) {
  const Loaded& l = small();
  const mapdata::Map& m = l.map;
  EXPECT_EQ(m.ID, "riverside");
  EXPECT_EQ(m.Width, 180);
  EXPECT_EQ(m.Height, 150);
  EXPECT_EQ(m.Sub, 4);
  // 180 is 2 × 64 + 52 and 150 is 2 × 64 + 22, so neither side ends on a multiple of 64.
  EXPECT_NE(m.Width % 64, 0);  // the right and bottom chunks are clipped
  EXPECT_NE(m.Height % 64, 0);
  std::set<int> codes;
  for (std::uint8_t c : m.Fine) codes.insert(c);
  const std::set<int> every{mapdata::Ground, mapdata::Road,     mapdata::Sidewalk, mapdata::Grass,  mapdata::Water,
                            mapdata::Plaza,  mapdata::Building, mapdata::Wall,     mapdata::Forest, mapdata::Outside};
  // Set equality fails both ways: on a code the city never uses and on a code outside the list.
  EXPECT_EQ(codes, every);
  std::set<int> uppers;
  for (std::uint8_t c : m.Upper) uppers.insert(c);
  EXPECT_EQ(uppers, (std::set<int>{mapdata::UpperNone, mapdata::UpperDeck, mapdata::UpperRail, mapdata::UpperLow,
                                   mapdata::UpperRamp}));
  // Chunk header bytes 8-11 are not all zero.
  std::string chunk = *base::readFile(l.dir + "/surface/s_0_0.bin");
  // These four bytes follow the magic, version and n, and the map loader does not read them.
  // Filling them means the generated city also exercises that.
  EXPECT_NE(chunk.substr(8, 4), std::string(4, '\0'));
}

TEST(Mapgen, RoadsJunctionsAndLights) {
  const traffic::Graph& g = small().graph;
  int lit4 = 0, unlitT = 0, leaves = 0, oneWay = 0, median = 0, bent = 0;
  std::vector<int> roadsAt(g.Nodes.size());
  for (const auto& e : g.Edges) ++roadsAt[static_cast<std::size_t>(e.U)], ++roadsAt[static_cast<std::size_t>(e.V)];
  for (const auto& e : g.Edges) {
    // Edges are directed, so a two-way street is a pair. The search goes through the edges that
    // leave this one's end node and looks for one that returns to its start.
    bool reverse = false;
    for (std::int64_t o : g.Out[static_cast<std::size_t>(e.V)])
      reverse |= g.Edges[static_cast<std::size_t>(o)].V == e.U;
    oneWay += !reverse;
    median += e.Median > 0;
    bent += e.Points.size() > 4;
    if (e.Lanes >= 2) {
      EXPECT_TRUE(reverse) << "a street of two or more lanes runs both ways";
    }
    // Two equal points in a row would form a segment of length zero, which has no direction.
    for (std::size_t i = 1; i < e.Points.size(); ++i)
      EXPECT_FALSE(e.Points[i].X == e.Points[i - 1].X && e.Points[i].Y == e.Points[i - 1].Y) << "repeated point";
  }
  // A two-way street adds nothing to this count because each of its edges finds the other, so one
  // edge here means one one-way street.
  EXPECT_EQ(oneWay, 1);
  EXPECT_GT(median, 0);
  EXPECT_GE(bent, 4);  // the curve and the S-bend, both ways
  // Lit junctions have four neighbours; unlit T-junctions three.
  std::vector<std::set<std::int64_t>> neighbours(g.Nodes.size());
  // Sets count a neighbour once although a two-way street has two edges. Inserting at both ends
  // lets a one-way street count for its start and its end alike.
  for (const auto& e : g.Edges)
    neighbours[static_cast<std::size_t>(e.U)].insert(e.V), neighbours[static_cast<std::size_t>(e.V)].insert(e.U);
  for (std::size_t n = 0; n < g.Nodes.size(); ++n) {
    std::size_t k = neighbours[n].size();
    bool lit = false;
    // Lights belong to the arriving edge: a node is lit when at least one edge ending there has an
    // arm index of 0 or more.
    for (const auto& e : g.Edges)
      if (e.V == static_cast<std::int64_t>(n) && e.LightArm >= 0) lit = true;
    lit4 += lit && k == 4;
    unlitT += !lit && k == 3;
    leaves += k == 1;
    EXPECT_FALSE(lit && k != 4) << "node " << n;
    // A node with just two neighbours still counts as a junction; the single dead end does not.
    EXPECT_EQ(g.Nodes[n].Junction, k >= 2) << "node " << n;
  }
  EXPECT_GE(lit4, 4);
  EXPECT_GE(unlitT, 4);
  EXPECT_EQ(leaves, 1);
  // Red lasts less than the 8 s drivers wait at a light.
  double c = g.Cycle.Green + g.Cycle.Yellow + g.Cycle.AllRed;
  // A full cycle is twice c, one half for each direction, and red is what remains after a
  // direction's own green and yellow. With green 4, yellow 1 and all-red 1, c is 6 and red is 12 -
  // 5 = 7.
  EXPECT_LT(2 * c - g.Cycle.Green - g.Cycle.Yellow, 8);
}

TEST(Mapgen, LinesLieOnTheirSurface) {
  const Loaded& l = small();
  const mapdata::Map& m = l.map;
  int under = 0;
  for (const auto& e : l.graph.Edges) {
    auto level = static_cast<double>(e.Level);
    for (const traffic::Poly* p : {&e.LanePoly, &e.WalkPoly}) {
      // At Sub 4 a step of 0.25 block is one fine cell. The exact end is sampled when the length
      // is a multiple of the step: a line of 10.1 is last checked at 10.
      for (double s = 0; s <= p->Length(); s += 0.25) {
        auto a = p->At(s);
        std::int64_t sx = cell(a.X, m), sy = cell(a.Y, m);
        // The fatal form ends the test at the first bad sample, since one misplaced line could
        // otherwise report a failure at every step.
        ASSERT_FALSE(m.SolidAt(sx, sy, level)) << "edge at " << a.X << "," << a.Y;
        ASSERT_EQ(m.LevelAfter(sx, sy, level), level) << "a body on the line keeps its level";
        if (e.Level == 1) {
          EXPECT_NE(m.UpperAt(sx, sy), mapdata::UpperNone);
        } else {
          // The address of the line tells the two apart: the driving line must lie on road and the
          // walking line on sidewalk.
          std::uint8_t want = p == &e.LanePoly ? mapdata::Road : mapdata::Sidewalk;
          ASSERT_EQ(m.FineAt(sx, sy), want) << "edge at " << a.X << "," << a.Y;
          // Counts ground-level samples with a deck overhead. They must still pass the solidity
          // and level checks above, which shows that the deck does not block the street below.
          under += m.UpperAt(sx, sy) == mapdata::UpperDeck;
        }
      }
    }
  }
  EXPECT_GT(under, 0) << "a ground street passes under the flyover";
}

TEST(Mapgen, PlacesOnSidewalksAndDistricts) {
  const Loaded& l = small();
  const city::Places& p = l.places;
  const std::pair<const char*, std::vector<city::Point>> lists[] = {
      {"hospitals", p.Hospitals}, {"police", p.Police}, {"fire", p.Fire},
      {"workshops", p.Workshops}, {"post", p.Post},     {"phones", p.Phones},
      {"banks", p.Banks},         {"estate", p.Estate}, {"dealers", p.Dealers}};
  // Collects the points that must lie on a sidewalk, so that one loop at the end checks them
  // together.
  std::vector<city::Point> all;
  for (const auto& [name, list] : lists) {
    EXPECT_GE(list.size(), 2u) << name;
    all.insert(all.end(), list.begin(), list.end());
  }
  for (const auto* named : {&p.Addresses, &p.Homes, &p.Garages, &p.Metro, &p.Terminals}) {
    EXPECT_GE(named->size(), 2u);
    for (const auto& a : *named) {
      all.push_back({a.X, a.Y});
      EXPECT_FALSE(a.Text.empty());
      // The text itself is the key into the En table, so a new name needs an entry there too.
      EXPECT_TRUE(p.En.count(a.Text)) << a.Text;
    }
  }
  EXPECT_GE(p.Plots.size(), 2u);
  for (const auto& pl : p.Plots) all.push_back({pl.X, pl.Y});
  EXPECT_GE(p.Stops.size(), 2u);
  for (const auto& s : p.Stops) {
    all.push_back({s.X, s.Y});
    // A stop has two positions: X, Y joins the sidewalk list, while BX, BY must be on the road.
    EXPECT_EQ(l.map.FineAt(cell(s.BX, l.map), cell(s.BY, l.map)), mapdata::Road);
    // The direction must have length 1, as (0.6, 0.8) has; the tolerance is for rounding.
    EXPECT_NEAR(std::hypot(s.DX, s.DY), 1, 1e-9);
  }
  for (const auto& pt : all) {
    EXPECT_EQ(l.map.FineAt(cell(pt.X, l.map), cell(pt.Y, l.map)), mapdata::Sidewalk) << pt.X << "," << pt.Y;
    // A sidewalk cell alone is not enough, as the walking graph must also find a line near the
    // point.
    auto w = l.graph.NearestWalkNear(pt.X, pt.Y, 1);
    EXPECT_TRUE(w.OK) << pt.X << "," << pt.Y;
  }
  ASSERT_TRUE(p.Districts);
  std::set<std::string> names;
  // Samples 18 × 15 = 270 points ten blocks apart, so a smaller district can fall between them.
  for (double y = 0; y < 150; y += 10)
    for (double x = 0; x < 180; x += 10) names.insert(p.Districts->At(x, y));
  // The empty name counts as one of the four, which leaves at least three real ones.
  EXPECT_GE(names.size(), 4u);  // several named areas and some cells without one
  EXPECT_TRUE(names.count(""));
}

TEST(Mapgen, ScaleCity) {
  mapgen::Options opt;
  opt.Scale = true;
  mapgen::City c = mapgen::Generate(opt);
  expectExtent(c, mapgen::ScaleExtent);
  EXPECT_EQ(c.Expect.size() + 2, c.Edges.size());  // two entries the loader skips
  // The loaders read it, and the graph matches the oracle here too (lit arms by the thousand).
  std::string dir = scratch("scale");
  ASSERT_TRUE(mapgen::Write(c, dir, 1));
  auto m = mapdata::Load(dir);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->Fine == c.Map.Fine);
  auto g = traffic::Load(dir);
  ASSERT_TRUE(g) << g.error().text();
  // Sizes must match before the loop uses Edge as an index into the loaded list, where the skipped
  // entries no longer take up positions.
  ASSERT_EQ(g->Edges.size(), c.Expect.size());
  // Mismatches are counted and checked once, so a systematic error gives one failure instead of
  // thousands.
  int wrong = 0;
  for (const auto& e : c.Expect) {
    const auto& got = g->Edges[static_cast<std::size_t>(e.Edge)];
    wrong += got.LightArm != e.LightArm || got.DeadEnd != e.DeadEnd || got.Level != e.Level;
  }
  EXPECT_EQ(wrong, 0);
}

// The preview holds the map at one pixel per fine cell and, to its right, a legend that shows
// every colour the map uses.
TEST(Mapgen, PreviewHasALegend) {
  const mapgen::City c = mapgen::Generate({});
  const mapgen::Picture p = mapgen::Draw(c);
  ASSERT_EQ(p.MapWidth, c.Map.FineWidth);
  ASSERT_GT(p.Width, p.MapWidth);
  ASSERT_GE(p.Height, c.Map.FineHeight());
  // The lookup below has no bounds check and relies on this size.
  ASSERT_EQ(p.Pixels.size(), static_cast<std::size_t>(p.Width * p.Height));
  // Pixels are stored row by row: with a width of 10, x 3 and y 2 is index 23.
  auto at = [&](std::int64_t x, std::int64_t y) { return p.Pixels[static_cast<std::size_t>(x + y * p.Width)]; };
  std::set<std::tuple<int, int, int>> inLegend, inMap;
  for (std::int64_t y = 0; y < p.Height; ++y)
    for (std::int64_t x = 0; x < p.Width; ++x) {
      const mapgen::Rgb px = at(x, y);
      (x < p.MapWidth ? inMap : inLegend).insert({px.r, px.g, px.b});
    }
  const std::vector<mapgen::LegendEntry> legend = mapgen::Legend();
  std::set<std::string> labels;
  for (const mapgen::LegendEntry& e : legend) {
    // The test runs from entry to picture, so extra colours in the panel, such as its background,
    // are allowed.
    EXPECT_TRUE(inLegend.count({e.Colour.r, e.Colour.g, e.Colour.b})) << e.Label;
    labels.insert(e.Label);
  }
  for (const char* want :
       {"ground",       "road",           "sidewalk", "grass",    "water",    "plaza",   "building",  "wall",
        "forest",       "outside",        "deck",     "rail",     "low deck", "ramp",    "road line", "upper road line",
        "lit junction", "unlit junction", "hospital", "bus stop", "metro",    "terminal"})
    EXPECT_TRUE(labels.count(want)) << want;
  EXPECT_FALSE(inMap.count({255, 0, 255})) << "a surface code the legend does not name";
}

// The program's help and its usage error say what it makes and how to call it.
TEST(Mapgen, ProgramTexts) {
  const std::string out = scratch("program") + "/out.txt";
  auto run = [&](const std::string& args) {
    // The order of the redirections matters: errors join the output only because the file is
    // opened first. Each run overwrites the text of the one before.
    const std::string cmd = std::string(CITY_BINARY_DIR) + "/mapgen " + args + " >" + out + " 2>&1";
    const int st = std::system(cmd.c_str());
    // The value from system is a wait status, not an exit code. A child ended by a signal gives
    // -1, which matches neither expected status.
    return std::pair{WIFEXITED(st) ? WEXITSTATUS(st) : -1, base::readFile(out).value_or("")};
  };
  const auto [helpStatus, help] = run("-h");
  EXPECT_EQ(helpStatus, 0);
  const auto [badStatus, bad] = run("-scale");
  EXPECT_EQ(badStatus, 2);
  // Searching backwards from position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(bad.rfind("mapgen: -out is required\nUsage of mapgen:\n  mapgen -out DIR", 0), 0u) << bad;
  const mapgen::Extent& l = mapgen::ScaleExtent;
  // Built from the same constants that the scale test measures, so the help text cannot drift from
  // the real city. The line break is part of the match.
  const std::string large = base::format("%d x %d blocks with\n%d junctions", l.Width, l.Height, l.Junctions);
  for (const std::string* text : {&help, &bad}) {
    EXPECT_NE(text->find(large), std::string::npos) << *text;
    EXPECT_NE(text->find("-out string"), std::string::npos) << *text;
    EXPECT_EQ(text->find("--"), std::string::npos) << *text;
  }
}

}  // namespace

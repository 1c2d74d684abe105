/*
 * Checks the loading of person parameters, the movement of a person in one step and the circle
 * test against solid cells. Settings that load are also run for a hundred steps to show that the
 * state stays finite. The movement tests compare whole states after a single StepPerson with the
 * values from testPerson. The circle test is tried at exact touching distances first, then on
 * random maps' cells against sampledHit, which finds overlap by trying points.
 */
#include "sim/person.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/rand.h"
#include "sim/support/bodies.h"
#include "sim/support/maps.h"

namespace {

using simtest::testPerson;

// Only a radius whose collision tests would never end is refused; the file holds no other
// rule, so a zero or negative step or radius loads and steps without a NaN.
TEST(PersonParams, Errors) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string want;  // "" when the file loads
    bool prefix;
  };
  const std::string huge = ": radius must be at most 64 blocks";
  const Case cases[] = {
      {"missing", nullptr, "read person params: open ", true},
      {"bad json", "[1,", "parse person params: json: ", true},
      {"wrong type", R"({"radius":"wide"})", "parse person params: json: ", true},
      {"huge radius", R"({"dt":0.1,"radius":100})", huge, false},
      {"empty", "{}", "", false},
      {"zero dt", R"({"dt":0,"radius":0.25,"run_speed":4})", "", false},
      {"negative dt", R"({"dt":-0.1,"radius":0.25,"run_speed":4,"jump_time":1,"jump_speed":3})", "", false},
      {"negative radius", R"({"dt":0.1,"radius":-1,"run_speed":4})", "", false},
      {"largest radius", R"({"dt":0.1,"radius":64})", "", false},
  };
  auto m = simtest::openMap(20, 20);
  // A wall two blocks ahead in x of where the steps start, so that settings which load can meet a
  // collision too.
  simtest::fill(m, 48, 0, 52, 80, mapdata::Wall);
  for (const auto& c : cases) {
    const std::string path = simtest::fileOrMissing(std::string("person-") + c.name + ".json", c.text);
    auto r = sim::LoadPersonParams(path);
    if (c.text != nullptr && c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      sim::PersonState s{10, 10, 0.3, 0, 0, 0, 0, 0};
      // Steering on every other step and a jump on every ninth take the odd settings through
      // turning and jumping as well as running.
      for (int i = 0; i < 100; ++i) sim::StepPerson(*r, s, 1, i % 2, i % 9 == 0, m);
      for (double v : {s.X, s.Y, s.H, s.VX, s.VY, s.Down, s.Air}) EXPECT_TRUE(std::isfinite(v)) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // The path stands in the middle of this message, so the full text is put together here instead
    // of in the table.
    if (c.want == huge) {
      EXPECT_EQ(r.error().text(), "person params " + path + huge) << c.name;
    } else {
      EXPECT_TRUE(simtest::errorIs(r.error(), c.want, c.prefix)) << c.name;
    }
  }
}

TEST(PersonParams, BundledFile) {
  auto r = sim::LoadPersonParams(std::string(CITY_SOURCE_DIR) + "/data/people/person.json");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(r->RunSpeed, r->BackSpeed);
  EXPECT_GT(r->Looks, 0);
}

// One step on open ground.
TEST(PersonStep, Moves) {
  struct Case {
    const char* name;
    sim::PersonState start;
    double throttle, steer;
    bool jump;
    sim::PersonState want;
  };
  const double h1 = 0.2;  // steer 1 for one step
  // States list X, Y, H, VX, VY, Down, Air, Level. In 0.1 s a run covers 4 * 0.1 = 0.4 and a jump
  // 6 * 0.1 = 0.6, while the jump time of 0.25 and a down time of 1 each lose 0.1. Turning comes
  // before moving, so the turned run already goes along heading 0.2.
  const Case cases[] = {
      {"run", {10, 10, 0, 0, 0, 0, 0, 0}, 1, 0, false, {10.4, 10, 0, 4, 0, 0, 0, 0}},
      {"back up", {10, 10, 0, 0, 0, 0, 0, 0}, -1, 0, false, {9.8, 10, 0, -2, 0, 0, 0, 0}},
      {"turn then run",
       {10, 10, 0, 0, 0, 0, 0, 0},
       1,
       1,
       false,
       {10 + 0.4 * std::cos(h1), 10 + 0.4 * std::sin(h1), h1, 4 * std::cos(h1), 4 * std::sin(h1), 0, 0, 0}},
      {"jump moves at jump speed without throttle, no steering",
       {10, 10, 0, 0, 0, 0, 0, 0},
       0,
       1,
       true,
       {10.6, 10, 0, 6, 0, 0, 0.15, 0}},
      {"down ignores input", {10, 10, 0, 3, 0, 1, 0, 0}, 1, 1, true, {10, 10, 0, 0, 0, 0.9, 0, 0}},
      {"down keeps a jump under way", {10, 10, 0, 0, 0, 1, 0.2, 0}, 0, 0, false, {10.6, 10, 0, 6, 0, 0.9, 0.1, 0}},
      {"NaN input is none", {10, 10, 0, 0, 0, 0, 0, 0}, std::nan(""), std::nan(""), false, {10, 10, 0, 0, 0, 0, 0, 0}},
  };
  const auto m = simtest::openMap(20, 20);
  for (const auto& c : cases) {
    sim::PersonState s = c.start;
    sim::StepPerson(testPerson(), s, c.throttle, c.steer, c.jump, m);
    const double got[] = {s.X, s.Y, s.H, s.VX, s.VY, s.Down, s.Air, s.Level};
    const double want[] = {c.want.X, c.want.Y, c.want.H, c.want.VX, c.want.VY, c.want.Down, c.want.Air, c.want.Level};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << c.name << " field " << i;
  }
}

TEST(PersonStep, SlidesAlongWallAndChangesLevel) {
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 48, 0, 52, 80, mapdata::Wall);  // x from 12
  sim::PersonState s{11.6, 10, std::numbers::pi / 4, 0, 0, 0, 0, 0};
  sim::StepPerson(testPerson(), s, 1, 0, false, m);
  // The full step would bring x to about 11.88, where a radius of 0.25 reaches past the wall at
  // 12. So x is held and its speed dropped, while y still gets its whole share of the step.
  EXPECT_EQ(s.X, 11.6);
  EXPECT_EQ(s.VX, 0);
  EXPECT_NEAR(s.Y, 10 + 0.4 * std::sin(std::numbers::pi / 4), 1e-12);

  simtest::fillUpper(m, 0, 44, 48, 48, mapdata::UpperRamp);  // y in [11, 12)
  s = {5, 10.9, std::numbers::pi / 2, 0, 0, 0, 0, 0};
  // The step of 0.4 from y = 10.9 ends at 11.3, on the ramp, and that raises the level to 1.
  sim::StepPerson(testPerson(), s, 1, 0, false, m);
  EXPECT_EQ(s.Level, 1);
}

TEST(CircleCollides, TouchingFits) {
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 40, 40, 41, 41, mapdata::Building);  // the cell [10, 10.25]²
  struct Case {
    const char* name;
    double r, x, y;
    bool want;
  };
  // Only a distance smaller than the radius collides: at the corner the offset (0.3, 0.4) is 0.5
  // long, equal to the radius, so the circle fits. Positions off the grid or NaN count as blocked.
  const Case cases[] = {
      {"touching a side", 0.25, 9.75, 10.125, false},
      {"a hair closer", 0.25, 9.75 + 1e-9, 10.125, true},
      {"touching a corner", 0.5, 10.25 + 0.3, 10.25 + 0.4, false},
      {"inside", 0.1, 10.1, 10.1, true},
      {"off the grid", 0.2, -3, 5, true},
      {"far away", 0.2, 1e300, 5, true},
      {"NaN", 0.2, std::nan(""), 5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::CircleCollides(c.r, c.x, c.y, 0, m), c.want) << c.name;
}

// Brute force: whether a disc, sampled on a grid of points, puts a point in a solid cell.
bool sampledHit(double r, double x, double y, double level, const mapdata::Map& m) {
  constexpr double spacing = 0.01;
  if (r <= 0) return false;
  // Rounded up so that the points are no farther apart than the spacing: r = 0.254 gives 51 points
  // across, about 0.00996 apart.
  const int n = static_cast<int>(std::ceil(2 * r / spacing));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double px = x - r + (i + 0.5) * 2 * r / n, py = y - r + (j + 0.5) * 2 * r / n;
      if ((px - x) * (px - x) + (py - y) * (py - y) >= r * r) continue;
      // The floor matters left of the map, as a plain cast goes toward zero: with 4 cells to a
      // block, px = -0.1 gives -0.4, which lies in cell -1, not 0.
      const auto sx = static_cast<std::int64_t>(std::floor(px * static_cast<double>(m.Sub)));
      const auto sy = static_cast<std::int64_t>(std::floor(py * static_cast<double>(m.Sub)));
      if (m.SolidAt(sx, sy, level)) return true;
    }
  }
  return false;
}

TEST(CircleCollides, AgreesWithSampledOverlap) {
  base::Pcg rng(13, 17);
  auto m = simtest::openMap(8, 8);
  for (int i = 0; i < 60; ++i) {
    const auto sx = static_cast<std::int64_t>(rng.below(32)), sy = static_cast<std::int64_t>(rng.below(32));
    const auto ux = static_cast<std::int64_t>(rng.below(32)), uy = static_cast<std::int64_t>(rng.below(32));
    simtest::fill(m, sx, sy, sx + 1, sy + 1, mapdata::Building);
    simtest::fillUpper(m, ux, uy, ux + 1, uy + 1, rng.below(2) ? mapdata::UpperRail : mapdata::UpperLow);
  }
  // Sampling can step over a sliver of overlap, so a hit is looked for in a disc 0.03 larger. A
  // clear answer is held against a disc 0.03 smaller, whose points all lie inside the real one.
  constexpr double margin = 0.03;
  int hits = 0, clear = 0;
  for (int i = 0; i < 3000; ++i) {
    const double r = 0.1 + 0.5 * rng.uniform();
    // Centres run half a block past each edge of the 8 by 8 map, so circles across the border are
    // tried too.
    const double x = -0.5 + 9 * rng.uniform(), y = -0.5 + 9 * rng.uniform();
    const double level = static_cast<double>(rng.below(2));
    if (sim::CircleCollides(r, x, y, level, m)) {
      ASSERT_TRUE(sampledHit(r + margin, x, y, level, m)) << i;
      hits++;
    } else {
      ASSERT_FALSE(sampledHit(r - margin, x, y, level, m)) << i;
      clear++;
    }
  }
  // Without these counts, a run in which nearly every circle gave the same answer would pass with
  // one branch hardly tested.
  EXPECT_GT(hits, 500);
  EXPECT_GT(clear, 500);
}

}  // namespace

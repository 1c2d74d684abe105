#include "sim/car.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/rand.h"
#include "sim/contact.h"
#include "sim/support/bodies.h"
#include "sim/support/maps.h"

namespace {

using mapdata::Building;
using mapdata::Sidewalk;

using simtest::carAt;
using simtest::testCar;

// One step on open ground: the forward speed rules (throttle, brake, limits) and steering.
TEST(CarStep, ForwardSpeedAndTurning) {
  struct Case {
    const char* name;
    sim::CarState start;
    sim::CarInput in;
    double durability;  // < 0: keep the model's
    double wantVX, wantH;
  };
  const Case cases[] = {
      {"throttle from rest", carAt(10, 10, 0, 0, 0), {1, 0, false}, -1, 1, 0},
      {"throttle then brake", carAt(10, 10, 0, 2, 0), {1, 0, true}, -1, 2.5, 0},
      {"brake beyond speed stops", carAt(10, 10, 0, 0.3, 0), {0, 0, true}, -1, 0, 0},
      {"reverse limit", carAt(10, 10, 0, -9.8, 0), {-1, 0, false}, -1, -10, 0},
      {"forward limit", carAt(10, 10, 0, 19.5, 0), {1, 0, false}, -1, 20, 0},
      {"steer at rest", carAt(10, 10, 0, 0, 0), {0, 1, false}, -1, 0, 0},
      {"steer forward, full rate", carAt(10, 10, 0, 4, 0), {0, 1, false}, -1, 4, 0.1},
      {"steer forward, half rate", carAt(10, 10, 0, 1, 0), {0, 1, false}, -1, 1, 0.05},
      {"steer reversing turns the other way", carAt(10, 10, 0, -4, 0), {0, 1, false}, -1, -4, -0.1},
      {"out-of-range input clamped", carAt(10, 10, 0, 0, 0), {7, 0, false}, -1, 1, 0},
      {"NaN input is none", carAt(10, 10, 0, 0, 0), {std::nan(""), std::nan(""), false}, -1, 0, 0},
      {"destroyed ignores throttle and steer", carAt(10, 10, 0, 2, 0), {1, 1, false}, 0, 1.5, 0},
  };
  const auto m = simtest::openMap(20, 20);
  for (const auto& c : cases) {
    sim::CarState s = c.start;
    if (c.durability >= 0) s.Durability = c.durability;
    sim::Step(testCar(), s, c.in, m);
    EXPECT_NEAR(s.VX * std::cos(c.start.H) + s.VY * std::sin(c.start.H), c.wantVX, 1e-12) << c.name;
    EXPECT_NEAR(s.H, c.wantH, 1e-12) << c.name;
    EXPECT_NEAR(s.X, c.start.X + 0.1 * s.VX, 1e-12) << c.name;
  }
}

TEST(CarStep, DestroyedCarCoastsToAStop) {
  const auto m = simtest::openMap(40, 20);
  sim::CarState s = carAt(10, 10, 0, 3, 0);
  s.Durability = -5;
  for (int i = 0; i < 5; ++i) {
    const double before = s.VX;
    sim::Step(testCar(), s, {1, 1, false}, m);
    EXPECT_NEAR(s.VX, std::max(0.0, before - 0.5), 1e-12) << "step " << i;
    EXPECT_EQ(s.H, 0);
  }
  sim::Step(testCar(), s, {1, 1, false}, m);
  sim::Step(testCar(), s, {1, 1, false}, m);
  EXPECT_EQ(s.VX, 0);
}

TEST(CarStep, GripAndTurnRedirectNextStep) {
  const auto m = simtest::openMap(20, 20);
  // Sliding sideways at 2 blocks/s loses the grip share (1 × 0.1) of it.
  sim::CarState s = carAt(10, 10, 0, 0, 2);
  sim::Step(testCar(), s, {}, m);
  EXPECT_NEAR(s.VY, 1.8, 1e-12);
  EXPECT_NEAR(s.VX, 0, 1e-12);
  // A turn changes the heading now and the velocity direction only at the next step.
  s = carAt(10, 10, 0, 4, 0);
  sim::Step(testCar(), s, {0, 1, false}, m);
  EXPECT_NEAR(s.H, 0.1, 1e-12);
  EXPECT_NEAR(s.VY, 0, 1e-12);
  sim::Step(testCar(), s, {0, 0, false}, m);
  EXPECT_GT(s.VY, 0);
}

// A wall along x = 12 (fine columns 48..51) for the wall cases.
mapdata::Map wallMap() {
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 48, 0, 52, 80, Building);
  return m;
}

TEST(CarStep, Walls) {
  struct Case {
    const char* name;
    sim::CarState start;
    double wantX, wantY, wantVX, wantVY, wantDurability;
  };
  // The nose starts at x = 11.8, 0.2 blocks from the wall at 12.
  const Case cases[] = {
      {"slow hit: no damage, bounce, stay", carAt(10.8, 10, 0, 2.5, 0), 10.8, 10, -1.25, 0, 100},
      {"fast hit: damage above damage_speed", carAt(10.8, 10, 0, 8, 0), 10.8, 10, -4, 0, 90},
      {"diagonal into the wall slides along it", carAt(10.8, 10, 0, 2.5, 2.5), 10.8, 10.225, -1.25, 2.25, 100},
      {"clear of the wall moves", carAt(9, 10, 0, 2.5, 0), 9.25, 10, 2.5, 0, 100},
  };
  const auto m = wallMap();
  for (const auto& c : cases) {
    sim::CarState s = c.start;
    sim::Step(testCar(), s, {}, m);
    EXPECT_NEAR(s.X, c.wantX, 1e-12) << c.name;
    EXPECT_NEAR(s.Y, c.wantY, 1e-12) << c.name;
    EXPECT_NEAR(s.VX, c.wantVX, 1e-12) << c.name;
    EXPECT_NEAR(s.VY, c.wantVY, 1e-12) << c.name;
    EXPECT_NEAR(s.Durability, c.wantDurability, 1e-12) << c.name;
  }
}

TEST(CarStep, CornerRefusesOneAxisOnly) {
  // The corner of a block that covers x ≥ 12, y < 11.5.
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 48, 0, 80, 46, Building);
  struct Case {
    const char* name;
    sim::CarState start;
    double wantX, wantY;
  };
  const Case cases[] = {
      {"up-right: x refused, y moves", carAt(10.8, 11.2, 0, 3, 3), 10.8, 11.2 + 0.1 * 2.7},
      {"down-left: x moves, y refused", carAt(14, 12.3, 0, -3, -6), 13.7, 12.3},
  };
  for (const auto& c : cases) {
    sim::CarState s = c.start;
    sim::Step(testCar(), s, {}, m);
    EXPECT_NEAR(s.X, c.wantX, 1e-12) << c.name;
    EXPECT_NEAR(s.Y, c.wantY, 1e-12) << c.name;
  }
}

TEST(CarStep, TurnIntoWallIsSkippedButMoveHappens) {
  // Parked parallel to a wall just above it: turning left would swing the nose into it.
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 0, 43, 80, 48, Building);  // y ≥ 10.75
  sim::CarState s = carAt(10, 10.2, 0, 4, 0);
  ASSERT_FALSE(sim::Collides(testCar(), s.X, s.Y, s.H, 0, m));
  ASSERT_TRUE(sim::Collides(testCar(), s.X, s.Y, 0.1, 0, m));
  sim::Step(testCar(), s, {0, 1, false}, m);
  EXPECT_EQ(s.H, 0);
  EXPECT_NEAR(s.X, 10.4, 1e-12);
}

TEST(CarStep, KerbChangesSpeedOncePerChange) {
  // A sidewalk from x = 10 (column 40) to x = 12; the car runs along x at 2 blocks/s.
  auto m = simtest::openMap(30, 20);
  simtest::fill(m, 40, 0, 48, 80, Sidewalk);
  sim::CarParams p = testCar();
  sim::CarState s = carAt(9.85, 10, 0, 2, 0);
  sim::Step(p, s, {}, m);  // centre to 10.05: mounts
  EXPECT_EQ(s.Raised, 1);
  EXPECT_NEAR(s.VX, 1.6, 1e-12);
  sim::Step(p, s, {}, m);  // still on it: no further change
  EXPECT_NEAR(s.VX, 1.6, 1e-12);
  s.X = 11.9;
  sim::Step(p, s, {}, m);  // leaves
  EXPECT_EQ(s.Raised, 0);
  EXPECT_NEAR(s.VX, 1.28, 1e-12);

  // On the upper level a car over a sidewalk is never raised.
  simtest::fillUpper(m, 0, 0, 120, 80, mapdata::UpperDeck);
  s = carAt(9.85, 10, 0, 2, 0);
  s.Level = 1;
  sim::Step(p, s, {}, m);
  EXPECT_EQ(s.Raised, 0);
  EXPECT_EQ(s.Level, 1);
  EXPECT_NEAR(s.VX, 2, 1e-12);
}

TEST(CarStep, LevelFollowsRampAndDeckEnd) {
  auto m = simtest::openMap(30, 20);
  simtest::fillUpper(m, 40, 0, 44, 80, mapdata::UpperRamp);
  simtest::fillUpper(m, 44, 0, 60, 80, mapdata::UpperDeck);
  sim::CarState s = carAt(9.9, 10, 0, 2, 0);
  sim::Step(testCar(), s, {}, m);
  EXPECT_EQ(s.Level, 1);
  s.X = 14.95;
  sim::Step(testCar(), s, {}, m);  // off the deck's end
  EXPECT_EQ(s.Level, 0);
}

// Brute force: whether a rectangle, sampled on a grid of points, puts a point in a solid cell.
bool sampledHit(double length, double width, double x, double y, double h, double level, const mapdata::Map& m) {
  constexpr double spacing = 0.02;
  if (length <= 0 || width <= 0) return false;
  const int na = static_cast<int>(std::ceil(length / spacing));
  const int nc = static_cast<int>(std::ceil(width / spacing));
  const double c = std::cos(h), s = std::sin(h);
  for (int i = 0; i < na; ++i) {
    const double a = -length / 2 + (i + 0.5) * length / na;
    for (int j = 0; j < nc; ++j) {
      const double b = -width / 2 + (j + 0.5) * width / nc;
      const double px = x + a * c - b * s, py = y + a * s + b * c;
      const auto sx = static_cast<std::int64_t>(std::floor(px * static_cast<double>(m.Sub)));
      const auto sy = static_cast<std::int64_t>(std::floor(py * static_cast<double>(m.Sub)));
      if (m.SolidAt(sx, sy, level)) return true;
    }
  }
  return false;
}

// A 12 × 12 block map with random solid blocks, stray solid cells and a random upper grid.
mapdata::Map randomMap(base::Pcg& rng) {
  auto m = simtest::openMap(12, 12);
  const std::uint8_t upper[] = {mapdata::UpperNone, mapdata::UpperDeck, mapdata::UpperRail, mapdata::UpperLow,
                                mapdata::UpperRamp};
  for (std::int64_t by = 0; by < 12; ++by) {
    for (std::int64_t bx = 0; bx < 12; ++bx) {
      if (rng.below(100) < 8) simtest::fill(m, bx * 4, by * 4, bx * 4 + 4, by * 4 + 4, Building);
      if (rng.below(100) < 25) simtest::fillUpper(m, bx * 4, by * 4, bx * 4 + 4, by * 4 + 4, upper[rng.below(5)]);
    }
  }
  for (int i = 0; i < 20; ++i) {
    const auto sx = static_cast<std::int64_t>(rng.below(48)), sy = static_cast<std::int64_t>(rng.below(48));
    simtest::fill(m, sx, sy, sx + 1, sy + 1, mapdata::Water);
  }
  return m;
}

// The margin by which the oracle grows or shrinks the body so that sampling decides for sure.
constexpr double oracleMarginBlocks = 0.05;

TEST(CarCollides, AgreesWithSampledOverlap) {
  base::Pcg rng(7, 11);
  const auto m = randomMap(rng);
  int hits = 0, clear = 0, undecided = 0;
  for (int i = 0; i < 3000; ++i) {
    sim::CarParams p = testCar();
    p.Length = 0.3 + 2.7 * rng.uniform();
    p.Width = 0.2 + 1.3 * rng.uniform();
    const double x = -1 + 14 * rng.uniform(), y = -1 + 14 * rng.uniform();
    const double h = (rng.uniform() * 2 - 1) * std::numbers::pi * 2;
    const double level = static_cast<double>(rng.below(2));
    const bool got = sim::Collides(p, x, y, h, level, m);
    const double g = 2 * oracleMarginBlocks;
    if (got) {
      ASSERT_TRUE(sampledHit(p.Length + g, p.Width + g, x, y, h, level, m)) << i;
      hits++;
    } else {
      ASSERT_FALSE(sampledHit(p.Length - g, p.Width - g, x, y, h, level, m)) << i;
      clear++;
    }
    if (got != sampledHit(p.Length, p.Width, x, y, h, level, m)) undecided++;
  }
  // Both answers are common, and only a thin band of poses is decided by the margin alone.
  EXPECT_GT(hits, 600);
  EXPECT_GT(clear, 400);
  EXPECT_LT(undecided, 60) << hits << " hits, " << clear << " clear";
}

TEST(CarCollides, TouchingIsApartAndOffGridIsSolid) {
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 48, 0, 52, 80, Building);  // x from 12
  const auto p = testCar();
  EXPECT_FALSE(sim::Collides(p, 11, 10, 0, 0, m));  // nose exactly at x = 12
  EXPECT_TRUE(sim::Collides(p, 11.001, 10, 0, 0, m));
  EXPECT_TRUE(sim::Collides(p, 0.5, 10, 0, 0, m));  // tail off the grid
  EXPECT_TRUE(sim::Collides(p, 1e300, 10, 0, 0, m));
  EXPECT_TRUE(sim::Collides(p, std::nan(""), 10, 0, 0, m));
}

TEST(Surface, PointQueries) {
  auto m = simtest::openMap(8, 8);
  simtest::fill(m, 4, 4, 5, 5, Sidewalk);  // block (1, 1)'s first fine cell
  simtest::fillUpper(m, 8, 8, 9, 9, mapdata::UpperRamp);
  struct Case {
    const char* name;
    double x, y, level;
    std::uint8_t surface;
    double wantLevel;
  };
  const Case cases[] = {
      {"on the cell", 1.1, 1.2, 0, Sidewalk, 0},
      {"just past it", 1.25, 1.2, 0, mapdata::Ground, 0},
      {"ramp lifts", 2.1, 2.1, 0, mapdata::Ground, 1},
      {"nothing above drops", 3, 3, 1, mapdata::Ground, 0},
      {"negative is off the grid", -0.01, 1, 1, mapdata::Outside, 0},
      {"huge", 1e300, -1e300, 0, mapdata::Outside, 0},
      {"infinite", INFINITY, 1, 0, mapdata::Outside, 0},
      {"NaN", std::nan(""), 1, 0.5, mapdata::Outside, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::SurfaceAt(m, c.x, c.y), c.surface) << c.name;
    EXPECT_EQ(sim::LevelAt(m, c.x, c.y, c.level), c.wantLevel) << c.name;
  }
}

// Random driving of two cars in a walled yard with obstacles: states stay finite, a car never
// comes to rest overlapping a solid cell, and contacts keep momentum when nothing blocks.
TEST(CarStep, RandomDrivingStaysFiniteAndClear) {
  auto m = simtest::openMap(24, 24);
  simtest::fill(m, 0, 0, 96, 4, mapdata::Wall);
  simtest::fill(m, 0, 92, 96, 96, mapdata::Wall);
  simtest::fill(m, 0, 0, 4, 96, mapdata::Wall);
  simtest::fill(m, 92, 0, 96, 96, mapdata::Wall);
  simtest::fill(m, 30, 30, 40, 50, Building);
  simtest::fill(m, 60, 60, 63, 63, mapdata::Water);
  simtest::fill(m, 50, 10, 90, 20, Sidewalk);
  sim::CarParams pa = testCar(), pb = testCar();
  pa.Drag = 0.1;
  pa.SidewalkDrag = 0.5;
  pb.Mass = 2.5;
  pb.Length = 3;
  pb.Width = 1.2;
  pb.MaxSpeed = 12;
  sim::CarState a = sim::NewState(pa, 6, 6, 0), b = sim::NewState(pb, 18, 18, 3);
  a.Durability = b.Durability = 1e9;  // keep both driving
  base::Pcg rng(3, 5);
  sim::CarInput ia, ib;
  int contacts = 0;
  auto finite = [](const sim::CarState& s) {
    return std::isfinite(s.X) && std::isfinite(s.Y) && std::isfinite(s.H) && std::isfinite(s.VX) &&
           std::isfinite(s.VY) && std::isfinite(s.Durability);
  };
  auto pick = [&](sim::CarInput& in) {
    in.Throttle = rng.below(10) < 7 ? 1 : rng.uniform() * 2 - 1;
    in.Steer = rng.uniform() * 2 - 1;
    in.Brake = rng.below(10) == 0;
  };
  for (int i = 0; i < 10000; ++i) {
    if (i % 30 == 0) pick(ia);
    if (i % 45 == 0) pick(ib);
    sim::Step(pa, a, ia, m);
    sim::Step(pb, b, ib, m);
    const double px = pa.Mass * a.VX + pb.Mass * b.VX, py = pa.Mass * a.VY + pb.Mass * b.VY;
    if (auto c = sim::Resolve(pa, a, pb, b, m)) {
      contacts++;
      EXPECT_NEAR(pa.Mass * a.VX + pb.Mass * b.VX, px, 1e-9) << i;
      EXPECT_NEAR(pa.Mass * a.VY + pb.Mass * b.VY, py, 1e-9) << i;
    }
    ASSERT_TRUE(finite(a) && finite(b)) << i;
    ASSERT_FALSE(sim::Collides(pa, a.X, a.Y, a.H, a.Level, m)) << "a in a wall at step " << i;
    ASSERT_FALSE(sim::Collides(pb, b.X, b.Y, b.H, b.Level, m)) << "b in a wall at step " << i;
  }
  EXPECT_GT(contacts, 0);
  EXPECT_LT(a.Durability, 1e9);  // the walls were hit
}

}  // namespace

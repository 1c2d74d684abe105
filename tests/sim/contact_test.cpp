/*
 * Checks contacts against numbers worked out by hand: a person's circle against a car's rectangle,
 * car against car, and the side of a car a direction falls on. The overlap tests expect a unit
 * normal and a depth, or nothing when the bodies only touch. Resolve changes both car states in
 * place, and its tests look at the push apart, which respects walls, and at the exchange of
 * momentum, which costs durability.
 */
#include "sim/contact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/support/bodies.h"
#include "sim/support/maps.h"

namespace {

constexpr double pi = std::numbers::pi;

using simtest::carAt;
using simtest::testCar;

TEST(PersonCarOverlap, Cases) {
  struct Case {
    const char* name;
    double h, r, x, y;  // car at (10, 10) with heading h, length 2, width 1
    bool ok;
    double nx, ny, depth;
  };
  // The half sizes are 1 and 0.5. From the centre the nearest side is 0.5 off, so the depth is 0.5
  // + 0.3 = 0.8; left and right tie there and left wins. The corner at (11, 10.5) is (0.3, 0.4)
  // from the person, a distance of 0.5, which gives the normal (0.6, 0.8) and the depth 0.6 - 0.5
  // = 0.1.
  const Case cases[] = {
      {"centre: leaves by the left", 0, 0.3, 10, 10, true, 0, 1, 0.8},
      {"inside, nearer the front face", 0, 0.3, 10.9, 10.1, true, 1, 0, 0.4},
      {"inside, right of the axis", 0, 0.3, 10.2, 9.8, true, 0, -1, 0.6},
      {"outside the front", 0, 0.375, 11.25, 10, true, 1, 0, 0.125},
      {"outside the front, just touching", 0, 0.25, 11.25, 10, false, 0, 0, 0},
      {"off a corner", 0, 0.6, 11.3, 10.9, true, 0.6, 0.8, 0.1},
      {"turned car: its left is -x", pi / 2, 0.3, 10, 10, true, -1, 0, 0.8},
      {"far", 0, 0.3, 20, 20, false, 0, 0, 0},
  };
  const auto p = testCar(1, 0);
  for (const auto& c : cases) {
    auto got = sim::PersonCarOverlap(p, carAt(10, 10, c.h), c.r, c.x, c.y);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    EXPECT_NEAR(got->NX, c.nx, 1e-12) << c.name;
    EXPECT_NEAR(got->NY, c.ny, 1e-12) << c.name;
    EXPECT_NEAR(got->Depth, c.depth, 1e-12) << c.name;
  }
}

TEST(Overlap, Cases) {
  struct Case {
    const char* name;
    sim::CarState a, b;
    bool ok;
    double nx, ny, depth;
  };
  // The normal points from a to b. Crossed, a's half width and b's half length add up to 1.5
  // against 1.2 between centres, leaving 0.3. On the diagonal the centres are about 1.70 apart
  // across cars 1 wide, though their upright bounding boxes overlap.
  const Case cases[] = {
      {"side by side, overlapping by 0.25", carAt(10, 10, 0), carAt(10, 10.75, 0), true, 0, 1, 0.25},
      {"b behind a: normal points back", carAt(10, 10, 0), carAt(8.5, 10, 0), true, -1, 0, 0.5},
      {"touching is apart", carAt(10, 10, 0), carAt(12, 10, 0), false, 0, 0, 0},
      {"crossed at right angles", carAt(10, 10, 0), carAt(10, 11.2, pi / 2), true, 0, 1, 0.3},
      {"diagonal gap the box test would miss", carAt(10, 10, pi / 4), carAt(11.2, 8.8, pi / 4), false, 0, 0, 0},
  };
  const auto p = testCar(1, 0);
  for (const auto& c : cases) {
    auto got = sim::Overlap(p, c.a, p, c.b);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    EXPECT_NEAR(got->NX, c.nx, 1e-12) << c.name;
    EXPECT_NEAR(got->NY, c.ny, 1e-12) << c.name;
    EXPECT_NEAR(got->Depth, c.depth, 1e-12) << c.name;
  }
}

// A wall at y ≥ 12 (fine rows 48 and up) for the blocked cases.
mapdata::Map wallAbove() {
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 0, 48, 80, 80, mapdata::Wall);
  return m;
}

TEST(Resolve, Separation) {
  struct Case {
    const char* name;
    double massA, massB;
    sim::CarState a, b;
    double wantAY, wantBY;
  };
  // a below b, overlapping by 0.25 across y; the push is 0.25 plus the slack.
  const double push = 0.25 + 0.000001;
  // Each car moves by the other's share of the total mass, so with 1 and 3 the lighter one takes
  // 3/4 of the push. In the last case b's upper edge is at 11.95 and half the push would carry it
  // past 12, so b stays.
  const Case cases[] = {
      {"equal masses share the push", 1, 1, carAt(5, 10, 0), carAt(5, 10.75, 0), 10 - push / 2, 10.75 + push / 2},
      {"the lighter car moves more", 1, 3, carAt(5, 10, 0), carAt(5, 10.75, 0), 10 - push * 0.75, 10.75 + push * 0.25},
      {"b against the wall: a takes the whole push", 1, 1, carAt(5, 10.7, 0), carAt(5, 11.45, 0), 10.7 - push, 11.45},
  };
  const auto m = wallAbove();
  for (const auto& c : cases) {
    sim::CarState a = c.a, b = c.b;
    auto got = sim::Resolve(testCar(c.massA, 0), a, testCar(c.massB, 0), b, m);
    ASSERT_TRUE(got) << c.name;
    EXPECT_NEAR(a.Y, c.wantAY, 1e-12) << c.name;
    EXPECT_NEAR(b.Y, c.wantBY, 1e-12) << c.name;
    EXPECT_EQ(a.X, 5) << c.name;
  }
}

TEST(Resolve, BothWedgedStillExchangeMomentum) {
  // Walls below y = 10 and from y = 11.75: two cars 1 wide stacked in the gap overlap by 0.25
  // and neither can give way; b comes down on a at 3 blocks/s.
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 0, 0, 80, 40, mapdata::Wall);
  simtest::fill(m, 0, 47, 80, 80, mapdata::Wall);
  sim::CarState a = carAt(5, 10.5, 0), b = carAt(5, 11.25, 0, 0, -3);
  const auto p = testCar(1, 0.5);
  // Each car lies exactly against a wall, a at 10 and b at 11.75, and that must count as free for
  // the test to start from valid places.
  ASSERT_FALSE(sim::Collides(p, a.X, a.Y, a.H, 0, m));
  ASSERT_FALSE(sim::Collides(p, b.X, b.Y, b.H, 0, m));
  auto got = sim::Resolve(p, a, p, b, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(a.Y, 10.5);
  EXPECT_EQ(b.Y, 11.25);
  EXPECT_NEAR(a.VY, -2.25, 1e-12);  // j = 1.5 · 3 / 2
  EXPECT_NEAR(b.VY, -0.75, 1e-12);
}

TEST(Resolve, Momentum) {
  struct Case {
    const char* name;
    double massA, massB, bounceA, bounceB;
    sim::CarState a, b;
    double lostA, lostB;  // durability each loses
  };
  const Case cases[] = {
      // Closing at 10 with e = 0.2 (the smaller bounce): j = 1.2·10·(1·1/2) = 6, and each car
      // loses 2 per block/s of the change above 3.
      {"head-on, equal", 1, 1, 0.2, 0.9, carAt(10, 10, 0, 5, 0), carAt(11.8, 10, pi, -5, 0), 6, 6},
      // j = 1.5·9 / (1 + 1/2) = 9: a's change 9, b's 4.5.
      {"heavy b", 1, 2, 0.5, 0.5, carAt(10, 10, 0, 9, 0), carAt(11.8, 10, 0, 0, 0), 12, 3},
      {"sideswipe", 2, 1, 0.3, 0.3, carAt(10, 10, 0, 1, 1), carAt(10.2, 10.9, 0, -1, -2), -1, -1},
  };
  const auto m = simtest::openMap(20, 20);
  for (const auto& c : cases) {
    const auto pa = testCar(c.massA, c.bounceA), pb = testCar(c.massB, c.bounceB);
    sim::CarState a = c.a, b = c.b;
    const double px = c.massA * a.VX + c.massB * b.VX, py = c.massA * a.VY + c.massB * b.VY;
    auto got = sim::Resolve(pa, a, pb, b, m);
    ASSERT_TRUE(got) << c.name;
    EXPECT_NEAR(c.massA * a.VX + c.massB * b.VX, px, 1e-12) << c.name;
    EXPECT_NEAR(c.massA * a.VY + c.massB * b.VY, py, 1e-12) << c.name;
    EXPECT_FALSE(sim::Overlap(pa, a, pb, b)) << c.name;
    // Now parting along the normal.
    EXPECT_GE((b.VX - a.VX) * got->NX + (b.VY - a.VY) * got->NY, 0) << c.name;
    // A negative loss in the table means no figure is given; the comparison with durability below
    // still runs.
    if (c.lostA >= 0) {
      EXPECT_NEAR(got->LostA, c.lostA, 1e-9) << c.name;
      EXPECT_NEAR(got->LostB, c.lostB, 1e-9) << c.name;
    }
    // The cars start with durability 100, so the reported loss has to equal what was taken from
    // the state.
    EXPECT_NEAR(got->LostA, 100 - a.Durability, 1e-12) << c.name;
    EXPECT_NEAR(got->LostB, 100 - b.Durability, 1e-12) << c.name;
  }
}

TEST(Resolve, NoContact) {
  const auto p = testCar(1, 0.5);
  const auto m = simtest::openMap(20, 20);
  struct Case {
    const char* name;
    sim::CarState a, b;
  };
  // The first pair is 0.5 apart and overlaps seen from above; only the levels 0 and 1 keep it from
  // being a contact.
  const Case cases[] = {
      {"other level", carAt(10, 10, 0, 1, 0, 0), carAt(10.5, 10, 0, -1, 0, 1)},
      {"apart", carAt(10, 10, 0, 1, 0), carAt(13, 10, 0, -1, 0)},
  };
  for (const auto& c : cases) {
    sim::CarState a = c.a, b = c.b;
    EXPECT_FALSE(sim::Resolve(p, a, p, b, m)) << c.name;
    EXPECT_EQ(a.X, c.a.X) << c.name;
    EXPECT_EQ(a.VX, c.a.VX) << c.name;
  }
}

TEST(Resolve, PartingCarsAreSeparatedOnly) {
  const auto p = testCar(1, 0.5);
  const auto m = simtest::openMap(20, 20);
  // The cars overlap by 0.5 but already part at 3 blocks/s, so their positions change while
  // velocities and durability stay exactly as they were.
  sim::CarState a = carAt(10, 10, 0, -1, 0), b = carAt(11.5, 10, 0, 2, 0);
  auto got = sim::Resolve(p, a, p, b, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LostA, 0);
  EXPECT_EQ(got->LostB, 0);
  EXPECT_EQ(got->NX, 1);
  EXPECT_EQ(a.VX, -1);
  EXPECT_EQ(b.VX, 2);
  EXPECT_FALSE(sim::Overlap(p, a, p, b));
}

TEST(SideOf, Cases) {
  struct Case {
    double h, dx, dy;
    int want;
  };
  // The direction is judged in the car's own frame, by the larger of its forward and sideways
  // parts. An even split, such as (1, 1) or (-1, 1) at heading 0, goes to the front or rear, and a
  // zero direction to the front. At pi / 2 forward is +y, which makes +x the right.
  const Case cases[] = {
      {0, 1, 1, sim::SideFront},      {0, -1, 1, sim::SideRear},   {0, 0.5, 1, sim::SideLeft},
      {0, 0.5, -1, sim::SideRight},   {0, 0, 0, sim::SideFront},   {pi / 2, 0, 1, sim::SideFront},
      {pi / 2, 1, 0, sim::SideRight}, {pi, 1, 0.2, sim::SideRear}, {pi / 2, -1, -0.5, sim::SideLeft},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::SideOf(c.h, c.dx, c.dy), c.want) << c.h << " " << c.dx << " " << c.dy;
  }
}

}  // namespace

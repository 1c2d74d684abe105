// The collision tests read the map's solid bit planes; here they are checked against the same
// geometry asked cell by cell through SolidAt, on the generated city (bridges, ramps, decks and
// rails included) and around and far off its edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/rand.h"
#include "city.h"
#include "sim/car.h"
#include "sim/person.h"
#include "sim/support/bodies.h"
#include "sim/surface.h"

namespace {

// The car test as written over single cells.
bool cellByCellCollides(const sim::CarParams& p, double x, double y, double h, double level, const mapdata::Map& m) {
  if (!sim::nearGrid(m, x, y)) return true;
  const double c = std::cos(h), sn = std::sin(h);
  const double ac = std::fabs(c), as = std::fabs(sn);
  const double halfL = p.Length / 2, halfW = p.Width / 2;
  const double ex = as * halfW + ac * halfL, ey = ac * halfW + as * halfL;
  const double sub = static_cast<double>(m.Sub);
  const double hs = 0.5 / sub;
  const double projected = (as + ac) * hs;
  const std::int64_t sy1 = sim::fineIndex(m, y + ey);
  const std::int64_t sx0 = sim::fineIndex(m, x - ex), sx1 = sim::fineIndex(m, x + ex);
  for (std::int64_t sy = sim::fineIndex(m, y - ey); sy <= sy1; ++sy) {
    for (std::int64_t sx = sx0; sx <= sx1; ++sx) {
      if (!m.SolidAt(sx, sy, level)) continue;
      const double dx = (static_cast<double>(sx) + 0.5) / sub - x;
      const double dy = (static_cast<double>(sy) + 0.5) / sub - y;
      if (std::fabs(dx) >= hs + ex || std::fabs(dy) >= hs + ey) continue;
      if (std::fabs(dx * c + dy * sn) >= projected + halfL || std::fabs(-dx * sn + dy * c) >= projected + halfW)
        continue;
      return true;
    }
  }
  return false;
}

// The circle test as written over single cells.
bool cellByCellCircle(double r, double x, double y, double level, const mapdata::Map& m) {
  if (!sim::nearGrid(m, x, y)) return r > 0;
  const double sub = static_cast<double>(m.Sub);
  const std::int64_t sy1 = sim::fineIndex(m, y + r);
  const std::int64_t sx0 = sim::fineIndex(m, x - r), sx1 = sim::fineIndex(m, x + r);
  for (std::int64_t sy = sim::fineIndex(m, y - r); sy <= sy1; ++sy) {
    const double cy = sim::clampTo(y, static_cast<double>(sy) / sub, static_cast<double>(sy + 1) / sub) - y;
    for (std::int64_t sx = sx0; sx <= sx1; ++sx) {
      if (!m.SolidAt(sx, sy, level)) continue;
      const double cx = sim::clampTo(x, static_cast<double>(sx) / sub, static_cast<double>(sx + 1) / sub) - x;
      if (cx * cx + cy * cy < r * r) return true;
    }
  }
  return false;
}

struct pose {
  double x, y, level;
};

// Points over the whole city and a margin round it, half of them on cells with something
// above, at the levels that matter (both sides of 0.5, exactly 0.5, NaN).
std::vector<pose> poses(const mapdata::Map& m, base::Pcg& rng, int n) {
  std::vector<std::int64_t> upper;
  for (std::size_t i = 0; i < m.Upper.size(); ++i)
    if (m.Upper[i] != mapdata::UpperNone) upper.push_back(static_cast<std::int64_t>(i));
  const double levels[] = {0, 1, 0.5, 0.51, 0.49, std::nan("")};
  const double w = static_cast<double>(m.Width), hgt = static_cast<double>(m.Height);
  const double sub = static_cast<double>(m.Sub);
  std::vector<pose> out;
  for (int i = 0; i < n; ++i) {
    const double level = levels[rng.below(std::size(levels))];
    if (i % 2 == 0 && !upper.empty()) {
      const std::int64_t at = upper[rng.below(upper.size())];
      out.push_back({static_cast<double>(at % m.FineWidth) / sub + rng.uniform() - 0.5,
                     static_cast<double>(at / m.FineWidth) / sub + rng.uniform() - 0.5, level});
    } else {
      out.push_back({-8 + (w + 16) * rng.uniform(), -8 + (hgt + 16) * rng.uniform(), level});
    }
  }
  return out;
}

const mapdata::Map& city() {
  static const mapdata::Map m = mapgen::Generate({}).Map;
  return m;
}

TEST(SolidPlanes, CarTestAgreesCellByCell) {
  const mapdata::Map& m = city();
  ASSERT_TRUE(m.HasUpper());
  base::Pcg rng(3, 5);
  int hits = 0, clear = 0;
  for (const pose& at : poses(m, rng, 40000)) {
    sim::CarParams p = simtest::testCar();
    // Mostly car sizes, now and then a body many cells wide, up to the largest allowed.
    const double scale = rng.below(50) == 0 ? sim::MaxBodyBlocks : 6;
    p.Length = scale * rng.uniform();
    p.Width = scale * rng.uniform();
    const double h = (rng.uniform() * 2 - 1) * std::numbers::pi * 2;
    const bool want = cellByCellCollides(p, at.x, at.y, h, at.level, m);
    ASSERT_EQ(sim::Collides(p, at.x, at.y, h, at.level, m), want)
        << at.x << "," << at.y << " level " << at.level << " heading " << h << " size " << p.Length << "x" << p.Width;
    (want ? hits : clear)++;
  }
  EXPECT_GT(hits, 4000);
  EXPECT_GT(clear, 4000);
}

TEST(SolidPlanes, CircleTestAgreesCellByCell) {
  const mapdata::Map& m = city();
  base::Pcg rng(9, 2);
  int hits = 0, clear = 0;
  for (const pose& at : poses(m, rng, 40000)) {
    const double r = rng.below(50) == 0 ? sim::MaxBodyBlocks * rng.uniform() : 3 * rng.uniform() - 0.2;
    const bool want = cellByCellCircle(r, at.x, at.y, at.level, m);
    ASSERT_EQ(sim::CircleCollides(r, at.x, at.y, at.level, m), want)
        << at.x << "," << at.y << " level " << at.level << " radius " << r;
    (want ? hits : clear)++;
  }
  EXPECT_GT(hits, 4000);
  EXPECT_GT(clear, 4000);
}

// Far off the grid, at infinities and NaN both tests keep their answers.
TEST(SolidPlanes, FarAndNonFinitePositions) {
  const mapdata::Map& m = city();
  const sim::CarParams p = simtest::testCar();
  const double inf = std::numeric_limits<double>::infinity();
  const double xs[] = {-1e12, -3e11, 1e11, 5e11, inf, -inf, std::nan(""), 1e300};
  for (double x : xs)
    for (double y : {10.0, x}) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_EQ(sim::Collides(p, x, y, 0.3, 0, m), cellByCellCollides(p, x, y, 0.3, 0, m));
      EXPECT_EQ(sim::CircleCollides(0.4, x, y, 1, m), cellByCellCircle(0.4, x, y, 1, m));
    }
}

}  // namespace

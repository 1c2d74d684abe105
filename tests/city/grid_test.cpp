#include "city/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/rand.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PointGrid, CellSizeAndKeys) {
  std::vector<city::Point> pts{{0, 0}};
  for (double c : {0.25, 0.0, -3.0, std::nan("")}) EXPECT_EQ(city::newPointGrid(pts, c).cell, 1.0) << c;
  auto g = city::newPointGrid(pts, 4);
  EXPECT_EQ(g.cell, 4.0);
  EXPECT_EQ(g.key(8, 0), std::make_pair(std::int64_t{2}, std::int64_t{0}));  // on a border: the upper cell
  auto g1 = city::newPointGrid(pts, 1);
  EXPECT_EQ(g1.key(-0.5, 0.5), std::make_pair(std::int64_t{-1}, std::int64_t{0}));
}

TEST(PointGrid, Nearest) {
  std::vector<city::Point> pts{{10, 0}, {3, 4}, {100, 100}};
  auto g = city::newPointGrid(pts, 5);
  struct Case {
    double x, y, limit, want;
  };
  const Case cases[] = {
      {0, 0, 5, 5},       // exactly at the limit counts
      {0, 0, 4.99, inf},  // nothing within
      {0, 0, 20, 5},      // the nearer of two
      {100, 100, 0, 0},   // on the point itself
      {0, 0, -1, inf},    // a negative radius visits nothing
      {0, 0, std::nan(""), inf},
      {0, 0, inf, 5},  // an infinite radius must end, and still finds the point
      {std::nan(""), 0, 10, inf},
      {inf, 0, 10, inf},
  };
  for (const auto& c : cases) EXPECT_EQ(g.nearest(c.x, c.y, c.limit), c.want) << c.x << "," << c.y << " r=" << c.limit;
  std::vector<city::Point> none;
  EXPECT_EQ(city::newPointGrid(none, 5).nearest(0, 0, 100), inf);
}

// nearest skips cells and points that cannot hold a nearer point: it must still give what
// measuring every point gives, near cell borders, in crowds and around far cells alike.
TEST(PointGrid, NearestMatchesMeasuringEveryPoint) {
  base::Pcg rng(7, 11);
  std::vector<city::Point> pts;
  for (int i = 0; i < 400; ++i) pts.push_back({rng.uniform() * 1000 - 500, rng.uniform() * 1000 - 500});
  for (int i = 0; i < 20; ++i) pts.push_back({200.0 * (i % 5), 200.0 * (i / 5 % 4)});  // on cell corners
  pts.push_back({1e300, 0});
  for (double cell : {1.0, 37.5, 200.0, 5000.0}) {
    const auto g = city::newPointGrid(pts, cell);
    for (int q = 0; q < 2000; ++q) {
      const double x = q % 4 == 0 ? 200.0 * static_cast<double>(q % 7) : rng.uniform() * 1200 - 600;
      const double y = rng.uniform() * 1200 - 600, limit = q % 3 == 0 ? 300.0 : rng.uniform() * 80;
      double want = inf;
      for (const auto& p : pts)
        if (double e = std::hypot(p.X - x, p.Y - y); e <= limit && e < want) want = e;
      ASSERT_EQ(g.nearest(x, y, limit), want) << "cell " << cell << " at " << x << "," << y << " r=" << limit;
      // The threshold questions answer what the nearest distance answers.
      for (double s : {limit, limit * 0.5, want, inf, -1.0, std::nan(""), limit * 2}) {
        ASSERT_EQ(g.farther(x, y, limit, s), want > s) << "cell " << cell << " at " << x << "," << y << " s=" << s;
        ASSERT_EQ(g.closer(x, y, limit, s), want < s) << "cell " << cell << " at " << x << "," << y << " s=" << s;
      }
      ASSERT_EQ(g.anyWithin(x, y, limit), want <= limit);
    }
  }
}

TEST(PointGrid, EachOrderAndStop) {
  // Two points at one place, one in a farther cell outside the square but inside its cell.
  std::vector<city::Point> pts{{1, 1}, {-1, 1}, {1, 1}, {3.9, 3.9}};
  auto g = city::newPointGrid(pts, 4);
  std::vector<int> seen;
  g.each(0, 0, 1, [&](int i) {
    seen.push_back(i);
    return false;
  });
  // Cells by ascending cx then cy: (-1, 0) first, then (0, 0) with its points in list order.
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 2, 3}));

  int calls = 0;
  g.each(0, 0, 1, [&](int) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 1);

  // The walk over occupied cells (huge radius) keeps the same order.
  std::vector<int> wide;
  g.each(0, 0, 1e18, [&](int i) {
    wide.push_back(i);
    return false;
  });
  EXPECT_EQ(wide, (std::vector<int>{1, 0, 2, 3}));
}

}  // namespace

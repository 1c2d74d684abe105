#include "city/grid.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace city {
namespace {

// floor(v) as a cell index; NaN and values beyond the range end at the range's ends.
std::int64_t cellIndex(double v) {
  constexpr double lim = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return std::numeric_limits<std::int64_t>::min();
  double f = std::floor(v);
  if (f >= lim) return std::numeric_limits<std::int64_t>::max();
  if (f < -lim) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace

pointGrid newPointGrid(std::span<const Point> pts, double cell) {
  pointGrid g;
  g.cell = cell >= 1 ? cell : 1;  // also catches NaN
  g.pts = pts;
  for (std::size_t i = 0; i < pts.size(); ++i) g.cells[g.key(pts[i].X, pts[i].Y)].push_back(static_cast<int>(i));
  return g;
}

std::pair<std::int64_t, std::int64_t> pointGrid::key(double x, double y) const {
  return {cellIndex(x / cell), cellIndex(y / cell)};
}

void pointGrid::walk(
    double x, double y, double r,
    const std::function<bool(std::pair<std::int64_t, std::int64_t>, const std::vector<int>&)>& visit) const {
  if (!(r >= 0)) return;  // negative or NaN: no cell
  double x0 = (x - r) / cell, x1 = (x + r) / cell, y0 = (y - r) / cell, y1 = (y + r) / cell;
  if (std::isnan(x0) || std::isnan(x1) || std::isnan(y0) || std::isnan(y1)) return;
  std::int64_t cx0 = cellIndex(x0), cx1 = cellIndex(x1), cy0 = cellIndex(y0), cy1 = cellIndex(y1);
  if (cx0 > cx1 || cy0 > cy1) return;
  // Walking the square costs one look-up per cell; when that exceeds the occupied cells,
  // walking the occupied cells in key order visits the same points in the same order.
  double span = (static_cast<double>(cx1) - static_cast<double>(cx0) + 1) *
                (static_cast<double>(cy1) - static_cast<double>(cy0) + 1);
  if (span > static_cast<double>(cells.size())) {
    for (const auto& [k, list] : cells) {
      if (k.first < cx0 || k.first > cx1 || k.second < cy0 || k.second > cy1) continue;
      if (visit(k, list)) return;
    }
    return;
  }
  for (std::int64_t cx = cx0;; ++cx) {
    for (std::int64_t cy = cy0;; ++cy) {
      if (auto it = cells.find({cx, cy}); it != cells.end() && visit(it->first, it->second)) return;
      if (cy == cy1) break;
    }
    if (cx == cx1) break;
  }
}

double pointGrid::nearest(double x, double y, double limit) const {
  double best = std::numeric_limits<double>::infinity();
  // Squared distances only sort out the points that cannot beat the best: a point is measured
  // (hypot) when its square is not clearly above the best's, so the answer is the same as
  // measuring every point. Below the floor squares lose their precision: measure those too.
  constexpr double floorSq = 1e-280, slack = 1 + 1e-9;
  double beatSq = std::numeric_limits<double>::infinity();
  auto offer = [&](const std::vector<int>& list) {
    for (int i : list) {
      const double dx = pts[i].X - x, dy = pts[i].Y - y;
      if (!(dx * dx + dy * dy <= beatSq)) continue;  // also drops NaN, which is never nearest
      const double e = std::hypot(dx, dy);
      if (e <= limit && e < best) {
        best = e;
        beatSq = std::max(best * best * slack, floorSq);
      }
    }
  };
  // Distance from (x, y) to a cell, a little short of it (points sit in their cells up to
  // rounding); cells at the ends of the index range hold everything beyond and are never far.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  auto far = [&](std::pair<std::int64_t, std::int64_t> k) {
    if (k.first == lo || k.first == hi || k.second == lo || k.second == hi) return false;
    const double margin = cell * 1e-6 + (std::fabs(x) + std::fabs(y)) * 1e-12;
    auto gap = [&](std::int64_t c, double v) {
      const double a = static_cast<double>(c) * cell, b = a + cell;
      return std::max({a - v, v - b, 0.0});
    };
    const double gx = std::max(gap(k.first, x) - margin, 0.0), gy = std::max(gap(k.second, y) - margin, 0.0);
    return gx * gx + gy * gy > beatSq;
  };
  const auto home = key(x, y);
  if (auto it = cells.find(home); it != cells.end()) offer(it->second);
  const auto rest = [&](std::pair<std::int64_t, std::int64_t> k, const std::vector<int>& list) {
    if (k != home && !far(k)) offer(list);
    return false;
  };
  walk(x, y, limit, std::cref(rest));  // by reference: no copy on the heap
  return best;
}

}  // namespace city

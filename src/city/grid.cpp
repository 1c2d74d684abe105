#include "city/grid.h"

#include <cmath>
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

void pointGrid::each(double x, double y, double r, const std::function<bool(int)>& fn) const {
  if (!(r >= 0)) return;  // negative or NaN: no cell
  double x0 = (x - r) / cell, x1 = (x + r) / cell, y0 = (y - r) / cell, y1 = (y + r) / cell;
  if (std::isnan(x0) || std::isnan(x1) || std::isnan(y0) || std::isnan(y1)) return;
  std::int64_t cx0 = cellIndex(x0), cx1 = cellIndex(x1), cy0 = cellIndex(y0), cy1 = cellIndex(y1);
  if (cx0 > cx1 || cy0 > cy1) return;
  auto visit = [&](const std::vector<int>& list) {
    for (int i : list) {
      if (fn(i)) return true;
    }
    return false;
  };
  // Walking the square costs one look-up per cell; when that exceeds the occupied cells,
  // walking the occupied cells in key order visits the same points in the same order.
  double span = (static_cast<double>(cx1) - static_cast<double>(cx0) + 1) *
                (static_cast<double>(cy1) - static_cast<double>(cy0) + 1);
  if (span > static_cast<double>(cells.size())) {
    for (const auto& [k, list] : cells) {
      if (k.first < cx0 || k.first > cx1 || k.second < cy0 || k.second > cy1) continue;
      if (visit(list)) return;
    }
    return;
  }
  for (std::int64_t cx = cx0;; ++cx) {
    for (std::int64_t cy = cy0;; ++cy) {
      if (auto it = cells.find({cx, cy}); it != cells.end() && visit(it->second)) return;
      if (cy == cy1) break;
    }
    if (cx == cx1) break;
  }
}

double pointGrid::nearest(double x, double y, double limit) const {
  double d = std::numeric_limits<double>::infinity();
  each(x, y, limit, [&](int i) {
    double e = std::hypot(pts[i].X - x, pts[i].Y - y);
    if (e <= limit && e < d) d = e;
    return false;
  });
  return d;
}

}  // namespace city

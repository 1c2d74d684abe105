#include "city/grid.h"

#include <algorithm>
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

constexpr double inf = std::numeric_limits<double>::infinity();
// Cell indices of the table's box stay this small, so ring arithmetic never overflows.
constexpr std::int64_t boxLimit = std::int64_t{1} << 40;
// Squared distances only sort out the points that cannot beat the best: a point is measured
// (hypot) when its square is not clearly above the best's, so the answer is the same as
// measuring every point. Below the floor squares lose their precision: measure those too.
constexpr double floorSq = 1e-280, slack = 1 + 1e-9;

// The nearest-point bookkeeping shared by both searches.
struct best_ {
  double x, y, limit;
  std::span<const Point> pts;
  double best = inf, beatSq = inf;
  int at = -1;
  void offer(const int* b, const int* e) {
    for (; b != e; ++b) {
      const Point& p = pts[static_cast<std::size_t>(*b)];
      const double dx = p.X - x, dy = p.Y - y;
      if (!(dx * dx + dy * dy <= beatSq)) continue;  // also drops NaN, which is never nearest
      const double d = std::hypot(dx, dy);
      if (d <= limit && d < best) {
        best = d;
        at = *b;
        beatSq = std::max(best * best * slack, floorSq);
      }
    }
  }
};

}  // namespace

pointGrid newPointGrid(std::span<const Point> pts, double cell) {
  pointGrid g;
  g.build(pts, cell);
  return g;
}

void pointGrid::build(std::span<const Point> list, double c) {
  cell = c >= 1 ? c : 1;  // also catches NaN
  pts = list;
  order_.clear();
  cells_.clear();
  dense_ = false;
  if (pts.empty()) return;
  scratch_.clear();
  std::int64_t ax = std::numeric_limits<std::int64_t>::max(), ay = ax, bx = std::numeric_limits<std::int64_t>::min(),
               by = bx;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const auto k = key(pts[i].X, pts[i].Y);
    scratch_.push_back({k, static_cast<int>(i)});
    ax = std::min(ax, k.first), bx = std::max(bx, k.first);
    ay = std::min(ay, k.second), by = std::max(by, k.second);
  }
  order_.resize(pts.size());
  const double n = static_cast<double>(pts.size());
  const bool small = ax > -boxLimit && bx < boxLimit && ay > -boxLimit && by < boxLimit &&
                     (static_cast<double>(bx - ax) + 1) * (static_cast<double>(by - ay) + 1) <= std::max(4096.0, 8 * n);
  if (small) {
    // Counting sort over the box: stable, so a cell keeps its points in list order.
    dense_ = true;
    x0_ = ax, y0_ = ay, w_ = bx - ax + 1, h_ = by - ay + 1;
    table_.assign(static_cast<std::size_t>(w_ * h_), 0);
    for (const auto& [k, i] : scratch_) ++table_[static_cast<std::size_t>((k.first - x0_) * h_ + k.second - y0_)];
    int at = 0;
    for (std::size_t lin = 0; lin < table_.size(); ++lin) {
      const int count = table_[lin];
      if (count == 0) {
        table_[lin] = -1;
        continue;
      }
      const auto l = static_cast<std::int64_t>(lin);
      cells_.push_back({x0_ + l / h_, y0_ + l % h_, at, at});  // end grows as points are placed
      table_[lin] = static_cast<int>(cells_.size() - 1);
      at += count;
    }
    for (const auto& [k, i] : scratch_) {
      span_& s = cells_[static_cast<std::size_t>(table_[static_cast<std::size_t>((k.first - x0_) * h_ + k.second - y0_)])];
      order_[static_cast<std::size_t>(s.end++)] = i;
    }
    return;
  }
  std::sort(scratch_.begin(), scratch_.end());
  for (std::size_t j = 0; j < scratch_.size(); ++j) {
    const auto& [k, i] = scratch_[j];
    if (cells_.empty() || cells_.back().cx != k.first || cells_.back().cy != k.second)
      cells_.push_back({k.first, k.second, static_cast<int>(j), static_cast<int>(j)});
    order_[j] = i;
    ++cells_.back().end;
  }
}

std::pair<std::int64_t, std::int64_t> pointGrid::key(double x, double y) const {
  return {cellIndex(x / cell), cellIndex(y / cell)};
}

const pointGrid::span_* pointGrid::find(std::int64_t cx, std::int64_t cy) const {
  if (dense_) {
    if (cx < x0_ || cx >= x0_ + w_ || cy < y0_ || cy >= y0_ + h_) return nullptr;
    const int c = table_[static_cast<std::size_t>((cx - x0_) * h_ + cy - y0_)];
    return c < 0 ? nullptr : &cells_[static_cast<std::size_t>(c)];
  }
  auto it = std::lower_bound(cells_.begin(), cells_.end(), std::make_pair(cx, cy),
                             [](const span_& s, const std::pair<std::int64_t, std::int64_t>& k) {
                               return std::make_pair(s.cx, s.cy) < k;
                             });
  return it != cells_.end() && it->cx == cx && it->cy == cy ? &*it : nullptr;
}

double pointGrid::nearest(double x, double y, double limit) const { return nearestPoint(x, y, limit).second; }

std::pair<int, double> pointGrid::nearestPoint(double x, double y, double limit) const {
  if (!(limit >= 0) || cells_.empty()) return {-1, inf};  // negative or NaN: nothing is that near
  if (ringable(x, y)) return nearestRings(x, y, limit);
  return nearestWalk(x, y, limit);
}

bool pointGrid::ringable(double x, double y) const {
  const double lim = static_cast<double>(boxLimit) * cell;
  return dense_ && std::fabs(x) < lim && std::fabs(y) < lim;
}

// Every point of ring k lies at least (k − 1) cells away, so the search ends at the first ring
// beyond the best (or the limit).
std::pair<int, double> pointGrid::nearestRings(double x, double y, double limit) const {
  best_ b{x, y, limit, pts};
  const double limitSq = limit * limit * slack;
  rings(
      x, y, [&](double gap) { return gap > 0 && gap * gap > std::min(b.beatSq, limitSq); },
      [&](const int* first, const int* last) {
        b.offer(first, last);
        return false;
      });
  return {b.at, b.best};
}

namespace {

// hypot(dx, dy) <= r (< r when strict), measuring only where the squares are too close to tell.
bool within(double dx, double dy, double r, bool strict) {
  const double q = dx * dx + dy * dy, rr = r * r;
  if (std::isnan(q)) return false;  // as nearest, which never takes such a point
  if (rr > 1e-280 && std::isfinite(rr)) {
    if (q < rr * (1 - 1e-9)) return true;
    if (q > rr * (1 + 1e-9)) return false;
  }
  const double d = std::hypot(dx, dy);
  return strict ? d < r : d <= r;
}

}  // namespace

bool pointGrid::anyWithin(double x, double y, double r, bool strict) const {
  return firstNear(x, y, r, [&](int i) {
    const Point& p = pts[static_cast<std::size_t>(i)];
    return within(p.X - x, p.Y - y, r, strict);
  });
}

bool pointGrid::closer(double x, double y, double limit, double s) const {
  // Some point within limit lies nearer than s: within limit when s is beyond it, else
  // strictly within s. A negative or NaN limit finds nothing, as nearest does.
  if (!(limit >= 0)) return false;
  return s > limit ? anyWithin(x, y, limit) : anyWithin(x, y, s, true);
}

bool pointGrid::farther(double x, double y, double limit, double s) const {
  // The nearest within limit exceeds s when no point lies within both, except that finding
  // nothing (+infinity) exceeds no infinite s and no NaN. std::min keeps a NaN limit, which
  // finds nothing, as nearest does.
  return s < inf && !anyWithin(x, y, std::min(limit, s));
}

// Far or odd queries: the cell under the point first, then the square of the limit, skipping
// cells that cannot hold a nearer point.
std::pair<int, double> pointGrid::nearestWalk(double x, double y, double limit) const {
  best_ b{x, y, limit, pts};
  // Distance from (x, y) to a cell, a little short of it (points sit in their cells up to
  // rounding); cells at the ends of the index range hold everything beyond and are never far.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  auto far = [&](std::int64_t cx, std::int64_t cy) {
    if (cx == lo || cx == hi || cy == lo || cy == hi) return false;
    const double margin = cell * 1e-6 + (std::fabs(x) + std::fabs(y)) * 1e-12;
    auto gap = [&](std::int64_t c, double v) {
      const double a = static_cast<double>(c) * cell, e = a + cell;
      return std::max({a - v, v - e, 0.0});
    };
    const double gx = std::max(gap(cx, x) - margin, 0.0), gy = std::max(gap(cy, y) - margin, 0.0);
    return gx * gx + gy * gy > b.beatSq;
  };
  const auto home = key(x, y);
  if (const span_* s = find(home.first, home.second)) b.offer(order_.data() + s->begin, order_.data() + s->end);
  walk(x, y, limit, [&](std::int64_t cx, std::int64_t cy, const int* first, const int* last) {
    if ((cx != home.first || cy != home.second) && !far(cx, cy)) b.offer(first, last);
    return false;
  });
  return {b.at, b.best};
}

}  // namespace city

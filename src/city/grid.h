// pointGrid: a uniform grid over a fixed list of points, built once and then asked which
// points lie near a place or how far the nearest one is.
//
// Cells are keyed (floor(x / cell), floor(y / cell)); each keeps its points' indices in list
// order. A walk visits cells by ascending cx, then cy, and offers every point of a visited
// cell (no distance test). Non-finite coordinates and radii are safe: a NaN radius or a
// negative one visits nothing, and a radius wider than the occupied cells walks those cells
// instead of the empty square.
//
// The cells are flat arrays: the points' indices sorted by cell, and the sorted list of the
// occupied cells with their ranges. When the occupied cells fit a small box (the usual case:
// finite points on a map), a table over that box finds a cell without a search. A grid kept
// from call to call and rebuilt with build() reuses its storage, so it allocates nothing once
// warm.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace city {

struct Point {
  double X = 0;
  double Y = 0;
};

class pointGrid {
 public:
  double cell = 1;
  std::span<const Point> pts;  // the caller's list; indices refer to it

  // Replaces the grid by one over pts with this cell (below 1 or NaN: 1).
  void build(std::span<const Point> pts, double cell);

  std::pair<std::int64_t, std::int64_t> key(double x, double y) const;

  // fn(i) returning true stops the walk.
  template <class Fn>
  void each(double x, double y, double r, Fn&& fn) const {
    walk(x, y, r, [&](std::int64_t, std::int64_t, const int* b, const int* e) {
      for (; b != e; ++b)
        if (fn(*b)) return true;
      return false;
    });
  }

  // Distance to the nearest point within limit (inclusive), or +infinity. It looks at the
  // cells in rings around (x, y), nearest ring first, and stops once a ring cannot hold a
  // nearer point, so a dense list costs about one cell's points.
  double nearest(double x, double y, double limit) const;
  // The same search, giving the nearest point's index too (-1 with +infinity: none).
  std::pair<int, double> nearestPoint(double x, double y, double limit) const;
  // Some point lies within r (inclusive, or strictly when strict); it stops at the first one
  // found.
  bool anyWithin(double x, double y, double r, bool strict = false) const;
  // nearest (x, y, limit) < s, answered the same way.
  bool closer(double x, double y, double limit, double s) const;
  // Offers the points near (x, y), about nearest first, to accept(i) until it returns true
  // (then true); every point within r is offered unless one was accepted before.
  template <class Accept>
  bool firstNear(double x, double y, double r, Accept&& accept) const {
    if (!(r >= 0) || cells_.empty()) return false;
    bool found = false;
    auto visit = [&](const int* first, const int* last) {
      for (; first != last; ++first)
        if (accept(*first)) return found = true;
      return false;
    };
    if (ringable(x, y)) {
      const double rSq = r * r * (1 + 1e-9);
      rings(x, y, [&](double gap) { return gap > 0 && gap * gap > rSq; }, visit);
    } else {
      walk(x, y, r, [&](std::int64_t, std::int64_t, const int* first, const int* last) { return visit(first, last); });
    }
    return found;
  }
  // nearest (x, y, limit) > s, answered without finding the nearest point.
  bool farther(double x, double y, double limit, double s) const;

 private:
  struct span_ {
    std::int64_t cx, cy;
    int begin, end;  // into order_
  };
  std::vector<int> order_;     // point indices by cell, list order within a cell
  std::vector<span_> cells_;   // the occupied cells by ascending (cx, cy)
  // The table over the occupied box: cell (cx, cy) is cells_[table_[(cx - x0_) * h_ + cy - y0_]],
  // -1 when empty. Only when dense_.
  bool dense_ = false;
  std::int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  std::vector<int> table_;
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, int>> scratch_;

  const span_* find(std::int64_t cx, std::int64_t cy) const;
  // Rings of cells around the query's cell, nearest first, over the table's box: every point of
  // ring k lies at least gap = (k − 1) cells away (less a rounding margin); far(gap) true ends
  // the search, visit(begin, end) true too.
  template <class Far, class Visit>
  void rings(double x, double y, Far&& far, Visit&& visit) const;
  bool ringable(double x, double y) const;
  std::pair<int, double> nearestRings(double x, double y, double limit) const;
  std::pair<int, double> nearestWalk(double x, double y, double limit) const;

  // The cells each() visits, in its order; visit(cx, cy, begin, end) returning true stops.
  template <class Visit>
  void walk(double x, double y, double r, Visit&& visit) const;
};

// A grid over pts: the list must outlive it and not change.
pointGrid newPointGrid(std::span<const Point> pts, double cell);

template <class Visit>
void pointGrid::walk(double x, double y, double r, Visit&& visit) const {
  if (!(r >= 0) || cells_.empty()) return;  // negative or NaN: no cell
  const double fx0 = (x - r) / cell, fx1 = (x + r) / cell, fy0 = (y - r) / cell, fy1 = (y + r) / cell;
  if (fx0 != fx0 || fx1 != fx1 || fy0 != fy0 || fy1 != fy1) return;
  const auto k0 = key(x - r, y - r), k1 = key(x + r, y + r);
  std::int64_t cx0 = k0.first, cx1 = k1.first, cy0 = k0.second, cy1 = k1.second;
  if (cx0 > cx1 || cy0 > cy1) return;
  auto offer = [&](const span_& s) {
    return visit(s.cx, s.cy, order_.data() + s.begin, order_.data() + s.end);
  };
  if (dense_) {
    // Clipped to the occupied box, walked row by row through the table.
    const std::int64_t ax = std::max(cx0, x0_), bx = std::min(cx1, x0_ + w_ - 1);
    const std::int64_t ay = std::max(cy0, y0_), by = std::min(cy1, y0_ + h_ - 1);
    for (std::int64_t cx = ax; cx <= bx; ++cx) {
      const auto row = static_cast<std::size_t>((cx - x0_) * h_);
      for (std::int64_t cy = ay; cy <= by; ++cy)
        if (const int c = table_[row + static_cast<std::size_t>(cy - y0_)];
            c >= 0 && offer(cells_[static_cast<std::size_t>(c)]))
          return;
    }
    return;
  }
  // Walking the square costs one search per cell; when that exceeds the occupied cells,
  // walking the occupied cells in key order visits the same points in the same order.
  const double span = (static_cast<double>(cx1) - static_cast<double>(cx0) + 1) *
                      (static_cast<double>(cy1) - static_cast<double>(cy0) + 1);
  if (span > static_cast<double>(cells_.size())) {
    for (const span_& s : cells_) {
      if (s.cx < cx0 || s.cx > cx1 || s.cy < cy0 || s.cy > cy1) continue;
      if (offer(s)) return;
    }
    return;
  }
  for (std::int64_t cx = cx0;; ++cx) {
    for (std::int64_t cy = cy0;; ++cy) {
      if (const span_* s = find(cx, cy); s != nullptr && offer(*s)) return;
      if (cy == cy1) break;
    }
    if (cx == cx1) break;
  }
}

template <class Far, class Visit>
void pointGrid::rings(double x, double y, Far&& far, Visit&& visit) const {
  const auto [hx, hy] = key(x, y);
  const std::int64_t mx = x0_ + w_ - 1, my = y0_ + h_ - 1;
  const std::int64_t k0 = std::max({x0_ - hx, hx - mx, y0_ - hy, hy - my, std::int64_t{0}});
  const std::int64_t k1 = std::max({hx - x0_, mx - hx, hy - y0_, my - hy});
  // Points sit in their cells up to rounding.
  const double margin = cell * 1e-6 + (std::abs(x) + std::abs(y)) * 1e-12;
  auto cellAt = [&](std::int64_t cx, std::int64_t cy) {
    if (const int c = table_[static_cast<std::size_t>((cx - x0_) * h_ + cy - y0_)]; c >= 0) {
      const span_& s = cells_[static_cast<std::size_t>(c)];
      return visit(order_.data() + s.begin, order_.data() + s.end);
    }
    return false;
  };
  for (std::int64_t k = k0; k <= k1; ++k) {
    if (k >= 1 && far(static_cast<double>(k - 1) * cell - margin)) return;
    const std::int64_t ax = std::max(hx - k, x0_), bx = std::min(hx + k, mx);
    const std::int64_t ay = std::max(hy - k, y0_), by = std::min(hy + k, my);
    for (std::int64_t cx = ax; cx <= bx; ++cx) {
      if (cx == hx - k || cx == hx + k) {
        for (std::int64_t cy = ay; cy <= by; ++cy)
          if (cellAt(cx, cy)) return;
      } else {
        if (hy - k >= y0_ && cellAt(cx, hy - k)) return;
        if (hy + k <= my && cellAt(cx, hy + k)) return;
      }
    }
  }
}

}  // namespace city

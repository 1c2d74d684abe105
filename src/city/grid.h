// pointGrid: a uniform grid over a fixed list of points, built once and then asked which
// points lie near a place or how far the nearest one is.
//
// Cells are keyed (floor(x / cell), floor(y / cell)); each keeps its points' indices in list
// order. A walk visits cells by ascending cx, then cy, and offers every point of a visited
// cell (no distance test). Non-finite coordinates and radii are safe: a NaN radius or a
// negative one visits nothing, and a radius wider than the occupied cells walks those cells
// instead of the empty square.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<int>> cells;
  std::span<const Point> pts;  // the caller's list; indices refer to it

  std::pair<std::int64_t, std::int64_t> key(double x, double y) const;

  // fn(i) returning true stops the walk.
  template <class Fn>
  void each(double x, double y, double r, Fn&& fn) const {
    const auto cellFn = [&fn](std::pair<std::int64_t, std::int64_t>, const std::vector<int>& list) {
      for (int i : list)
        if (fn(i)) return true;
      return false;
    };
    walk(x, y, r, std::cref(cellFn));  // by reference: no copy on the heap
  }

  // Distance to the nearest point within limit (inclusive), or +infinity. It looks at the
  // cell under (x, y) first and then only at cells that can hold a nearer point, so a dense
  // list costs about one cell's points.
  double nearest(double x, double y, double limit) const;

 private:
  // The cells each() visits, in its order; visit(key, list) returning true stops the walk.
  void walk(double x, double y, double r,
            const std::function<bool(std::pair<std::int64_t, std::int64_t>, const std::vector<int>&)>& visit) const;
};

// The grid keeps a view of pts: the list must outlive it and not change.
pointGrid newPointGrid(std::span<const Point> pts, double cell);

}  // namespace city

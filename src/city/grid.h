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
  void each(double x, double y, double r, const std::function<bool(int)>& fn) const;

  // Distance to the nearest point within limit (inclusive), or +infinity.
  double nearest(double x, double y, double limit) const;
};

// The grid keeps a view of pts: the list must outlive it and not change.
pointGrid newPointGrid(std::span<const Point> pts, double cell);

}  // namespace city

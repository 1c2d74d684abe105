// The sidewalk searches that place walkers and people on foot.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "traffic/graph.h"

namespace traffic {

WalkSpot Graph::nearestWalkOf(const std::vector<std::int64_t>& edges, double x, double y) const {
  WalkSpot best{0, 0, std::numeric_limits<double>::infinity(), false};
  for (std::int64_t n : edges) {
    if (n < 0 || static_cast<std::size_t>(n) >= Edges.size()) continue;
    const Poly& w = Edges[static_cast<std::size_t>(n)].WalkPoly;
    for (std::size_t i = 1; i < w.Pts.size(); ++i) {
      const Pt& a = w.Pts[i - 1];
      const Pt& b = w.Pts[i];
      double bx = b.X - a.X, by = b.Y - a.Y;
      double len2 = bx * bx + by * by;
      double t = len2 > 0 ? std::clamp(((x - a.X) * bx + (y - a.Y) * by) / len2, 0.0, 1.0) : 0;
      double d = std::hypot(x - (a.X + t * bx), y - (a.Y + t * by));
      // The strict comparison keeps the first of equally near points, and a NaN distance never
      // wins.
      if (d < best.Dist) best = WalkSpot{n, w.Cum[i - 1] + std::sqrt(len2) * t, d, true};
    }
  }
  return best;
}

WalkSpot Graph::NearestWalk(double x, double y) const {
  std::vector<std::int64_t> all(Edges.size());
  std::iota(all.begin(), all.end(), std::int64_t{0});
  WalkSpot s = nearestWalkOf(all, x, y);
  // Replaces the infinite starting distance with zeros, so a Dist of 0 means a hit only when OK is
  // set.
  if (!s.OK) return {};
  return s;
}

WalkSpot Graph::NearestWalkNear(double x, double y, double r) const {
  // Candidates come from whole grid cells, so the nearest may lie beyond r. With r = 5 and a point
  // 9 away, the spot keeps its Edge, S and Dist of 9, but OK turns false.
  WalkSpot s = nearestWalkOf(EdgesNear(x, y, r), x, y);
  if (!s.OK) return {};
  s.OK = s.Dist <= r;
  return s;
}

}  // namespace traffic

// The road graph: directed edges between nodes, each with its driving lane and its sidewalk,
// the traffic-light arms of the junctions and the light cycle.
//
// Load builds it from roads.json and traffic.json in the map directory, including both
// spatial indexes; afterwards it is read-only and every zone task reads it without locks.
// Edge numbers are positions in Edges (kept edges in file order) and never change, so
// drivers and walkers hold them, and pointers to lane polylines, for the graph's lifetime.
//
// Load refuses what would index out of range: a node id outside the node list, an edge whose
// u or v is not a node. Any light times load; a cycle of length 0 (a traffic.json without
// lights, say) keeps every lit arm red.
// Queries never fail: non-finite or negative radii find nothing, and a radius wider than the
// indexed area walks only the cells that hold something.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "traffic/poly.h"

namespace traffic {

// Light colours.
inline constexpr int Green = 0;
inline constexpr int Yellow = 1;
inline constexpr int Red = 2;

struct Node {
  double X = 0;
  double Y = 0;
  bool Junction = false;
  double Radius = 0;  // reach of the junction area: farthest lane end of its edges + 0.5
};

struct Edge {
  std::int64_t U = 0, V = 0;
  std::int64_t Class = 0;
  std::int64_t Lanes = 0;  // both directions together
  double Width = 0, Sidewalk = 0, Median = 0;
  std::int64_t Level = 0;
  std::vector<Pt> Points;  // the centre line from the file, u to v
  Poly LanePoly;           // the driving line (centre of the outermost lane) with its lengths
  Poly WalkPoly;           // the sidewalk centre line with its lengths
  std::int64_t LightArm = -1;
  bool DeadEnd = false;

  const std::vector<Pt>& Lane() const { return LanePoly.Pts; }
  const std::vector<double>& cum() const { return LanePoly.Cum; }
  const std::vector<Pt>& Walk() const { return WalkPoly.Pts; }
  const std::vector<double>& walkCum() const { return WalkPoly.Cum; }
  double LaneLength() const { return LanePoly.Length(); }
  double WalkLength() const { return WalkPoly.Length(); }

  PointDir PointAt(double s) const { return LanePoly.At(s); }
  PointDir WalkAt(double s) const { return WalkPoly.At(s); }
};

struct Arm {
  double X = 0, Y = 0;    // stop-line point
  double DX = 0, DY = 0;  // direction of travel, a unit vector
  std::int64_t Phase = 0;
  bool Lights = false;
};

struct Cycle {
  double Green = 0, Yellow = 0, AllRed = 0;

  // The colour of an arm of this phase at simulated time t (seconds); the whole cycle lasts
  // twice Green + Yellow + AllRed. A cycle of length 0 answers Red; negative times follow the
  // same arithmetic.
  int Colour(std::int64_t phase, double t) const;
};

// The nearest sidewalk point of a search.
struct WalkSpot {
  std::int64_t Edge = 0;
  double S = 0;
  double Dist = 0;
  bool OK = false;  // something was found (and, for NearestWalkNear, within the radius)
};

class Graph {
 public:
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
  std::vector<std::vector<std::int64_t>> Out;
  std::vector<Arm> Arms;
  traffic::Cycle Cycle;

  // Candidate edges near the square [x−r, x+r] × [y−r, y+r], ascending, without repeats.
  std::vector<std::int64_t> EdgesNear(double x, double y, double r) const;
  // The same into out (cleared first), for callers that keep one list warm.
  void EdgesNear(double x, double y, double r, std::vector<std::int64_t>& out) const;

  // Calls fn(arm) for every lit arm whose point lies within the square, until fn returns true.
  template <class Fn>
  void LitArmsNear(double x, double y, double r, Fn&& fn) const;

  // The lit arm that controls the end of this lane, or −1.
  std::int64_t armAt(const std::vector<Pt>& lane) const;

  // The sidewalk point nearest to (x, y) over every edge; (0, 0) on a graph without edges.
  WalkSpot NearestWalk(double x, double y) const;
  // The same over EdgesNear(x, y, r); OK only when the point found is r or nearer.
  WalkSpot NearestWalkNear(double x, double y, double r) const;
  WalkSpot nearestWalkOf(const std::vector<std::int64_t>& edges, double x, double y) const;

  // Builds cells and armCells from Edges and Arms. Load calls it; a graph built or changed by
  // hand calls it once its Edges and Arms are final. The queries only read the index, so any
  // number of threads may query one graph at once; a graph never indexed finds no edge and no
  // arm (nothing is built behind a reader's back).
  void index();

  // The grids' cell keys. Coordinates are clamped so that no float-to-int cast overflows.
  static constexpr double EdgeCellBlocks = 16;
  static constexpr double ArmCellBlocks = 8;
  static std::int64_t cellOf(double v, double cell);
  static std::uint64_t key(std::int64_t cx, std::int64_t cy);

  struct CellRange {
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;  // inclusive; empty when x1 < x0
  };
  // The cells of the square clipped to the occupied bounds; empty for a bad radius.
  static CellRange rangeOf(double x, double y, double r, double cell, const CellRange& bounds);

  using CellMap = std::unordered_map<std::uint64_t, std::vector<std::int64_t>>;
  // Calls fn(list) for each occupied cell of the range, by ascending x, then y. A range with
  // more cells than the map holds walks the occupied cells instead, so any radius is cheap.
  template <class Fn>
  static void visitCells(const CellMap& map, const CellRange& c, Fn&& fn);

  CellMap cells;
  CellMap armCells;
  CellRange cellBounds, armBounds;
};

// Reads roads.json and traffic.json from the map directory and builds the graph.
base::Result<Graph> Load(const std::string& dir);

template <class Fn>
void Graph::LitArmsNear(double x, double y, double r, Fn&& fn) const {
  visitCells(armCells, rangeOf(x, y, r, ArmCellBlocks, armBounds), [&](const std::vector<std::int64_t>& list) {
    for (std::int64_t i : list) {
      const Arm& a = Arms[static_cast<std::size_t>(i)];
      if (std::abs(a.X - x) <= r && std::abs(a.Y - y) <= r && fn(a)) return true;
    }
    return false;
  });
}

template <class Fn>
void Graph::visitCells(const CellMap& map, const CellRange& c, Fn&& fn) {
  if (c.x1 < c.x0 || c.y1 < c.y0) return;
  auto w = static_cast<std::uint64_t>(c.x1 - c.x0) + 1, h = static_cast<std::uint64_t>(c.y1 - c.y0) + 1;
  if (w <= map.size() && h <= map.size() / w) {
    for (std::int64_t cx = c.x0; cx <= c.x1; ++cx)
      for (std::int64_t cy = c.y0; cy <= c.y1; ++cy)
        if (auto it = map.find(key(cx, cy)); it != map.end() && fn(it->second)) return;
    return;
  }
  std::vector<std::tuple<std::int64_t, std::int64_t, const std::vector<std::int64_t>*>> hits;
  for (const auto& [k, list] : map) {
    std::int64_t cx = static_cast<std::int32_t>(k >> 32), cy = static_cast<std::int32_t>(k & 0xffffffffu);
    if (cx >= c.x0 && cx <= c.x1 && cy >= c.y0 && cy <= c.y1) hits.emplace_back(cx, cy, &list);
  }
  std::sort(hits.begin(), hits.end());
  for (const auto& h : hits)
    if (fn(*std::get<2>(h))) return;
}

}  // namespace traffic

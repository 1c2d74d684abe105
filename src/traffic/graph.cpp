#include "traffic/graph.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "mapdata/files.h"

namespace traffic {

namespace {

using mapdata::edgeRec;
using mapdata::nodeRec;

template <class T>
base::Result<void> readJSON(const std::string& dir, const char* name, T& out) {
  auto text = base::readFile(base::joinPath(dir, name));
  if (!text) return base::fail(base::wrap(base::format("read %s", name), text.error()));
  if (auto r = base::json::decodeInto(*text, out); !r)
    return base::fail(base::wrap(base::format("parse %s", name), r.error()));
  return {};
}

// An arm controls a lane whose end is this near its stop point (blocks) ...
constexpr double armReachBlocks = 4;
// ... and which points its way: cos of the widest angle between lane end and arm, about 45°.
constexpr double armAlignCos = 0.7;
// Junction area beyond the farthest lane end, blocks: room for the turn curve to start.
constexpr double radiusMarginBlocks = 0.5;

base::Result<void> buildNodes(Graph& g, const std::vector<nodeRec>& nodes) {
  g.Nodes.assign(nodes.size(), Node{});
  auto count = static_cast<std::int64_t>(nodes.size());
  for (const nodeRec& n : nodes) {
    if (n.ID < 0 || n.ID >= count) return base::fail(base::format("roads.json: node id %d out of range", n.ID));
    g.Nodes[static_cast<std::size_t>(n.ID)] = Node{n.X, n.Y, n.Junction, 0};
  }
  return {};
}

Edge buildEdge(const Graph& g, edgeRec&& r) {
  Edge e;
  e.U = r.U, e.V = r.V, e.Class = r.Class, e.Lanes = r.Lanes;
  e.Width = r.Width, e.Sidewalk = r.Sidewalk, e.Median = r.Median, e.Level = r.Level;
  e.Points = std::move(r.Points);
  double laneOffset = e.Width / 2 - (e.Width - e.Median) / (2 * static_cast<double>(e.Lanes));
  e.LanePoly = NewPoly(Offset(e.Points, laneOffset));
  e.WalkPoly = NewPoly(Offset(e.Points, e.Width / 2 + e.Sidewalk / 2));
  e.LightArm = g.armAt(e.LanePoly.Pts);
  return e;
}

base::Result<void> buildEdges(Graph& g, std::vector<edgeRec>& edges) {
  g.Out.assign(g.Nodes.size(), {});
  auto count = static_cast<std::int64_t>(g.Nodes.size());
  for (edgeRec& r : edges) {
    if (r.Points.size() < 2 || r.Lanes <= 0) continue;
    for (std::int64_t n : {r.U, r.V})
      if (n < 0 || n >= count) return base::fail(base::format("roads.json: edge node %d out of range", n));
    auto number = static_cast<std::int64_t>(g.Edges.size());
    g.Out[static_cast<std::size_t>(r.U)].push_back(number);
    g.Edges.push_back(buildEdge(g, std::move(r)));
  }
  return {};
}

void markDeadEnds(Graph& g) {
  for (Edge& e : g.Edges) {
    const auto& next = g.Out[static_cast<std::size_t>(e.V)];
    e.DeadEnd = std::none_of(next.begin(), next.end(),
                             [&](std::int64_t n) { return g.Edges[static_cast<std::size_t>(n)].V != e.U; });
  }
}

void setRadii(Graph& g) {
  auto widen = [&](std::int64_t node, const Pt& p) {
    Node& n = g.Nodes[static_cast<std::size_t>(node)];
    n.Radius = std::max(n.Radius, radiusMarginBlocks + std::hypot(p.X - n.X, p.Y - n.Y));
  };
  for (const Edge& e : g.Edges) {
    widen(e.U, e.Lane().front());
    widen(e.V, e.Lane().back());
  }
}

void growBounds(Graph::CellRange& b, std::int64_t cx, std::int64_t cy) {
  if (b.x1 < b.x0) {
    b = {cx, cx, cy, cy};
    return;
  }
  b.x0 = std::min(b.x0, cx), b.x1 = std::max(b.x1, cx);
  b.y0 = std::min(b.y0, cy), b.y1 = std::max(b.y1, cy);
}

}  // namespace

int Cycle::Colour(std::int64_t phase, double t) const {
  double c = Green + Yellow + AllRed;
  // The remainder by 0 is NaN, which is below no time: such a cycle is red throughout.
  if (c == 0) return traffic::Red;
  double local = std::fmod(t - static_cast<double>(phase) * c, 2 * c);
  if (local < 0) local += 2 * c;
  if (local < Green) return traffic::Green;
  if (local < Green + Yellow) return traffic::Yellow;
  return traffic::Red;
}

std::int64_t Graph::cellOf(double v, double cell) {
  // ±2^30 cells is far beyond any map and keeps the cast and the key packing exact.
  constexpr double limit = 1073741824.0;
  double c = std::floor(v / cell);
  if (std::isnan(c)) return 0;
  return static_cast<std::int64_t>(std::clamp(c, -limit, limit));
}

std::uint64_t Graph::key(std::int64_t cx, std::int64_t cy) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) | static_cast<std::uint32_t>(cy);
}

Graph::CellRange Graph::rangeOf(double x, double y, double r, double cell, const CellRange& bounds) {
  if (!(r >= 0) || !std::isfinite(x) || !std::isfinite(y) || bounds.x1 < bounds.x0) return {};
  CellRange c{cellOf(x - r, cell), cellOf(x + r, cell), cellOf(y - r, cell), cellOf(y + r, cell)};
  c.x0 = std::max(c.x0, bounds.x0), c.x1 = std::min(c.x1, bounds.x1);
  c.y0 = std::max(c.y0, bounds.y0), c.y1 = std::min(c.y1, bounds.y1);
  return c;
}

std::int64_t Graph::armAt(const std::vector<Pt>& lane) const {
  if (lane.size() < 2) return -1;
  const Pt& e = lane.back();
  const Pt& p = lane[lane.size() - 2];
  double l = std::hypot(e.X - p.X, e.Y - p.Y);
  if (l == 0) return -1;
  double ux = (e.X - p.X) / l, uy = (e.Y - p.Y) / l;
  std::int64_t best = -1;
  double bestD = armReachBlocks;
  for (std::size_t i = 0; i < Arms.size(); ++i) {
    const Arm& a = Arms[i];
    if (!a.Lights || a.DX * ux + a.DY * uy < armAlignCos) continue;
    double d = std::hypot(a.X - e.X, a.Y - e.Y);
    if (d < bestD) best = static_cast<std::int64_t>(i), bestD = d;
  }
  return best;
}

void Graph::index() {
  cells.clear(), armCells.clear();
  cellBounds = {}, armBounds = {};
  for (std::size_t i = 0; i < Arms.size(); ++i) {
    if (!Arms[i].Lights) continue;
    std::int64_t cx = cellOf(Arms[i].X, ArmCellBlocks), cy = cellOf(Arms[i].Y, ArmCellBlocks);
    armCells[key(cx, cy)].push_back(static_cast<std::int64_t>(i));
    growBounds(armBounds, cx, cy);
  }
  // Samples less than 8 blocks apart put an edge into every 16-block cell its lines cross,
  // but for the corner a segment cuts between two samples.
  constexpr double sampleBlocks = 8;
  // Enough samples for a segment of half a million blocks, far beyond any map: a corrupt point
  // 1e300 blocks away must not make the index loop for ever.
  constexpr double maxSamples = 1 << 16;
  std::unordered_set<std::uint64_t> seen;
  for (std::size_t n = 0; n < Edges.size(); ++n) {
    seen.clear();
    auto add = [&](double x, double y) {
      std::int64_t cx = cellOf(x, EdgeCellBlocks), cy = cellOf(y, EdgeCellBlocks);
      if (!seen.insert(key(cx, cy)).second) return;
      cells[key(cx, cy)].push_back(static_cast<std::int64_t>(n));
      growBounds(cellBounds, cx, cy);
    };
    for (const std::vector<Pt>* line : {&Edges[n].Lane(), &Edges[n].Walk()}) {
      for (std::size_t i = 1; i < line->size(); ++i) {
        const Pt& a = (*line)[i - 1];
        const Pt& b = (*line)[i];
        double len = std::hypot(b.X - a.X, b.Y - a.Y);
        double steps = std::min(std::ceil(len / sampleBlocks) + 1, maxSamples);
        if (std::isnan(steps)) steps = 1;
        auto count = static_cast<int>(steps);
        for (int j = 0; j <= count; ++j) {
          double t = static_cast<double>(j) / count;
          add(a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t);
        }
      }
    }
  }
}

void Graph::EdgesNear(double x, double y, double r, std::vector<std::int64_t>& out) const {
  out.clear();
  // An edge crossing several cells is listed in each: the edges are marked in a bit set and
  // read back in order, which gives the sorted list without repeats for a fraction of a sort.
  // The set is all zero between calls (the words used are cleared after reading).
  thread_local std::vector<std::uint64_t> marks;
  if (marks.size() < (Edges.size() + 63) / 64) marks.resize((Edges.size() + 63) / 64, 0);
  std::size_t lo = marks.size(), hi = 0;
  visitCells(cells, rangeOf(x, y, r, EdgeCellBlocks, cellBounds), [&](const std::vector<std::int64_t>& list) {
    for (std::int64_t e : list) {
      const auto w = static_cast<std::size_t>(e) / 64;
      marks[w] |= std::uint64_t{1} << (static_cast<std::size_t>(e) % 64);
      lo = std::min(lo, w), hi = std::max(hi, w);
    }
    return false;
  });
  for (std::size_t w = lo; w <= hi && w < marks.size(); ++w) {
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
      out.push_back(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    marks[w] = 0;
  }
}

std::vector<std::int64_t> Graph::EdgesNear(double x, double y, double r) const {
  std::vector<std::int64_t> out;
  EdgesNear(x, y, r, out);
  return out;
}

base::Result<Graph> Load(const std::string& dir) {
  mapdata::roadsFile roads;
  mapdata::trafficFile lights;
  if (auto r = readJSON(dir, "roads.json", roads); !r) return base::fail(r.error());
  if (auto r = readJSON(dir, "traffic.json", lights); !r) return base::fail(r.error());
  Graph g;
  g.Cycle = Cycle{lights.Lights.Green, lights.Lights.Yellow, lights.Lights.AllRed};
  if (auto r = buildNodes(g, roads.Nodes); !r) return base::fail(r.error());
  for (const mapdata::junctionRec& j : lights.Junctions)
    for (const mapdata::armRec& a : j.Arms) g.Arms.push_back(Arm{a.X, a.Y, a.DX, a.DY, a.Phase, j.Lights});
  if (auto r = buildEdges(g, roads.Edges); !r) return base::fail(r.error());
  markDeadEnds(g);
  setRadii(g);
  g.index();
  return g;
}

}  // namespace traffic

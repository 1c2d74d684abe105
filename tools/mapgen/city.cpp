// The layout of the synthetic city. Blocks are laid on a grid of junctions `spacing` apart;
// the special roads sit at fixed grid places that exist in both sizes of the city:
//   column 0, rows 1-2   S-bend            column 3, rows 0-1  one-way street (southwards)
//   column 4, rows 0-1   curved road       row 2 (and every 8th after)  avenue with a median
//   columns 2-4 at row 2 + spacing/2       flyover (level 1) over the street of column 3
//   column 0, last row   cul-de-sac going south to a leaf node
// Every junction with four roads is lit; the rest are not.
#include "city.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/rand.h"

namespace mapgen {

namespace {

using traffic::Pt;

// Road types: lanes count both directions.
struct RoadType {
  std::int64_t Class, Lanes;
  double Width, Sidewalk, Median;
};
constexpr RoadType street{3, 2, 4, 1.5, 0};
constexpr RoadType avenue{2, 4, 8, 2, 2};
constexpr RoadType oneWay{4, 1, 3, 1.5, 0};
constexpr RoadType flyover{1, 2, 4, 1, 0};
constexpr RoadType lane{5, 2, 4, 1.5, 0};  // the cul-de-sac

enum class Shape { Straight, Curve, SBend };

struct Road {
  std::int64_t A = 0, B = 0;
  RoadType Type;
  bool OneWay = false;
  std::int64_t Level = 0;
  Shape Form = Shape::Straight;
  double Amp = 0;          // sideways reach of a curve or S-bend, blocks
  std::vector<Pt> Centre;  // node to node
  std::vector<Pt> Kept;    // junction boundary to junction boundary
};

struct Layout {
  std::int64_t Cols = 0, Rows = 0;
  double Spacing = 30;  // blocks between junctions: a city block plus its streets
  double Origin = 20;   // first junction, leaving room for the forest edge
  std::int64_t Width = 0, Height = 0;
  double RiverTop = 0, RiverBottom = 0;
  double X(std::int64_t i) const { return Origin + Spacing * static_cast<double>(i); }
  double Y(std::int64_t j) const { return Origin + Spacing * static_cast<double>(j); }
  std::int64_t Grid(std::int64_t i, std::int64_t j) const { return j * Cols + i; }
};

constexpr std::int64_t sub = 4;
constexpr std::int64_t chunkBlocks = 64;
constexpr double rampBlocks = 8;           // length of each ramp of the flyover
constexpr double railBlocks = 0.25;        // one fine cell of rail on each side of the deck
constexpr double straightEndBlocks = 0.5;  // curves leave and enter junctions straight for this long
constexpr int curveSamples = 24;
constexpr double junctionApronBlocks = 0.5;  // junction square beyond the widest sidewalk

bool isAvenueRow(std::int64_t j) { return j % 8 == 2; }

Layout layoutFor(const Options& opt) {
  Layout l;
  l.Cols = opt.Scale ? 33 : 5;
  l.Rows = opt.Scale ? 33 : 4;
  l.Width = static_cast<std::int64_t>(l.X(l.Cols - 1)) + 40;
  l.Height = static_cast<std::int64_t>(l.Y(l.Rows - 1)) + 40;
  l.RiverTop = l.Y(l.Rows - 1) + 16;
  l.RiverBottom = l.RiverTop + 10;
  return l;
}

double dist(const Pt& a, const Pt& b) { return std::hypot(a.X - b.X, a.Y - b.Y); }

// The part of a line between arc lengths from and to, without repeated points.
std::vector<Pt> cut(const std::vector<Pt>& pts, double from, double to) {
  traffic::Poly p = traffic::NewPoly(pts);
  constexpr double eps = 1e-6;
  std::vector<Pt> out;
  auto a = p.At(from);
  out.push_back({a.X, a.Y});
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (p.Cum[i] > from + eps && p.Cum[i] < to - eps) out.push_back(pts[i]);
  auto b = p.At(to);
  out.push_back({b.X, b.Y});
  return out;
}

// Straight out of the junction, the bend, straight into the next: the lane ends stay
// axis-aligned, which the light arms rely on.
std::vector<Pt> bentLine(const Pt& a, const Pt& b, double ca, double cb, Shape form, double amp) {
  double len = dist(a, b);
  double ux = (b.X - a.X) / len, uy = (b.Y - a.Y) / len;
  double px = -uy, py = ux;  // sideways
  double s0 = ca + straightEndBlocks, s1 = len - cb - straightEndBlocks;
  std::vector<Pt> out{a};
  for (int k = 0; k <= curveSamples; ++k) {
    double t = static_cast<double>(k) / curveSamples;
    double s = s0 + (s1 - s0) * t;
    double sn = std::sin(std::numbers::pi * t);
    // Both shapes start and end with no sideways slope; on a 21-block run these amplitudes
    // keep every bend radius above 3.5 blocks, so the offset lane and sidewalk lines stay clean.
    double off = form == Shape::Curve ? amp * sn * sn : amp * std::sin(2 * std::numbers::pi * t) * sn;
    out.push_back({a.X + ux * s + px * off, a.Y + uy * s + py * off});
  }
  out.push_back(b);
  return out;
}

struct Builder {
  Options opt;
  Layout L;
  base::Pcg rng;
  City city;
  std::vector<Road> roads;
  std::vector<int> degree;
  std::int64_t leaf = -1, flyWest = -1, flyEast = -1;
  std::size_t flyRoad = 0;  // the flyover's place in roads

  explicit Builder(const Options& o) : opt(o), L(layoutFor(o)), rng(o.Seed, 54) {}

  std::int64_t addNode(double x, double y) {
    auto id = static_cast<std::int64_t>(city.Nodes.size());
    city.Nodes.push_back({id, x, y, false});
    return id;
  }

  void addRoad(std::int64_t a, std::int64_t b, RoadType t, bool oneWay = false, std::int64_t level = 0,
               Shape form = Shape::Straight, double amp = 0) {
    Road r;
    r.A = a, r.B = b, r.Type = t, r.OneWay = oneWay, r.Level = level, r.Form = form, r.Amp = amp;
    roads.push_back(r);
  }

  void layRoads() {
    for (std::int64_t j = 0; j < L.Rows; ++j)
      for (std::int64_t i = 0; i < L.Cols; ++i) addNode(L.X(i), L.Y(j));
    double mid = L.Y(2) + L.Spacing / 2;
    flyWest = addNode(L.X(2), mid);
    flyEast = addNode(L.X(4), mid);
    leaf = addNode(L.X(0), L.Y(L.Rows - 1) + 10);
    for (std::int64_t j = 0; j < L.Rows; ++j)
      for (std::int64_t i = 0; i + 1 < L.Cols; ++i)
        addRoad(L.Grid(i, j), L.Grid(i + 1, j), isAvenueRow(j) ? avenue : street);
    for (std::int64_t i = 0; i < L.Cols; ++i) {
      for (std::int64_t j = 0; j + 1 < L.Rows; ++j) {
        std::int64_t a = L.Grid(i, j), b = L.Grid(i, j + 1);
        if (i == 0 && j == 1)
          addRoad(a, b, street, false, 0, Shape::SBend, 2.5);  // about 1.9 blocks each way
        else if (i == 4 && j == 0)
          addRoad(a, b, street, false, 0, Shape::Curve, -4);  // bulges east
        else if (i == 3 && j == 0)
          addRoad(a, b, oneWay, true);
        else if ((i == 2 || i == 4) && j == 2) {
          std::int64_t m = i == 2 ? flyWest : flyEast;
          addRoad(a, m, street);
          addRoad(m, b, street);
        } else
          addRoad(a, b, street);
      }
    }
    flyRoad = roads.size();
    addRoad(flyWest, flyEast, flyover, false, 1);
    addRoad(L.Grid(0, L.Rows - 1), leaf, lane);
    degree.assign(city.Nodes.size(), 0);
    for (const Road& r : roads) ++degree[static_cast<std::size_t>(r.A)], ++degree[static_cast<std::size_t>(r.B)];
    for (mapdata::nodeRec& n : city.Nodes) n.Junction = degree[static_cast<std::size_t>(n.ID)] >= 2;
  }

  bool lit(std::int64_t node) const { return degree[static_cast<std::size_t>(node)] == 4; }

  double clearance(std::int64_t node) const {
    if (!city.Nodes[static_cast<std::size_t>(node)].Junction) return 0;
    double c = 0;
    for (const Road& r : roads)
      if (r.A == node || r.B == node) c = std::max(c, r.Type.Width / 2 + r.Type.Sidewalk);
    return c + junctionApronBlocks;
  }

  void shapeRoads() {
    for (Road& r : roads) {
      const mapdata::nodeRec& a = city.Nodes[static_cast<std::size_t>(r.A)];
      const mapdata::nodeRec& b = city.Nodes[static_cast<std::size_t>(r.B)];
      double ca = clearance(r.A), cb = clearance(r.B);
      Pt pa{a.X, a.Y}, pb{b.X, b.Y};
      r.Centre = r.Form == Shape::Straight ? std::vector<Pt>{pa, pb} : bentLine(pa, pb, ca, cb, r.Form, r.Amp);
      double len = traffic::NewPoly(r.Centre).Length();
      r.Kept = cut(r.Centre, ca, len - cb);
    }
  }

  mapdata::edgeRec edgeOf(const Road& r, bool reverse) const {
    mapdata::edgeRec e;
    e.U = reverse ? r.B : r.A, e.V = reverse ? r.A : r.B;
    e.Class = r.Type.Class, e.Lanes = r.Type.Lanes;
    e.Width = r.Type.Width, e.Sidewalk = r.Type.Sidewalk, e.Median = r.Type.Median, e.Level = r.Level;
    e.Points = r.Kept;
    if (reverse) std::reverse(e.Points.begin(), e.Points.end());
    return e;
  }

  // The loader skips an edge with fewer than two points or no lanes; the city carries one of
  // each, a third of the way down the list, so kept numbers differ from file positions.
  void emitEdges() {
    std::size_t junkAt = roads.size() / 3;
    for (std::size_t k = 0; k < roads.size(); ++k) {
      if (k == junkAt) {
        mapdata::edgeRec onePoint = edgeOf(roads[k], false);
        onePoint.Points.resize(1);
        mapdata::edgeRec noLanes = edgeOf(roads[k], false);
        noLanes.Lanes = 0;
        city.Edges.push_back(onePoint);
        city.Edges.push_back(noLanes);
      }
      for (bool rev : {false, true}) {
        if (rev && roads[k].OneWay) continue;
        city.Edges.push_back(edgeOf(roads[k], rev));
      }
    }
  }

  static std::vector<Pt> laneOf(const mapdata::edgeRec& e) {
    return traffic::Offset(e.Points, e.Width / 2 - (e.Width - e.Median) / (2 * static_cast<double>(e.Lanes)));
  }

  std::vector<const mapdata::edgeRec*> keptEdges() const {
    std::vector<const mapdata::edgeRec*> kept;
    for (const mapdata::edgeRec& e : city.Edges)
      if (e.Points.size() >= 2 && e.Lanes > 0) kept.push_back(&e);
    return kept;
  }

  // One arm per approach of every junction, at the approaching lane's end; east-west
  // approaches share phase 0, north-south ones phase 1.
  void emitLights() {
    // Green 5 s, yellow 1.5 s, all-red 0.5 s: a red of 7.5 s, below the 8 s drivers wait.
    city.Lights = {5, 1.5, 0.5};
    auto kept = keptEdges();
    city.Expect.resize(kept.size());
    std::int64_t arm = 0;
    for (const mapdata::nodeRec& n : city.Nodes) {
      if (!n.Junction) continue;
      mapdata::junctionRec j;
      j.Lights = lit(n.ID);
      for (std::size_t k = 0; k < kept.size(); ++k) {
        if (kept[k]->V != n.ID) continue;
        auto lane = laneOf(*kept[k]);
        const Pt& e = lane.back();
        const Pt& p = lane[lane.size() - 2];
        double l = dist(e, p), dx = (e.X - p.X) / l, dy = (e.Y - p.Y) / l;
        j.Arms.push_back({e.X, e.Y, dx, dy, std::abs(dx) >= std::abs(dy) ? 0 : 1});
        city.Expect[k].LightArm = j.Lights ? arm : -1;
        ++arm;
      }
      city.Junctions.push_back(std::move(j));
    }
    for (std::size_t k = 0; k < kept.size(); ++k) {
      city.Expect[k].Edge = static_cast<std::int64_t>(k);
      city.Expect[k].DeadEnd = kept[k]->V == leaf;
      city.Expect[k].Level = kept[k]->Level;
    }
  }

  // Painting.
  std::vector<std::uint8_t>& fine() { return city.Map.Fine; }
  std::int64_t fw() const { return city.Map.FineWidth; }
  std::int64_t fh() const { return city.Map.FineHeight(); }

  template <class Fn>
  void eachCell(double x0, double y0, double x1, double y1, Fn&& fn) {
    auto lo = [](double v) { return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(v * sub))); };
    std::int64_t sx0 = lo(x0), sy0 = lo(y0);
    std::int64_t sx1 = std::min(fw() - 1, static_cast<std::int64_t>(std::floor(x1 * sub)));
    std::int64_t sy1 = std::min(fh() - 1, static_cast<std::int64_t>(std::floor(y1 * sub)));
    for (std::int64_t sy = sy0; sy <= sy1; ++sy)
      for (std::int64_t sx = sx0; sx <= sx1; ++sx)
        fn(sx, sy, (static_cast<double>(sx) + 0.5) / sub, (static_cast<double>(sy) + 0.5) / sub);
  }

  void rect(double x0, double y0, double x1, double y1, std::uint8_t code) {
    eachCell(x0, y0, x1 - 1e-9, y1 - 1e-9, [&](std::int64_t sx, std::int64_t sy, double, double) {
      fine()[static_cast<std::size_t>(sx + sy * fw())] = code;
    });
  }

  // Every cell whose centre lies within half of the line gets the code.
  void band(const std::vector<Pt>& line, double half, std::vector<std::uint8_t>& grid, std::uint8_t code) {
    for (std::size_t i = 1; i < line.size(); ++i) {
      const Pt& a = line[i - 1];
      const Pt& b = line[i];
      eachCell(std::min(a.X, b.X) - half, std::min(a.Y, b.Y) - half, std::max(a.X, b.X) + half,
               std::max(a.Y, b.Y) + half, [&](std::int64_t sx, std::int64_t sy, double x, double y) {
                 double bx = b.X - a.X, by = b.Y - a.Y, l2 = bx * bx + by * by;
                 double t = l2 > 0 ? std::clamp(((x - a.X) * bx + (y - a.Y) * by) / l2, 0.0, 1.0) : 0;
                 if (std::hypot(x - a.X - t * bx, y - a.Y - t * by) <= half)
                   grid[static_cast<std::size_t>(sx + sy * fw())] = code;
               });
    }
  }

  void disk(double cx, double cy, double r, std::uint8_t code) { band({{cx, cy}, {cx, cy}}, r, fine(), code); }

  void terrain() {
    city.Map = mapdata::New(opt.ID, L.Width, L.Height, sub);
    auto W = static_cast<double>(L.Width), H = static_cast<double>(L.Height);
    rect(0, 0, W, H, mapdata::Grass);
    rect(0, 0, W, 6, mapdata::Forest);
    rect(0, 0, 6, H, mapdata::Forest);
    rect(W - 6, 0, W, H, mapdata::Forest);
    rect(0, L.RiverTop, W, L.RiverBottom, mapdata::Water);
    rect(0, L.RiverBottom + 6, W, H, mapdata::Forest);
  }

  double margin(std::int64_t j) const { return (isAvenueRow(j) ? avenue.Width / 2 + avenue.Sidewalk : 3.5) + 1; }

  void block(std::int64_t i, std::int64_t j) {
    // The S-bend swings about 2 blocks into the block east of it.
    double x0 = L.X(i) + 4.5 + (i == 0 && j == 1 ? 2 : 0), x1 = L.X(i + 1) - 4.5;
    double y0 = L.Y(j) + margin(j), y1 = L.Y(j + 1) - margin(j + 1);
    if (i == 0 && j == 0) {  // park with a pond and a wood
      rect(x0, y0, x1, y1, mapdata::Grass);
      rect(x0 + 3, y0 + 3, x0 + 9, y0 + 8, mapdata::Water);
      rect(x1 - 9, y1 - 9, x1 - 2, y1 - 2, mapdata::Forest);
    } else if (i == 1 && j == 0) {  // walled yard with a gate on the south side
      rect(x0, y0, x1, y1, mapdata::Wall);
      rect(x0 + 0.5, y0 + 0.5, x1 - 0.5, y1 - 0.5, mapdata::Ground);
      rect((x0 + x1) / 2 - 2, y1 - 0.5, (x0 + x1) / 2 + 2, y1, mapdata::Ground);
      rect(x0 + 4, y0 + 4, x1 - 4, y0 + 10, mapdata::Building);
    } else if (i == 2 && j == 2) {
      rect(x0 - 1, y0 - 1, x1 + 1, y1 + 1, mapdata::Plaza);
    } else if (i == 3 && j == 2) {
      rect(x0, y0, x1, y1, mapdata::Grass);
    } else {
      rect(x0, y0, x1, y1, mapdata::Ground);
      double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
      const double lots[4][4] = {
          {x0, y0, mx - 1, my - 1}, {mx + 1, y0, x1, my - 1}, {x0, my + 1, mx - 1, y1}, {mx + 1, my + 1, x1, y1}};
      for (const auto& lot : lots)
        rect(lot[0], lot[1], lot[2], lot[3], rng.below(5) == 0 ? mapdata::Grass : mapdata::Building);
    }
  }

  void paintRoads() {
    for (const Road& r : roads)
      if (r.Level == 0) band(r.Centre, r.Type.Width / 2 + r.Type.Sidewalk, fine(), mapdata::Sidewalk);
    // The cul-de-sac ends in a rounded head whose sidewalk the walk line follows round.
    disk(city.Nodes[static_cast<std::size_t>(leaf)].X, city.Nodes[static_cast<std::size_t>(leaf)].Y,
         lane.Width / 2 + lane.Sidewalk, mapdata::Sidewalk);
    for (const Road& r : roads)
      if (r.Level == 0) band(r.Centre, r.Type.Width / 2, fine(), mapdata::Road);
    for (const Road& r : roads)
      if (r.Type.Median > 0) band(r.Kept, r.Type.Median / 2, fine(), mapdata::Grass);
  }

  // The flyover: ramps on the ground at both ends, the deck between them, rails along both
  // sides, and a low deck where it spans the plaza (nothing on foot passes under it there).
  void paintFlyover() {
    const Road& r = roads[flyRoad];
    traffic::Poly line = traffic::NewPoly(r.Kept);
    double half = r.Type.Width / 2 + r.Type.Sidewalk, len = line.Length();
    auto rampAt = [&](double s) { return s < rampBlocks || s > len - rampBlocks; };
    city.Map.Upper.assign(city.Map.Fine.size(), mapdata::UpperNone);
    const Pt& a = r.Kept.front();
    const Pt& b = r.Kept.back();
    double reach = half + railBlocks;
    // Half a block into each junction, so the lines' end points are still on the upper level.
    constexpr double intoJunction = 0.5;
    eachCell(std::min(a.X, b.X) - intoJunction, std::min(a.Y, b.Y) - reach, std::max(a.X, b.X) + intoJunction - 1e-9,
             std::max(a.Y, b.Y) + reach - 1e-9, [&](std::int64_t sx, std::int64_t sy, double x, double y) {
               double s = line.Project(x, y, len / 2, len);
               auto p = line.At(s);
               double d = std::abs((x - p.X) * p.DY - (y - p.Y) * p.DX);  // sideways, also past the ends
               auto at = static_cast<std::size_t>(sx + sy * fw());
               std::uint8_t& up = city.Map.Upper[at];
               if (d > half)
                 up = mapdata::UpperRail;
               else if (rampAt(s))
                 up = mapdata::UpperRamp;
               else
                 up = fine()[at] == mapdata::Plaza ? mapdata::UpperLow : mapdata::UpperDeck;
               if (rampAt(s)) fine()[at] = d <= r.Type.Width / 2 ? mapdata::Road : mapdata::Sidewalk;
             });
  }

  // Chunks cover the map; the bottom-right one is left out when nothing but the land south
  // of the river lies in it, so part of the map reads as Outside.
  void chunks() {
    std::int64_t cw = (L.Width + chunkBlocks - 1) / chunkBlocks, ch = (L.Height + chunkBlocks - 1) / chunkBlocks;
    bool dropLast = static_cast<double>((ch - 1) * chunkBlocks) >= L.Y(L.Rows - 1) + 14;
    city.ChunkSize = chunkBlocks;
    for (std::int64_t cy = 0; cy < ch; ++cy)
      for (std::int64_t cx = 0; cx < cw; ++cx) {
        if (dropLast && cx == cw - 1 && cy == ch - 1) {
          rect(static_cast<double>(cx * chunkBlocks), static_cast<double>(cy * chunkBlocks),
               static_cast<double>(L.Width), static_cast<double>(L.Height), mapdata::Outside);
          continue;
        }
        city.Chunks.push_back({cx, cy});
      }
  }

  void paint() {
    terrain();
    for (std::int64_t j = 0; j + 1 < L.Rows; ++j)
      for (std::int64_t i = 0; i + 1 < L.Cols; ++i) block(i, j);
    paintRoads();
    paintFlyover();
    chunks();
  }
};

}  // namespace

void addPlaces(City& c, base::Pcg& rng, std::int64_t factor);
void addDistricts(City& c);

City Generate(const Options& opt) {
  Builder b(opt);
  b.layRoads();
  b.shapeRoads();
  b.emitEdges();
  b.emitLights();
  b.paint();
  std::int64_t junctions = b.L.Cols * b.L.Rows;
  addPlaces(b.city, b.rng, 1 + junctions / 100);
  addDistricts(b.city);
  b.city.Map.Reindex();
  return std::move(b.city);
}

}  // namespace mapgen

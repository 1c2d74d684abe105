// NPC traffic and pedestrian population: the rounds, the spawner and the shared NPC functions.
#include "city/npc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "city/server.h"
#include "sim/car.h"

namespace city {

namespace {

bool validModel(const sim::Vehicles& v, std::int64_t m) {
  return m >= 0 && static_cast<std::size_t>(m) < v.Models.size();
}

// hypot(dx, dy) < r, measuring only where the squares are too close to tell; the bounds are
// worked out once for the many points a count tests against one r.
class strictly {
 public:
  explicit strictly(double r)
      : r_(r), sure_(r * r > 1e-280 && std::isfinite(r * r)), lo_(r * r * (1 - 1e-9)), hi_(r * r * (1 + 1e-9)) {}
  bool operator()(double dx, double dy) const {
    if (!(r_ > 0)) return false;  // no distance is below 0 (or NaN)
    const double q = dx * dx + dy * dy;
    if (sure_ && q < lo_) return true;
    if (sure_ && q > hi_) return false;
    return std::hypot(dx, dy) < r_;
  }

 private:
  double r_;
  bool sure_;
  double lo_, hi_;
};

bool strictlyWithin(double dx, double dy, double r) { return strictly(r)(dx, dy); }

// Points of the grid's list strictly within r of (x, y), each also offered to counted(i),
// counted up to enough: the rounds only ask whether a player has enough around it, so the
// count stops there.
template <class Counted>
std::int64_t countWithin(const pointGrid& g, double x, double y, double r, std::int64_t enough, Counted&& counted) {
  if (enough <= 0) return 0;
  const strictly inside(r);
  std::int64_t n = 0;
  g.each(x, y, r, [&](int i) {
    const Point& at = g.pts[static_cast<std::size_t>(i)];
    if (!inside(at.X - x, at.Y - y)) return false;
    counted(i);
    return ++n == enough;
  });
  return n;
}

std::int64_t countWithin(const pointGrid& g, double x, double y, double r, std::int64_t enough) {
  return countWithin(g, x, y, r, enough, [](int) {});
}

// The fine cell under a point is solid; a point off any grid (or not a number) is.
bool solidUnder(const mapdata::Map& m, double x, double y) {
  const double sub = static_cast<double>(m.Sub);
  const double fx = std::floor(x * sub), fy = std::floor(y * sub);
  if (!(std::fabs(fx) < 4e18 && std::fabs(fy) < 4e18)) return true;
  return m.FineSolid(static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy));
}

// The players' grid cell: about one player per cell over their box, so a nearest search
// looks at a few cells; never wider than the farthest distance asked for. Any cell gives the
// same answers.
double playerCell(const std::vector<Point>& pts, double limit) {
  if (pts.empty()) return 1;
  double x0 = pts[0].X, x1 = x0, y0 = pts[0].Y, y1 = y0;
  for (const Point& p : pts) x0 = std::min(x0, p.X), x1 = std::max(x1, p.X), y0 = std::min(y0, p.Y), y1 = std::max(y1, p.Y);
  double c = std::sqrt((x1 - x0) * (y1 - y0) / static_cast<double>(pts.size()));
  if (!(c >= 16)) c = 16;  // also NaN
  if (limit >= 16 && c > limit) c = limit;
  return c;
}

// The players' points and their grid for a manager call. Both managers of a tick ask with
// the same players, and mostly the same cell, so the second reuses the first's grid.
pointGrid& placePlayers(npcState& st, const std::vector<spotXY>& players, double limit) {
  const bool same = std::equal(players.begin(), players.end(), st.players.begin(), st.players.end(),
                               [](const spotXY& a, const Point& b) { return a.X == b.X && a.Y == b.Y; });
  if (!same) {
    st.players.clear();
    for (const spotXY& s : players) st.players.push_back({s.X, s.Y});
  }
  const double cell = playerCell(st.players, limit);
  if (!same || !st.nearBuilt || st.nearGrid.cell != cell) st.nearGrid.build(st.players, cell);
  st.nearBuilt = true;
  return st.nearGrid;
}

// Every point of the segment a-b lies strictly nearer than r to some point of the grid: one
// player alone when it reaches both ends (a disc is convex), else the union
// of the players' discs along the segment, as intervals of its parameter, covers [0, 1].
bool segmentShut(const traffic::Pt& a, const traffic::Pt& b, const pointGrid& g, double r,
                 std::vector<std::pair<double, double>>& spans) {
  const double mx = (a.X + b.X) / 2, my = (a.Y + b.Y) / 2;
  // A player reaching both ends lies within r of the middle.
  if (g.firstNear(mx, my, r, [&](int i) {
        const Point& c = g.pts[static_cast<std::size_t>(i)];
        return strictlyWithin(a.X - c.X, a.Y - c.Y, r) && strictlyWithin(b.X - c.X, b.Y - c.Y, r);
      }))
    return true;
  const double dx = b.X - a.X, dy = b.Y - a.Y, aa = dx * dx + dy * dy;
  if (!(aa > 0)) return false;
  spans.clear();
  // A disc that reaches the segment has its centre within r + half its length of the middle.
  g.each(mx, my, r + std::sqrt(aa) / 2 + 1e-6, [&](int i) {
    const Point& o = g.pts[static_cast<std::size_t>(i)];
    const double fx = a.X - o.X, fy = a.Y - o.Y;
    const double bb = fx * dx + fy * dy, cc = fx * fx + fy * fy - r * r, disc = bb * bb - aa * cc;
    if (!(disc > 0)) return false;
    const double root = std::sqrt(disc);
    const double t0 = (-bb - root) / aa + 1e-9, t1 = (-bb + root) / aa - 1e-9;  // a little inside
    if (t0 < t1) spans.emplace_back(t0, t1);
    return false;
  });
  std::sort(spans.begin(), spans.end());
  double reach = 0;  // [0, reach) is covered; the spans are open
  for (const auto& [t0, t1] : spans) {
    if (!(t0 < reach)) return false;
    reach = std::max(reach, t1);
    if (reach > 1) return true;
  }
  return false;
}

// The whole line lies within r of the grid's points, r shrunk by a margin far above the
// rounding of a point placed on it, so every placement on it is nearer than r to a player.
// Lines too odd to reason about (one point, far or broken coordinates) are never shut.
bool lineShut(const edgeCover::line& line, const edgeCover& c, const pointGrid& g, double r,
              std::vector<std::pair<double, double>>& spans) {
  const double rr = r - std::max(1e-6, r * 1e-9);
  if (!(rr > 0) || !std::isfinite(rr) || line.points < 2 || line.cums != line.points) return false;
  const std::span<const traffic::Pt> pts = std::span(c.pts).subspan(line.first, line.points);
  for (const traffic::Pt& p : pts)
    if (!(std::fabs(p.X) < 1e9 && std::fabs(p.Y) < 1e9)) return false;
  for (std::size_t i = 1; i < pts.size(); ++i)
    if (!segmentShut(pts[i - 1], pts[i], g, rr, spans)) return false;
  return true;
}

// Switches the cover on for one manager call: the players' grid, the radius below which a
// player refuses a placement.
class coverOn {
 public:
  coverOn(edgeCover& c, const pointGrid& players, double limit, double r) : c_(c) {
    // Players standing exactly where they stood last call (and the same radii) shut the same
    // edges: what was found holds on.
    const bool same = c.gen != 0 && c.limit == limit && c.r == r &&
                      std::equal(c.at.begin(), c.at.end(), players.pts.begin(), players.pts.end(),
                                 [](const Point& a, const Point& b) { return a.X == b.X && a.Y == b.Y; });
    c.players = &players;
    c.limit = limit;
    c.r = r;
    if (same) return;
    c.at.assign(players.pts.begin(), players.pts.end());
    if (++c.gen == 0) {  // wrapped: forget every stamp
      for (edgeCover::line& l : c.edge) l.seen = 0;
      c.gen = 1;
    }
  }
  ~coverOn() { c_.players = nullptr; }
  coverOn(const coverOn&) = delete;
  coverOn& operator=(const coverOn&) = delete;

 private:
  edgeCover& c_;
};

// The edge of record l is shut for the current call (never while the cover is off).
bool edgeShut(edgeCover& c, edgeCover::line& l) {
  if (c.players == nullptr) return false;
  // The first try on an edge in a call measures its point as usual: finding out costs about
  // as much, and pays only for edges tried again.
  if (l.seen != c.gen) {
    l.seen = c.gen;
    l.state = edgeCover::once;
    return false;
  }
  if (l.state == edgeCover::once)
    l.state = lineShut(l, c, *c.players, c.r, c.spans) ? edgeCover::shut : edgeCover::open;
  return l.state == edgeCover::shut;
}

// Builds the table and the covers' records for this graph when they are not built for it yet.
void prepare(npcState& st, const traffic::Graph& g) {
  edgeTable& t = st.table;
  if (t.graph == &g && t.edges == g.Edges.size()) return;
  t.graph = &g;
  t.edges = g.Edges.size();
  t.near.clear();  // lists of another graph
  t.last = nullptr;
  // Unstamped: nothing found holds for another graph.
  auto copy = [&g](edgeCover& c, bool walk) {
    c.edge.assign(g.Edges.size(), {});
    c.pts.clear();
    c.cum.clear();
    for (std::size_t i = 0; i < g.Edges.size(); ++i) {
      const traffic::Edge& e = g.Edges[i];
      const traffic::Poly& line = walk ? e.WalkPoly : e.LanePoly;
      edgeCover::line& l = c.edge[i];
      l.length = line.Length();
      l.none = e.Level == 1 || (!walk && e.DeadEnd);
      l.first = static_cast<std::uint32_t>(c.pts.size());
      l.points = static_cast<std::uint32_t>(line.Pts.size());
      l.cums = static_cast<std::uint32_t>(line.Cum.size());
      c.pts.insert(c.pts.end(), line.Pts.begin(), line.Pts.end());
      c.cum.insert(c.cum.end(), line.Cum.begin(), line.Cum.end());
      // Both copies start at first.
      c.pts.resize(std::max(c.pts.size(), c.cum.size()));
      c.cum.resize(c.pts.size());
    }
  };
  copy(st.laneCover, false);
  copy(st.walkCover, true);
  const traffic::Graph::CellRange& b = g.cellBounds;
  t.dense = b.x1 >= b.x0 && b.y1 >= b.y0 && (b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1) <= (std::int64_t{1} << 22);
  if (!t.dense) return;
  t.x0 = b.x0, t.y0 = b.y0, t.w = b.x1 - b.x0 + 1, t.h = b.y1 - b.y0 + 1;
  t.start.assign(static_cast<std::size_t>(t.w * t.h) + 1, 0);
  auto slot = [&t](std::uint64_t k) {
    const std::int64_t cx = static_cast<std::int32_t>(k >> 32), cy = static_cast<std::int32_t>(k & 0xffffffffu);
    return static_cast<std::size_t>((cx - t.x0) * t.h + cy - t.y0);
  };
  for (const auto& [k, list] : g.cells) t.start[slot(k) + 1] = static_cast<int>(list.size());
  for (std::size_t i = 1; i < t.start.size(); ++i) t.start[i] += t.start[i - 1];
  t.list.assign(static_cast<std::size_t>(t.start.back()), 0);
  for (const auto& [k, list] : g.cells) {
    auto at = static_cast<std::size_t>(t.start[slot(k)]);
    for (std::int64_t e : list) t.list[at++] = static_cast<std::int32_t>(e);
  }
  t.marks.assign((g.Edges.size() + 63) / 64, 0);
}

// EdgesNear (x, y, r) of the table's graph, by ascending edge: marked in a bit set, read back
// in order, and kept for the next look-up of the same cells. The list stays valid until a
// later manager call's look-ups evict it.
const edgeTable::nearList& edgesNear(edgeTable& t, double x, double y, double r) {
  if (!t.dense) {
    t.graph->EdgesNear(x, y, r, t.scratchWide);
    t.scratch.edges.assign(t.scratchWide.begin(), t.scratchWide.end());
    return t.scratch;
  }
  const traffic::Graph::CellRange c =
      traffic::Graph::rangeOf(x, y, r, traffic::Graph::EdgeCellBlocks, t.graph->cellBounds);
  if (c.x1 < c.x0 || c.y1 < c.y0) {
    t.scratch.edges.clear();
    return t.scratch;
  }
  const edgeTable::range key{c.x0, c.x1, c.y0, c.y1};
  // A player's attempts of one call ask for its square one after another.
  if (t.last != nullptr && t.lastKey == key) {
    t.last->used = t.call;
    return *t.last;
  }
  if (auto it = t.near.find(key); it != t.near.end()) {
    it->second.used = t.call;
    t.last = &it->second, t.lastKey = key;
    return it->second;
  }
  t.last = nullptr;  // the eviction below may take it
  if (t.near.size() >= t.cap) {
    // Lists unused in this call and the two before (the other manager's last call) go.
    for (auto it = t.near.begin(); it != t.near.end();) {
      if (t.call - it->second.used > 2) {
        t.spare.push_back(std::move(it->second));
        it = t.near.erase(it);
      } else {
        ++it;
      }
    }
    t.cap = std::max<std::size_t>(4096, 2 * t.near.size());
  }
  edgeTable::nearList out;
  if (!t.spare.empty()) {
    out = std::move(t.spare.back());
    t.spare.pop_back();
  }
  out.edges.clear();
  std::size_t lo = t.marks.size(), hi = 0;
  for (std::int64_t cx = c.x0; cx <= c.x1; ++cx) {
    const std::int64_t row = (cx - t.x0) * t.h - t.y0;
    const int first = t.start[static_cast<std::size_t>(row + c.y0)], last = t.start[static_cast<std::size_t>(row + c.y1 + 1)];
    for (const std::int32_t* e = t.list.data() + first; e != t.list.data() + last; ++e) {
      const auto w = static_cast<std::size_t>(*e) / 64;
      t.marks[w] |= std::uint64_t{1} << (static_cast<std::size_t>(*e) % 64);
      lo = std::min(lo, w), hi = std::max(hi, w);
    }
  }
  for (std::size_t w = lo; w <= hi && w < t.marks.size(); ++w) {
    for (std::uint64_t bits = t.marks[w]; bits != 0; bits &= bits - 1)
      out.edges.push_back(static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    t.marks[w] = 0;
  }
  out.used = t.call;
  edgeTable::nearList& slot = t.near[key];
  slot = std::move(out);
  t.last = &slot, t.lastKey = key;
  return slot;
}

std::int64_t addSaturated(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

npcState newNPCState(const TrafficConfig& t, const sim::Vehicles& v) {
  npcState st;
  for (const auto& [id, w] : t.Models) st.totalWeight += w;
  st.weights.assign(v.Models.size(), 0);
  for (std::size_t i = 0; i < v.Models.size(); ++i) {
    if (auto it = t.Models.find(v.Models[i].ID); it != t.Models.end()) st.weights[i] = it->second;
    if (st.policeModel < 0 && v.Models[i].ID == "police") st.policeModel = static_cast<std::int64_t>(i);
  }
  return st;
}

void Server::manageTraffic(const std::vector<spotXY>& players, const std::vector<carView>& cars) {
  const TrafficConfig& t = cfg.Traffic;
  if (graph.Edges.empty() || t.CarsPerPlayer <= 0) return;
  ++npcs.table.call;
  pointGrid& near = placePlayers(npcs, players, t.DropRadius);
  const nearestFn d = [&near, r = t.DropRadius](double x, double y) { return near.nearest(x, y, r); };

  npcs.cars.clear();
  npcs.copsAt.clear();
  for (const carView& v : cars) {
    if (ownCar(v.ID)) continue;
    // d > drop_radius and d > gaveUpShare × spawn_min, asked without measuring d. A parked
    // car goes when gone; an NPC car also when its driver gave up. Asked in the order that
    // spares the look-ups that cannot change the answer.
    auto gone = [&] { return near.farther(v.State.X, v.State.Y, t.DropRadius, t.DropRadius); };
    if (!npcs.npc.contains(v.ID)) {
      if (npcs.parked.contains(v.ID) && gone()) removeNPC(v.ID);
      continue;
    }
    if (gone() || (v.GaveUp && near.farther(v.State.X, v.State.Y, t.DropRadius, gaveUpShare * t.SpawnMin))) {
      removeNPC(v.ID);
      continue;
    }
    npcs.cars.push_back({v.State.X, v.State.Y});
    if (npcs.cops.contains(v.ID)) npcs.copsAt.push_back({v.State.X, v.State.Y});
  }

  // Counted on the views of this tick: what this call makes counts from the next call on,
  // while max_cars counts it at once.
  pointGrid& carGrid = npcs.carGrid;
  pointGrid& copGrid = npcs.copGrid;
  carGrid.build(npcs.cars, t.KeepRadius);
  copGrid.build(npcs.copsAt, t.KeepRadius);
  auto room = [&] { return static_cast<std::int64_t>(npcs.npc.size()) < t.MaxCars; };
  // d refuses a point nearer than spawn_min to a player it counts (those within drop_radius).
  const coverOn cover(npcs.laneCover, near, t.DropRadius, std::min(t.SpawnMin, t.DropRadius));
  for (const Point& p : npcs.players) {
    if (!room()) break;  // nothing more to make this call: no need to count
    std::int64_t n = countWithin(carGrid, p.X, p.Y, t.KeepRadius, t.CarsPerPlayer);
    for (std::int64_t i = 0; i < t.SpawnPerRound && n < t.CarsPerPlayer && room(); ++i)
      if (spawnNPCModel(p, d, -1) != 0) ++n;
    if (npcs.policeModel >= 0 &&
        countWithin(copGrid, p.X, p.Y, t.KeepRadius, pol.PatrolPerPlayer) < pol.PatrolPerPlayer && room())
      spawnNPCModel(p, d, npcs.policeModel);
  }
}

std::uint32_t Server::spawnNPCModel(Point p, const nearestFn& nearest, std::int64_t model) {
  const TrafficConfig& t = cfg.Traffic;
  if (model >= 0 && !validModel(vehicles, model)) return 0;
  prepare(npcs, graph);
  const edgeTable::nearList& edges = edgesNear(npcs.table, p.X, p.Y, t.SpawnMax);
  if (edges.edges.empty()) return 0;
  for (int i = 0; i < spawnTries; ++i) {
    const std::size_t k = rng.below(edges.edges.size());
    const std::int64_t e = edges.edges[k];
    edgeCover::line& l = npcs.laneCover.edge[static_cast<std::size_t>(e)];
    if (l.none) continue;  // a dead end or level 1
    const double at = rng.uniform() * l.length;
    if (edgeShut(npcs.laneCover, l)) continue;  // the distance test below would fail anywhere
    const traffic::PointDir pd = npcs.laneCover.pointAt(l, at);
    const double dist = std::hypot(pd.X - p.X, pd.Y - p.Y);
    if (dist < t.SpawnMin || dist > t.SpawnMax) continue;
    // nearest (point) < spawn_min; the rounds' own nearest asks its grid without measuring.
    if (npcs.laneCover.players ? npcs.laneCover.players->closer(pd.X, pd.Y, npcs.laneCover.limit, t.SpawnMin)
                           : nearest(pd.X, pd.Y) < t.SpawnMin)
      continue;
    const std::int64_t m = model < 0 ? npcModel() : model;
    if (!validModel(vehicles, m)) return 0;
    const sim::CarParams& params = vehicles.Models[static_cast<std::size_t>(m)];
    const double h = std::atan2(pd.DY, pd.DX);
    if (sim::Collides(params, pd.X, pd.Y, h, 0, world) || carNear(pd.X, pd.Y, params.Length + npcClearanceBlocks))
      continue;

    const std::uint32_t id = newID();
    auto car = std::make_unique<Car>(NewCar(id, m, sim::NewState(params, pd.X, pd.Y, h)));
    car->Driver = traffic::NewDriver(graph, e, at, rng.next());
    car->Police = isPoliceModel(model);
    car->Service = serviceModel(m);
    const bool police = car->Police, service = car->Service;
    const int zone = zoneOf(pd.X);
    command add;
    add.add = std::move(car);
    zones[static_cast<std::size_t>(zone)].inbox.push_back(std::move(add));
    entZone[id] = zone;
    npcs.npc.insert(id);

    const bool gang = !police && !service && newGangCar(id, pd.X, pd.Y);
    if (police) npcs.cops.insert(id);
    const PassengersConfig& riders = cfg.Passengers;
    // Never more riders than the model has seats (a van seats one).
    if (!police && !service && !gang && riders.NPCMax > 0 && riders.NPCShare > rng.uniform())
      if (const std::int64_t n = std::min(1 + rng.intn(riders.NPCMax), params.Seats); n > 0) npcs.npcRiders[id] = n;
    return id;
  }
  return 0;
}

std::int64_t Server::npcModel() {
  double r = npcs.totalWeight * rng.uniform();
  for (std::size_t i = 0; i < npcs.weights.size(); ++i) {
    if (r < npcs.weights[i]) return static_cast<std::int64_t>(i);
    r -= npcs.weights[i];
  }
  return vehicles.PlayerDefault;
}

void Server::removeNPC(std::uint32_t id) {
  if (auto z = entZone.find(id); z != entZone.end()) {
    command c;
    c.remove = id;
    zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    entZone.erase(z);
  }
  ids.erase(id);
  npcs.npc.erase(id);
  npcs.parked.erase(id);
  npcs.cops.erase(id);
  // Features with per-car state forget the car here, after the police tables.
  npcs.npcRiders.erase(id);
  signals.signalled.erase(id);
  bus.busSeen.erase(id);
  forgetTraining(id);
  std::erase_if(bus.busStops, [id](const taxiStop& h) { return h.car == id; });
  std::erase_if(taxis.taxiStops, [id](const taxiStop& h) { return h.car == id; });
}

void Server::managePeople(const std::vector<spotXY>& players, const std::vector<traffic::Walker>& people) {
  const PeopleConfig& c = cfg.People;
  if (graph.Edges.empty() || c.PerPlayer <= 0) return;
  ++npcs.table.call;
  pointGrid& near = placePlayers(npcs, players, c.DropRadius);

  const bool withGangs = !gangs.List.empty();
  npcs.people.clear();
  npcs.member.clear();
  for (const traffic::Walker& w : people) {
    if (near.farther(w.X, w.Y, c.DropRadius, c.DropRadius)) {  // d > drop_radius
      dropWalker(w.ID);
      continue;
    }
    npcs.people.push_back({w.X, w.Y});
    npcs.member.push_back(withGangs && !w.Gang.empty());
  }

  pointGrid& walkerGrid = npcs.carGrid;  // the cars' grid is free again
  walkerGrid.build(npcs.people, c.KeepRadius);
  const std::int64_t perGang = withGangs ? gangs.MembersPerPlayer : 0;
  const std::int64_t target = addSaturated(c.PerPlayer, perGang);
  const coverOn cover(npcs.walkCover, near, c.DropRadius, std::min(c.SpawnMin, c.DropRadius));
  for (const Point& p : npcs.players) {
    if (static_cast<std::int64_t>(walkers.size()) >= c.Max) break;  // full: no need to count
    std::int64_t members = 0;
    // Members count only for a player short of people, and then in full.
    std::int64_t count = countWithin(walkerGrid, p.X, p.Y, c.KeepRadius, target,
                                     [&](int i) { members += npcs.member[static_cast<std::size_t>(i)] ? 1 : 0; });
    auto room = [&] { return count < target && static_cast<std::int64_t>(walkers.size()) < c.Max; };
    if (c.SpawnPerRound <= 0 || !room()) continue;
    prepare(npcs, graph);
    const edgeTable::nearList& walkEdges = edgesNear(npcs.table, p.X, p.Y, c.SpawnMax);
    for (std::int64_t round = 0; round < c.SpawnPerRound && room(); ++round) {
      for (int i = 0; i < spawnTries && !walkEdges.edges.empty(); ++i) {
        const std::size_t k = rng.below(walkEdges.edges.size());
        const std::int64_t e = walkEdges.edges[k];
        edgeCover::line& l = npcs.walkCover.edge[static_cast<std::size_t>(e)];
        if (l.none) continue;  // level 1
        const double at = rng.uniform() * l.length;
        if (edgeShut(npcs.walkCover, l)) continue;  // the distance test below would fail anywhere
        const traffic::PointDir pd = npcs.walkCover.pointAt(l, at);
        const double dist = std::hypot(pd.X - p.X, pd.Y - p.Y);
        if (dist < c.SpawnMin || dist > c.SpawnMax || near.closer(pd.X, pd.Y, c.DropRadius, c.SpawnMin) ||
            solidUnder(world, pd.X, pd.Y))
          continue;
        if (withGangs && members < perGang) {
          if (const std::int64_t made = spawnGangGroup(e, at); made > 0) {
            count += made;
            members += made;
            break;
          }
          members = perGang;  // no gang here: no further group for this player in this call
        }
        const double speedU = rng.uniform();
        const std::uint32_t id = newID();
        const auto look =
            static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(std::max<std::int64_t>(1, c.Looks))));
        const std::uint64_t seed = rng.next();
        traffic::Walker w =
            traffic::NewWalker(graph, id, look, e, at, c.SpeedMin + speedU * (c.SpeedMax - c.SpeedMin), seed);
        dressWalker(w);
        addWalker(std::move(w));
        ++count;
        break;
      }
    }
  }
}

void Server::dressWalker(traffic::Walker& w) {
  const PeopleConfig& c = cfg.People;
  w.Vitals.Health = combat.Health;
  w.Wallet = npcWallet();
  w.Fighter = combat.FightBackShare > rng.uniform();
  w.Dodger = c.DodgeShare > rng.uniform();
  if (c.JogShare > rng.uniform()) w.Speed = c.JogSpeed;
  if (pol.CriminalShare > rng.uniform()) {
    w.Criminal = true;
    w.CrimeIn = pol.CrimeEveryMin + rng.uniform() * (pol.CrimeEveryMax - pol.CrimeEveryMin);
  }
  if (c.StandShare > rng.uniform()) w.Wait = c.StandMin + rng.uniform() * (c.StandMax - c.StandMin);
  armWalker(w);
}

int Server::addWalker(traffic::Walker w) {
  const int zone = zoneOf(w.X);
  walkers[w.ID] = zone;
  command c;
  c.addWalker = std::make_unique<traffic::Walker>(std::move(w));
  zones[static_cast<std::size_t>(zone)].inbox.push_back(std::move(c));
  return zone;
}

void Server::dropWalker(std::uint32_t id) {
  if (auto z = walkers.find(id); z != walkers.end()) {
    command c;
    c.dropWalker = id;
    zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    walkers.erase(z);
  }
  ids.erase(id);
  bus.stopWait.erase(id);
  taxis.taxiSeen.erase(id);
}

bool Server::isPoliceModel(std::int64_t model) const {
  if (!validModel(vehicles, model)) return false;
  const std::string& id = vehicles.Models[static_cast<std::size_t>(model)].ID;
  if (id == "police") return true;
  for (const Squad& s : pol.Squads)
    if (s.Model == id) return true;
  return false;
}

std::int64_t Server::npcWallet() {
  if (eco.NPCCashMax <= 0) return 0;
  if (eco.NPCEmptyShare > rng.uniform()) return 0;
  return 1 + rng.intn(eco.NPCCashMax);
}

}  // namespace city

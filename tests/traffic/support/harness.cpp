/*
 * Generates or hand-writes a road map, loads it, and steps cars and walkers over it at a fixed
 * tick rate. Run only refers to its World, so the World must outlive it. The cell grids hold
 * vector indexes, which go stale when Cars is erased from, so the car grid is filled again before
 * contacts. One generator serves placements, respawns and the seeds given to drivers and walkers,
 * so adding, dropping or reordering a draw changes the rest of the run.
 */
#include "traffic/support/harness.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "city.h"
#include "mapdata/files.h"
#include "sim/contact.h"
#include "sim/person.h"

namespace traffic::harness {

namespace {

// The part of city.json a run reads.
struct trafficBlock {
  Settings Driver;
};
constexpr auto jsonFields(base::json::Tag<trafficBlock>) {
  return std::tuple{base::json::field("driver", &trafficBlock::Driver)};
}
struct cityFile {
  std::int64_t TickRate = 0;
  trafficBlock Traffic;
};
constexpr auto jsonFields(base::json::Tag<cityFile>) {
  using base::json::field;
  return std::tuple{field("tick_rate", &cityFile::TickRate), field("traffic", &cityFile::Traffic)};
}

constexpr double spawnMarginBlocks = 2;  // cars are placed this far from either lane end
constexpr double spawnClearBlocks = 8;   // and this far from every other car
constexpr int spawnTries = 200;
constexpr int driveCellReach = 3;     // a driver sees the 7×7 cells around it
constexpr int contactCellReach = 1;   // contacts are looked for in the 3×3 cells
constexpr double walkSpeedMin = 1.1;  // walking speeds of data/server/city.json "people"
constexpr double walkSpeedMax = 1.7;

int levelIndex(double level) { return level > 0.5 ? 1 : 0; }

}  // namespace

base::Result<Graph> BuildRoads(const std::string& dir, const Roads& r) {
  mapdata::roadsFile roads;
  for (const RoadNode& n : r.Nodes) roads.Nodes.push_back({n.ID, n.X, n.Y, n.Junction});
  for (const RoadEdge& e : r.Edges) {
    std::vector<Pt> pts = e.Points;
    if (pts.empty()) {
      for (std::int64_t id : {e.U, e.V}) {
        auto n = std::find_if(r.Nodes.begin(), r.Nodes.end(), [&](const RoadNode& x) { return x.ID == id; });
        if (n != r.Nodes.end()) pts.push_back({n->X, n->Y});
      }
    }
    roads.Edges.push_back({e.U, e.V, 1, e.Lanes, e.Width, e.Sidewalk, e.Median, e.Level, std::move(pts)});
  }
  mapdata::trafficFile lights{{r.Lights.Green, r.Lights.Yellow, r.Lights.AllRed}, {{true, {}}}};
  for (const RoadArm& a : r.Arms) lights.Junctions[0].Arms.push_back({a.X, a.Y, a.DX, a.DY, a.Phase});
  for (const auto& [name, text] :
       {std::pair{"roads.json", base::json::encode(roads)}, std::pair{"traffic.json", base::json::encode(lights)}})
    if (auto w = base::writeFile(base::joinPath(dir, name), text); !w) return base::fail(w.error());
  return Load(dir);
}

mapdata::Map OpenMap(std::int64_t w, std::int64_t h) {
  mapdata::Map m = mapdata::New("open", w, h, 4);
  std::fill(m.Fine.begin(), m.Fine.end(), mapdata::Road);
  m.Reindex();
  return m;
}

namespace {

// The directories TempDir made, removed when the program ends.
std::vector<std::filesystem::path>& madeDirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

void removeMadeDirs() {
  std::error_code ec;
  for (const auto& d : madeDirs()) std::filesystem::remove_all(d, ec);
}

}  // namespace

// A second call with the same name in one process gives the same path and wipes what the first
// call put there, so read the files before asking again.
std::string TempDir(const std::string& name) {
  std::filesystem::path p =
      std::filesystem::temp_directory_path() / ("city-traffic-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  // The call to madeDirs comes first and constructs the static vector before the handler is
  // registered. Exit undoes these in reverse order, so the handler still finds the vector alive.
  // The list never shrinks, so the handler is registered once.
  if (madeDirs().empty()) std::atexit(removeMadeDirs);
  madeDirs().push_back(p);
  return p.string();
}

base::Result<World> LoadWorld(const std::string& dir, bool scale, const std::string& dataDir, std::uint64_t seed) {
  mapgen::Options opt;
  opt.Seed = seed;
  opt.Scale = scale;
  mapgen::City city = mapgen::Generate(opt);
  if (auto r = mapgen::Write(city, dir, seed); !r) return base::fail(base::wrap("write city", r.error()));
  World w;
  auto m = mapdata::Load(dir);
  if (!m) return base::fail(base::wrap("load map", m.error()));
  w.Map = std::move(*m);
  auto g = Load(dir);
  if (!g) return base::fail(base::wrap("load road graph", g.error()));
  w.Roads = std::move(*g);
  auto v = sim::LoadVehicles(base::joinPath(dataDir, "vehicles"));
  if (!v) return base::fail(v.error());
  w.Vehicles = std::move(*v);
  auto person = sim::LoadPersonParams(base::joinPath(dataDir, "people/person.json"));
  if (!person) return base::fail(person.error());
  w.PersonRadius = person->Radius;
  auto text = base::readFile(base::joinPath(dataDir, "server/city.json"));
  if (!text) return base::fail(text.error());
  cityFile cf;
  if (auto r = base::json::decodeInto(*text, cf); !r) return base::fail(base::wrap("parse city.json", r.error()));
  w.Driving = cf.Traffic.Driver;
  if (cf.TickRate > 0) w.TickRate = static_cast<double>(cf.TickRate);
  return w;
}

void CellGrid::clear() {
  for (auto& [k, items] : cells_) items.clear();
}

std::int64_t CellGrid::cellOf(double v) {
  constexpr double farCells = 1e12;  // keeps the cast defined for any position
  // floor and not a plain cast, which rounds toward zero: -1 / 4 gives cell -1, where a cast would
  // put it into cell 0 together with 1 / 4.
  double c = std::floor(v / CellBlocks);
  // Written as a negation so that NaN, which fails the comparison, also lands here instead of
  // reaching the cast.
  if (!(c > -farCells)) return static_cast<std::int64_t>(-farCells);
  return static_cast<std::int64_t>(std::min(c, farCells));
}

std::uint64_t CellGrid::key(std::int64_t cx, std::int64_t cy) {
  // cx fills the high half and cy the low. The mask keeps the sign bits of a negative cy out of
  // the high half: cell (1, -1) gives 0x1ffffffff. Keys are distinct while both coordinates fit in
  // 32 bits.
  return (static_cast<std::uint64_t>(cx) << 32) ^ static_cast<std::uint64_t>(cy & 0xffffffff);
}

void CellGrid::add(double x, double y, std::uint32_t item) { cells_[key(cellOf(x), cellOf(y))].push_back(item); }

Run::Run(const World& w, std::uint64_t seed) : world_(w), rng_(seed, 23) {}

const sim::CarParams& Run::Model(const Car& c) const {
  return world_.Vehicles.Models[static_cast<std::size_t>(c.Model)];
}

// The reference holds only until the next placement, as push_back may move the vector's storage.
// Neither index is checked.
Car& Run::PlaceCar(std::int64_t model, std::int64_t edge, double s) {
  const Edge& e = world_.Roads.Edges[static_cast<std::size_t>(edge)];
  PointDir at = e.PointAt(s);
  Car c;
  c.ID = nextID_++;
  c.Model = model;
  c.State =
      sim::NewState(world_.Vehicles.Models[static_cast<std::size_t>(model)], at.X, at.Y, std::atan2(at.DY, at.DX));
  c.Drive = NewDriver(world_.Roads, edge, s, rng_.next());
  c.PrevX = at.X;
  c.PrevY = at.Y;
  Cars.push_back(std::move(c));
  return Cars.back();
}

bool Run::AddCar(std::int64_t model) {
  const Graph& g = world_.Roads;
  const sim::CarParams& p = world_.Vehicles.Models[static_cast<std::size_t>(model)];
  for (int i = 0; i < spawnTries; ++i) {
    std::int64_t e = rng_.intn(static_cast<std::int64_t>(g.Edges.size()));
    const Edge& ed = g.Edges[static_cast<std::size_t>(e)];
    double len = ed.LaneLength();
    if (ed.DeadEnd || ed.Level != 0 || len < 2 * spawnMarginBlocks) continue;
    double s = spawnMarginBlocks + rng_.uniform() * (len - 2 * spawnMarginBlocks);
    PointDir at = ed.PointAt(s);
    if (sim::Collides(p, at.X, at.Y, std::atan2(at.DY, at.DX), 0, world_.Map)) continue;
    bool clear = std::none_of(Cars.begin(), Cars.end(), [&](const Car& c) {
      return std::hypot(c.State.X - at.X, c.State.Y - at.Y) < spawnClearBlocks;
    });
    if (!clear) continue;
    PlaceCar(model, e, s);
    return true;
  }
  return false;
}

void Run::AddWalker() {
  const Graph& g = world_.Roads;
  std::int64_t e = rng_.intn(static_cast<std::int64_t>(g.Edges.size()));
  double s = rng_.uniform() * g.Edges[static_cast<std::size_t>(e)].WalkLength();
  double speed = walkSpeedMin + rng_.uniform() * (walkSpeedMax - walkSpeedMin);
  // The other values are drawn in statements of their own because C++ does not fix the order in
  // which arguments are evaluated; a single draw in the call is unambiguous.
  Walkers.push_back(NewWalker(g, nextID_++, 0, e, s, speed, rng_.next()));
}

void Run::buildGrids() {
  carGrid_.clear();
  crowd_[0].clear();
  crowd_[1].clear();
  for (std::size_t i = 0; i < Cars.size(); ++i)
    carGrid_.add(Cars[i].State.X, Cars[i].State.Y, static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < Walkers.size(); ++i)
    crowd_[levelIndex(Walkers[i].Level)].add(Walkers[i].X, Walkers[i].Y, static_cast<std::uint32_t>(i));
}

// Fills the shared others_ list, which holds until the next call. The grid gives only candidates;
// position and speed are read from Cars, so cars earlier in the order show where this tick has
// already taken them.
void Run::collectObstacles(const Car& c) {
  others_.clear();
  carGrid_.around(c.State.X, c.State.Y, driveCellReach, [&](std::uint32_t j) {
    const Car& o = Cars[j];
    if (o.ID == c.ID || o.State.Level != c.State.Level) return;
    others_.push_back({o.State.X, o.State.Y, o.State.H, Model(o).Length, std::hypot(o.State.VX, o.State.VY)});
  });
  crowd_[levelIndex(c.State.Level)].around(c.State.X, c.State.Y, driveCellReach, [&](std::uint32_t j) {
    const Walker& w = Walkers[j];
    others_.push_back({w.X, w.Y, w.H, 2 * world_.PersonRadius, std::hypot(w.VX, w.VY)});
  });
}

void Run::driveCars() {
  using clock = std::chrono::steady_clock;
  clock::duration spent{};
  for (Car& c : Cars) {
    c.PrevX = c.State.X;
    c.PrevY = c.State.Y;
    const sim::CarParams& p = Model(c);
    collectObstacles(c);
    // Only the change to giving up is recorded; with RemoveGivenUp off the car stays and would
    // otherwise add a record each tick.
    bool before = c.Drive.DeadEnd;
    auto t0 = TimeDecide ? clock::now() : clock::time_point{};
    sim::CarInput in = c.Drive.Decide(world_.Roads, world_.Driving, p, c.State, others_, Now());
    if (TimeDecide) spent += clock::now() - t0;
    if (c.Drive.DeadEnd && !before) {
      // The order decides when both hold: Waiting 9 with Stuck 4 is Blocked.
      GiveUp cause = c.Drive.Waiting > 8 ? GiveUp::Blocked : c.Drive.Stuck > 3 ? GiveUp::Stuck : GiveUp::LaneEnd;
      GaveUp.push_back({c.ID, ticks_, cause, cause == GiveUp::Blocked && behindRed(c)});
    }
    sim::Step(p, c.State, in, world_.Map);
  }
  DecideSeconds = std::chrono::duration<double>(spent).count();
  if (!RemoveGivenUp) return;
  // Removal waits until the loop is over, since the grids refer to cars by index. erase_if keeps
  // the order of the rest, and AddCar may find no place, so the number of cars can fall even with
  // Respawn.
  std::vector<std::int64_t> gone;
  for (const Car& c : Cars)
    if (c.Drive.DeadEnd) gone.push_back(c.Model);
  std::erase_if(Cars, [](const Car& c) { return c.Drive.DeadEnd; });
  if (Respawn)
    for (std::int64_t m : gone) AddCar(m);
}

// The nearest car in c's lane ahead that keeps it blocked, as Decide measures it.
const Car* Run::blockerOf(const Car& c) const {
  const Car* best = nullptr;
  double bestFwd = 0;
  double cs = std::cos(c.State.H), sn = std::sin(c.State.H);
  for (const Car& o : Cars) {
    double dx = o.State.X - c.State.X, dy = o.State.Y - c.State.Y;
    // The offset turned into the car's own axes: with heading 0, a car at dx 5, dy 0.5 is 5 ahead
    // and 0.5 aside, within the limit of 0.7.
    double fwd = dx * cs + dy * sn, lat = -dx * sn + dy * cs;
    if (&o == &c || !(fwd > 0 && fwd <= 12 && std::abs(lat) <= 0.7)) continue;
    // What is left between the bumpers beyond the wanted gap. With both cars 4 long and Gap 2,
    // centres 8 apart leave 2 and do not block, while 6.5 leaves 0.5 and does.
    if (fwd - (Model(o).Length + Model(c).Length) / 2 - world_.Driving.Gap >= 1) continue;
    if (!best || fwd < bestFwd) best = &o, bestFwd = fwd;
  }
  return best;
}

// Walks from blocker to blocker to the head of the queue, then asks whether that car stands at a
// light that is not green.
bool Run::behindRed(const Car& c) const {
  const Graph& g = world_.Roads;
  const Car* head = &c;
  for (std::size_t hops = 0; hops <= Cars.size(); ++hops) {  // a ring of blockers is a jam, not a queue
    const Car* next = blockerOf(*head);
    if (!next) break;
    head = next;
  }
  // A blocker here means the hop limit ended the loop, that is, the chain closes on itself.
  if (blockerOf(*head)) return false;
  const Edge& e = g.Edges[static_cast<std::size_t>(head->Drive.Edge)];
  if (e.LightArm < 0) return false;
  const Arm& arm = g.Arms[static_cast<std::size_t>(e.LightArm)];
  // Distance to the arm along its direction, less half the car and StopBefore. If the arm is 10
  // ahead, the car 4 long and StopBefore 1, then 10 - 2 - 1 = 7 remain.
  double dist = (arm.X - head->State.X) * arm.DX + (arm.Y - head->State.Y) * arm.DY - Model(*head).Length / 2 -
                world_.Driving.StopBefore;
  // Yellow counts as well as red. The lower bound admits a head that has rolled up to half a block
  // past its stopping place.
  return g.Cycle.Colour(arm.Phase, Now()) != Green && dist > -0.5 && dist < 12;
}

void Run::stepWalkers() {
  auto t0 = std::chrono::steady_clock::now();
  for (Walker& w : Walkers) w.Step(world_.Roads, Dt());
  if (TimeDecide) WalkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The cars have moved, and driveCars may have erased or added some, so the indexes from buildGrids
// no longer hold.
void Run::contacts() {
  carGrid_.clear();
  for (std::size_t i = 0; i < Cars.size(); ++i)
    carGrid_.add(Cars[i].State.X, Cars[i].State.Y, static_cast<std::uint32_t>(i));
  for (Car& a : Cars) {
    carGrid_.around(a.State.X, a.State.Y, contactCellReach, [&](std::uint32_t j) {
      Car& b = Cars[j];
      // Comparing IDs takes a pair once, though both cars find each other, and leaves out the car
      // itself.
      if (a.ID < b.ID) sim::Resolve(Model(a), a.State, Model(b), b.State, world_.Map);
    });
  }
}

void Run::Tick() {
  buildGrids();
  driveCars();
  stepWalkers();
  contacts();
  // Counted last, so Now gives drivers and queue checks the same time throughout the tick.
  ++ticks_;
}

std::uint64_t Run::Hash() const {
  std::uint64_t h = 0xcbf29ce484222325;  // FNV-1a over the bit patterns
  auto mix = [&](double v) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
      h ^= (bits >> (8 * i)) & 0xff;
      h *= 0x100000001b3;
    }
  };
  for (const Car& c : Cars) {
    mix(c.State.X);
    mix(c.State.Y);
    mix(c.State.H);
  }
  for (const Walker& w : Walkers) {
    mix(w.X);
    mix(w.Y);
    mix(w.H);
  }
  return h;
}

}  // namespace traffic::harness

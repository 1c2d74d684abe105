// A traffic harness: NPC cars and walkers on the generated city, without zones.
//
// World loads the generated city as the server would (map directory written by mapgen, road
// graph by Load, the vehicle models and the driving settings from data/). Run steps it tick by
// tick the way a zone does: every car in identifier order decides with the cars and bodies of
// the 7×7 four-block cells around it and takes one physics step; then every walker steps;
// then touching cars are separated pairwise. There is no population: cars and walkers are
// placed by the test, and a car whose driver gives up is recorded and taken away, as the NPC
// population would once no player is near. The same seed gives the same run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/rand.h"
#include "base/result.h"
#include "mapdata/map.h"
#include "sim/car.h"
#include "sim/vehicles.h"
#include "traffic/driver.h"
#include "traffic/graph.h"
#include "traffic/settings.h"
#include "traffic/walker.h"

namespace traffic::harness {

// Everything a run reads and never changes.
struct World {
  mapdata::Map Map;
  Graph Roads;
  sim::Vehicles Vehicles;
  Settings Driving;
  double TickRate = 30;        // ticks per second, as data/server/city.json sets it
  double PersonRadius = 0.22;  // of data/people/person.json: walkers are obstacles of twice this
};

// Generates the small city (or the large -scale one) into dir and loads it with the vehicle
// models, person size and driving settings of dataDir (the repository's data/).
base::Result<World> LoadWorld(const std::string& dir, bool scale, const std::string& dataDir, std::uint64_t seed = 1);

// A small road graph made in code, written as roads.json and traffic.json and read back with
// Load, so it gets exactly the lanes, sidewalks, dead ends, arms and radii of a real map.
struct RoadNode {
  std::int64_t ID = 0;
  double X = 0, Y = 0;
  bool Junction = false;
};
struct RoadEdge {
  // With 2 lanes, width 4 and no median the lane lies 1 block right of the centre line.
  RoadEdge(std::int64_t u, std::int64_t v, std::int64_t lanes = 2, double width = 4)
      : U(u), V(v), Lanes(lanes), Width(width) {}

  std::int64_t U = 0, V = 0;
  std::vector<Pt> Points;  // empty: straight from U to V
  std::int64_t Lanes = 2;
  double Width = 4, Sidewalk = 1, Median = 0;
  std::int64_t Level = 0;
};
struct RoadArm {
  double X = 0, Y = 0, DX = 0, DY = 0;
  std::int64_t Phase = 0;
};
struct Roads {
  std::vector<RoadNode> Nodes;
  std::vector<RoadEdge> Edges;
  std::vector<RoadArm> Arms;  // all in one lit junction
  Cycle Lights{5, 1.5, 0.5};
};
base::Result<Graph> BuildRoads(const std::string& dir, const Roads& r);

// A map of open road, w × h blocks, 4 fine cells per block.
mapdata::Map OpenMap(std::int64_t w, std::int64_t h);

// A fresh directory for one test's files (under the system's temporary directory, one per
// process), removed when the program ends.
std::string TempDir(const std::string& name);

// Why a driver gave up, read from its fields in the step it did.
enum class GiveUp { LaneEnd, Blocked, Stuck };

struct GiveUpRecord {
  std::uint32_t Car = 0;
  std::uint64_t Tick = 0;
  GiveUp Cause = GiveUp::LaneEnd;
  // Blocked in a queue whose first car stands before a light that is not green: the give-up
  // a long red causes, as opposed to a jam in a junction or a wait for crossing traffic.
  bool BehindRed = false;
};

struct Car {
  std::uint32_t ID = 0;
  std::int64_t Model = 0;
  sim::CarState State;
  Driver Drive;
  double PrevX = 0, PrevY = 0;  // the centre before the last tick
};

// A 4-block cell grid of indexes, kept warm from tick to tick.
class CellGrid {
 public:
  void clear();
  void add(double x, double y, std::uint32_t item);
  // Calls fn(item) for the items of the (2r+1)² cells around the point's cell, rows in y,
  // within a row x, each cell in insertion order.
  template <class Fn>
  void around(double x, double y, int r, Fn&& fn) const;

  static constexpr double CellBlocks = 4;

 private:
  static std::int64_t cellOf(double v);
  static std::uint64_t key(std::int64_t cx, std::int64_t cy);
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

class Run {
 public:
  Run(const World& w, std::uint64_t seed);

  // Places a car of the model on a random lane point of a ground edge that is no dead end,
  // clear of walls and at least 8 blocks from every car; false after 200 failed tries.
  bool AddCar(std::int64_t model);
  // Places a car at a lane point; no checks.
  Car& PlaceCar(std::int64_t model, std::int64_t edge, double s);
  // Places a walker on a random sidewalk point.
  void AddWalker();

  // One tick: drivers and car physics, walkers, car contacts.
  void Tick();

  // Simulated time of the tick about to run, seconds.
  double Now() const { return static_cast<double>(ticks_) / world_.TickRate; }
  std::uint64_t Ticks() const { return ticks_; }
  double Dt() const { return 1 / world_.TickRate; }

  // A hash of every car's and walker's position and heading.
  std::uint64_t Hash() const;

  const World& world() const { return world_; }
  const sim::CarParams& Model(const Car& c) const;

  std::vector<Car> Cars;        // ascending identifiers
  std::vector<Walker> Walkers;  // ascending identifiers
  std::vector<GiveUpRecord> GaveUp;
  bool RemoveGivenUp = true;
  bool Respawn = false;  // replace each car taken away by a new one of its model

  // With TimeDecide, how long the last tick spent in Decide (summed over cars) and in the
  // walkers' steps, in seconds; benchmarks report these.
  bool TimeDecide = false;
  double DecideSeconds = 0;
  double WalkSeconds = 0;

 private:
  void buildGrids();
  void driveCars();
  void stepWalkers();
  void contacts();
  void collectObstacles(const Car& c);
  const Car* blockerOf(const Car& c) const;
  bool behindRed(const Car& c) const;

  const World& world_;
  base::Pcg rng_;
  std::uint64_t ticks_ = 0;
  std::uint32_t nextID_ = 1;
  CellGrid carGrid_;
  CellGrid crowd_[2];  // ground, upper
  std::vector<Other> others_;
};

template <class Fn>
void CellGrid::around(double x, double y, int r, Fn&& fn) const {
  std::int64_t cx = cellOf(x), cy = cellOf(y);
  for (std::int64_t dy = -r; dy <= r; ++dy) {
    for (std::int64_t dx = -r; dx <= r; ++dx) {
      auto it = cells_.find(key(cx + dx, cy + dy));
      if (it == cells_.end()) continue;
      for (std::uint32_t item : it->second) fn(item);
    }
  }
}

}  // namespace traffic::harness

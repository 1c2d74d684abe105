// The indexes behind the spawn searches: where the cars are, and the spots a search tries.
//
// A search for a free spot tries fixed candidates in a fixed order (the lane samples nearest
// the map centre first; the points of the rings round the centre that lie on road) and takes
// the first that is free: clear of the map for the car's model, and with no car nearer than
// the clearance. The map never changes, so whether the map blocks a spot is worked out once
// per model and kept. Cars move only in the zone step, so between two steps a spot that a
// car blocks stays blocked: the cars mark the spots they block once after each step (and
// each car added since marks its own), and a search walks on from where the last one of the
// same step stopped. A burst of joins in one tick thus costs one pass over the candidates,
// not one per join, and the answer is exactly the first free candidate in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mapdata/map.h"
#include "sim/vehicles.h"

namespace city {

class Zone;

// Where the cars are for carNear: the zones' views of the last step plus the cars waiting in
// add commands, in cells, brought up to date on each query.
struct carCells {
  struct at {
    double X = 0, Y = 0;
  };
  std::uint64_t steps = ~std::uint64_t{0};  // the zone step they were filed after
  std::vector<std::size_t> inboxSeen;       // commands of each inbox already filed
  std::unordered_map<std::uint64_t, std::vector<at>> cells;
  std::vector<std::vector<at>*> filled;  // the cells holding a car: a refiling empties only these
};

// One list of candidate spots in search order, with what is known of each for one model.
class spotIndex {
 public:
  struct spot {
    double X = 0, Y = 0, H = 0;
  };

  bool empty() const { return spots_.empty(); }
  // Replaces the candidates; they are tried in this order.
  void build(std::vector<spot> spots);
  // The first candidate that is free for a car of model p with clearance r after zone step
  // `step`, the zones' views and inboxes giving the cars; none when every one is taken.
  std::optional<spot> first(const sim::CarParams& p, double r, const mapdata::Map& m, std::span<const Zone> zones,
                            std::uint64_t step);

 private:
  // What a candidate is for the model being searched: not yet known, blocked by the map, clear of it.
  enum class ground : std::uint8_t { unknown, solid, clear };

  void markCars(std::span<const Zone> zones);
  void markCar(double x, double y);
  // The cell of a coordinate along one side of n cells from origin, clamped into the box.
  std::size_t cellAt(double v, double origin, std::size_t n) const;

  std::vector<spot> spots_;
  // The candidates by square cell of side cell_ over their bounding box from (ox_, oy_):
  // cellStart_ gives each cell's run of candidate numbers in cellSpots_, row by row.
  double cell_ = 0, ox_ = 0, oy_ = 0;
  std::size_t cols_ = 0, rows_ = 0;
  std::vector<std::uint32_t> cellStart_, cellSpots_;
  // Per model, whether the map blocks each candidate; filled as searches reach them.
  std::unordered_map<const sim::CarParams*, std::vector<ground>> grounds_;
  // The cars' marks for one model's clearance after one zone step.
  std::uint64_t step_ = ~std::uint64_t{0};
  const sim::CarParams* model_ = nullptr;
  double r_ = 0;
  std::vector<std::size_t> inboxSeen_;
  std::vector<bool> blocked_;
  std::size_t from_ = 0;  // every candidate before it is taken
};

// The spawn searches' state: the cars for carNear and the two candidate lists.
struct spawnIndex {
  carCells cars;
  spotIndex lanes;  // lane samples, nearest the map centre first
  const void* lanesOf = nullptr;
  std::size_t lanesEdges = 0;
  spotIndex rings;  // road points of the rings round the centre
  const void* ringsOf = nullptr;
};

}  // namespace city

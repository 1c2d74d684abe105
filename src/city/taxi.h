// Taxis: pedestrians who hail free taxis, the fare a player's taxi on duty picks up (a job of
// the "taxi" block's kind) and its pay on arrival, and NPC taxis that halt for hailers and take
// them away (taxi.cpp). The duty switch is the one the buses keep (bus.h: taxiCar, setTaxi).
//
// Everything runs on the tick thread. taxiTick runs inside the jobs step on every tick while
// jobs.json has a "taxi" block, and workRide is that step's progress of a fare. Hailing
// pedestrians are found through point grids of the tick's view, never by a walk over every
// walker per car. Zone changes (hail, yield, drop) go out as inbox commands and act in the
// next zone step. A fare's pay goes through payOnce: its notice and the legal-work credit
// follow the bank's answer, a refusal takes the hourly earning back.
//
// Nothing in the "taxi" block is validated: times become ticks through secondsToTicks, a
// fare that is not a finite 64-bit number of dollars is 0.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "city/bus.h"
#include "city/grid.h"

namespace city {

struct session;

// The taxi feature's server state, and the scratch of the tick's step (storage kept).
struct taxiState {
  std::unordered_set<std::uint32_t> taxiSeen;  // hailers an NPC taxi has passed: one chance each
  std::vector<taxiStop> taxiStops;             // NPC taxi halts, in the order they began

  std::vector<std::shared_ptr<session>> order;  // the sessions of one step, in join order
  // This tick's hailing pedestrians: positions in w.people and where they stand, a grid over
  // them, and the ones taken out of hailing during the tick (picked up or taken away).
  std::vector<std::size_t> hailing;
  std::vector<Point> hailAt;
  pointGrid hailGrid;
  std::vector<char> gone;  // by index of hailing
  // Scratch of the hailer top-up: every pedestrian's position, a grid over them, the known
  // hailers (this tick's, and those asked to hail since), and one car's candidates.
  std::vector<Point> peopleAt;
  pointGrid peopleGrid;
  std::vector<char> hails;  // by index of w.people
  std::vector<int> candidates;
};

// The hailer a player's taxi on duty stands by (the duty car is the bus seat's taxiCar).
struct taxiSeat {
  std::uint32_t hailer = 0;    // the hailing pedestrian the taxi stands by; 0: none
  std::uint32_t hailWait = 0;  // ticks stood by hailer
};

// Grid cells of the hailer look-ups, in blocks: about the size of the radii looked through.
inline constexpr double hailCellBlocks = 16;

}  // namespace city

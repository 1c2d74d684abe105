// Hitch rides and NPC riders (ride.cpp).
//
// A player on foot asks the driver of the car in reach to let them in; the driver's ride key
// accepts the ask, and at the start of the next ride step (on that tick's world view, so that
// nothing queued since the key press acts on a body about to leave) the asker's body leaves
// the world and they ride along without one: their inputs only carry the sequence on, their
// snapshots follow the car. They get out by their own key while the car is slow, or are put
// on foot when the driver leaves, disconnects or the car goes; a wreck takes them dead.
// Ordinary NPC cars carry a count of NPC riders who get in and out while the car stands.
//
// Sessions refer to each other only weakly (a driver's pending asker, a passenger's driver):
// a session that leaves is gone at once, and the other side notices it on the next step.
// Everything runs on the tick thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "city/grid.h"
#include "sim/car.h"

namespace city {

struct session;

// A player's side of a hitch ride.
struct hitchSeat {
  std::uint32_t ride = 0;           // the car ridden as a passenger; 0: none
  std::weak_ptr<session> rideWith;  // the driver
  std::int64_t rideModel = 0;       // the car's model and state, refreshed while it is seen
  sim::CarState rideState;
  std::uint32_t askCar = 0;        // the car asked to get into; 0: none
  std::uint32_t askUntil = 0;      // tick the ask runs out on
  std::uint32_t askNext = 0;       // first tick of the next ask; 0: no pause
  std::weak_ptr<session> askedBy;  // on a driver: the player whose ask is pending
};

struct rideRun {
  // Drivers whose ride key accepted the pending ask since the last ride step, in key order.
  std::vector<std::weak_ptr<session>> letIns;
  // Scratch kept from tick to tick: the sessions of one ride step in join order, and the
  // pedestrians of one NPC riders' pass by grid.
  std::vector<std::shared_ptr<session>> order;
  std::vector<Point> people;
  pointGrid grid;
};

// A person is looked for in cars whose centre lies this near.
inline constexpr double rideReachBlocks = 4;
// Cells of the pedestrians' grid of a riders' pass, in blocks: wider than the reach, so that a
// city's box of cells stays small enough for the grid's table, which it builds without a sort.
inline constexpr double rideCellBlocks = 16;
// NPC riders get in and out of cars slower than this share of exit_max_speed.
inline constexpr double npcStopShare = 0.5;
// Each NPC rider gets out this share of the car's length further back than the one before.
inline constexpr double riderGapShare = 0.25;

}  // namespace city

// On foot: leaving, entering and stealing cars, the use key's services, blasts, respawn at a
// hospital and the revival of dead pedestrians (foot.cpp).
//
// A player's avatar is either a car or a body; every change of body goes through putOnFoot
// (car to body) or the entering of a car (body to car). Both keep the input sequence: the new
// avatar starts with the old one's last applied input, so a client numbers its inputs on
// across every car and body it has. The old avatar's id leaves `avatars` in the same call, so
// a use or input aimed at it afterwards finds no session. Everything runs on the tick thread
// and reaches the zones only through commands.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace city {

// A pedestrian that comes back at the hospital nearest to where it died.
struct revival {
  std::uint32_t at = 0;    // tick at which it walks again
  double x = 0, y = 0;     // where it died
  std::uint32_t from = 0;  // tick of the death: it waits while tick - from < at - from
};

struct footState {
  std::vector<revival> revive;                // in the order the deaths were handled
  std::unordered_set<std::uint32_t> toCarry;  // dead players' bodies an ambulance took away
};

// Where a person leaves a car, or ok false when both doors are blocked.
struct doorAt {
  double x = 0, y = 0;
  bool ok = false;
};

// A body put beside a car, or ok false when it could not be placed.
struct putResult {
  std::uint32_t id = 0;
  double x = 0, y = 0;
  bool ok = false;
};

// Room beyond the car's half width and the body's radius, so a body at the door point does
// not touch the car it left.
inline constexpr double doorGapBlocks = 0.05;
// Cars whose centre lies farther from a person than this are never entered.
inline constexpr double enterSearchBlocks = 4;
// How long a dead body lies: far longer than any body_time, the zone's ageing removes it.
inline constexpr double deadDownSeconds = 1000000;
// Placement tries of spawnNear, and the shortest lane it uses, in blocks.
inline constexpr int spawnNearTries = 300;
inline constexpr double spawnNearMinLane = 6;

}  // namespace city

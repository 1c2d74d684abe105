// Robberies: a player on foot who holds the hold key next to another person on foot or a
// pedestrian robs the nearest one within rob_reach (robberies, server.h).
//
// A robbery lives in the robber's seat from its start until it completes or breaks off, at
// least one tick. It completes after rob_time (rob_time_down for a victim on the ground) as
// long as the robber keeps the key held, stays on its feet, loses no health and the target
// stays within 1.25 rob_reach; then a "rob" crime is raised and the money moves in one entry
// through payOnce: a share of a player's unprotected cash, or a pedestrian's wallet within the
// robber's hourly pedestrian limit. A robbed player is immune for rob_protect seconds.
//
// Every time is a span from the tick it was taken: a robbery is done once tick - start reaches
// until - start, an immunity holds while tick - from is below until - from, so neither a huge
// time (saturated to 2^32 - 1 ticks by secondsToTicks) nor the tick counter's wrap ever makes
// one end early or last for ever.
//
// The search for a target is the plain one (every person and walker against the robber) in
// robbable; the tick step finds the targets of all the robbers that start in one pass over
// the view with a grid of the robbers, which picks exactly what robbable picks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "city/grid.h"

namespace city {

struct session;

// Reach is scaled by this while a robbery runs.
inline constexpr double robHoldShare = 1.25;
// Seconds a robbed pedestrian stands still beyond the robbery's own time.
inline constexpr double robFreezeExtraSeconds = 0.3;
// The hour window of pedestrian loot, in seconds.
inline constexpr double robWindowSeconds = 3600;

struct robbery {
  std::uint32_t target = 0;         // the victim: a person on foot or a walker
  std::uint32_t start = 0;          // tick it began
  std::uint32_t until = 0;          // tick at which it completes (start + its ticks, mod 2^32)
  double health = 0;                // the robber's health at the start
  std::shared_ptr<session> player;  // the victim's session; none for a pedestrian
  bool targetIsNPC = false;
};

// The robber's and victim's part of a session.
struct robSeat {
  std::optional<robbery> rob;
  bool robbedNow = false;      // being robbed in the current tick
  std::int64_t npcCash = 0;    // pedestrian loot paid in the current hour window
  std::uint32_t npcSince = 0;  // tick at which that window began
};

// A player's immunity: robbable again once tick - from reaches until - from.
struct robImmunity {
  std::uint32_t from = 0, until = 0;
};

// Whether the span [from, until) taken modulo 2^32 still holds at tick.
inline bool tickBefore(std::uint32_t tick, std::uint32_t from, std::uint32_t until) {
  return static_cast<std::uint32_t>(tick - from) < static_cast<std::uint32_t>(until - from);
}

// The cell of the street scans' grids for this reach on a map of this size: at least the reach,
// and wide enough that the map is at most scanCellsAcross cells across, so a grid over points
// spread on it looks its cells up in a table instead of a search.
inline constexpr double scanCellsAcross = 64;
inline double scanCellBlocks(double reach, std::int64_t width, std::int64_t height) {
  const double across = static_cast<double>(std::max(width, height)) / scanCellsAcross;
  return std::max({reach, across, 1.0});
}

struct robState {
  std::unordered_map<std::string, robImmunity> robbedAt;  // player identity -> immunity; kept after expiry
  // So that a tick without robberies touches no session: at least as many as the sessions
  // holding a robbery, and those marked robbedNow by the latest step.
  std::size_t robbers = 0;
  std::vector<std::shared_ptr<session>> robbed;

  // Scratch of the tick steps, storage kept from tick to tick.
  struct starter {
    std::size_t me = 0;  // index into the view's persons on foot
    double best = 0;     // distance of the candidate
    std::uint32_t target = 0;
    std::int64_t wallet = 0;
    bool lying = false, found = false, walker = false;
  };
  std::vector<starter> starters;
  // The view's persons on foot, then its walkers, and a grid over them.
  std::vector<Point> at;
  pointGrid grid;
  // The takes of one pickUp: (taker, pickup), the taker numbered in the order it is served.
  std::vector<std::pair<std::size_t, std::uint32_t>> takes;
};

}  // namespace city

// The money rules of economy.json, loaded once at start-up and read-only afterwards.
//
// There are no defaults in code: an absent key is 0. Only the robbery shares and the
// protected cash are checked; every other value loads as it stands and its readers give the
// meaning of zero and of negative values.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace city {

struct Economy {
  std::int64_t StartCash = 0;       // credited once per identity at its first local join; <= 0: none
  std::int64_t ProtectedCash = 0;   // never lost on death or to a robbery
  double RobMin = 0;                // smallest share of unprotected cash a robbery takes
  double RobMax = 0;                // largest share
  double RobTime = 0;               // seconds a robbery takes
  double RobTimeDown = 0;           // seconds when the victim lies on the ground
  double RobReach = 0;              // blocks at which a robbery starts; it holds to 1.25 times this
  double RobProtect = 0;            // seconds a robbed player cannot be robbed again
  std::int64_t HealCost = 0;        // hospital revival; <= 0: free
  std::int64_t NPCCashMax = 0;      // most cash a new pedestrian carries; <= 0: none
  double NPCEmptyShare = 0;         // chance a new pedestrian carries nothing
  double PickupRadius = 0;          // blocks within which money on the ground is taken
  std::int64_t NPCCashPerHour = 0;  // most a player takes from robbed pedestrians per hour; <= 0: no limit
  std::int64_t MaxMint = 0;         // largest single payout; <= 0: no limit
  std::int64_t WorkPerHour = 0;     // most a player earns by work per rolling hour; <= 0: no limit
};

constexpr auto jsonFields(base::json::Tag<Economy>) {
  using base::json::field;
  return std::tuple{field("start_cash", &Economy::StartCash),
                    field("protected_cash", &Economy::ProtectedCash),
                    field("rob_min", &Economy::RobMin),
                    field("rob_max", &Economy::RobMax),
                    field("rob_time", &Economy::RobTime),
                    field("rob_time_down", &Economy::RobTimeDown),
                    field("rob_reach", &Economy::RobReach),
                    field("rob_protect", &Economy::RobProtect),
                    field("heal_cost", &Economy::HealCost),
                    field("npc_cash_max", &Economy::NPCCashMax),
                    field("npc_empty_share", &Economy::NPCEmptyShare),
                    field("pickup_radius", &Economy::PickupRadius),
                    field("npc_cash_per_hour", &Economy::NPCCashPerHour),
                    field("max_mint", &Economy::MaxMint),
                    field("work_per_hour", &Economy::WorkPerHour)};
}

base::Result<Economy> LoadEconomy(const std::string& path);

}  // namespace city

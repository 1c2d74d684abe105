// The cash van (collector.json): its rules, the one run under way and the bags it drops.
//
// Now and then a van, an ordinary NPC car of one model, sets out near a player and drives for
// a fixed time. Stopped on the way (taken over by a player, wrecked, or worn down to its
// stop share) it drops its money as bags around it; arriving, its money never enters play.
// Gang phones offer a job to stop it and bank branches one to guard it, while it drives.
//
// The file is optional: without it there is no van and LoadCollector answers none. It is
// decoded with the data-file rules (keys matched exactly, then without regard to case; unknown
// keys ignored; absent keys zero) and nothing in it is validated: times become ticks through
// the settings' secondsToTicks, a missing money bound counts as 0, a money range upside down
// carries its lower bound, and a bag below one dollar (fewer dollars than bags, or a negative
// sum) is neither booked nor dropped.
//
// Money: a bag moves its dollars from "sys:collector" to the ground through the server's
// exactly-once payment, and its pickup appears once that entry is applied.
//
// All of it runs on the tick thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace city {

struct Collector {
  double Every = 0;                 // seconds from one run's start to the earliest next
  double First = 0;                 // seconds from the first periodic step to the earliest first run
  double Drive = 0;                 // seconds the van drives before it reaches the bank
  std::vector<std::int64_t> Money;  // least and greatest dollars carried
  std::int64_t Bags = 0;            // least number of bags; 1 when <= 0
  double StopShare = 0;             // stopped at or below this share of the model's durability
  std::string Model;                // vehicle model id of the van
  double GuardRadius = 0;           // blocks: a guard this near the van is near it
};

constexpr auto jsonFields(base::json::Tag<Collector>) {
  using base::json::field;
  using C = Collector;
  return std::tuple{field("every", &C::Every), field("first", &C::First),
                    field("drive", &C::Drive), field("money", &C::Money),
                    field("bags", &C::Bags),   field("stop_share", &C::StopShare),
                    field("model", &C::Model), field("guard_radius", &C::GuardRadius)};
}

// Reads collector.json: none without error for a missing file; "read collector: ..." and
// "parse collector: ..." otherwise.
base::Result<std::optional<Collector>> LoadCollector(const std::string& path);

// More bags than this (a huge sum over a tiny max_mint) are made this many: the tick must not
// spend itself posting entries.
inline constexpr std::int64_t maxBags = 1000;

// The bags of money dollars: at least bags (1 when <= 0), at least ceil(money / maxMint) when
// maxMint > 0, at most maxBags; they differ by at most a dollar, the smaller first, and sum to
// money. An amount below 1 is a bag that is not dropped.
std::vector<std::int64_t> bagAmounts(std::int64_t money, std::int64_t bags, std::int64_t maxMint);

// One run of the van.
struct collectorRun {
  std::uint32_t car = 0;    // the van
  std::int64_t money = 0;   // dollars carried
  std::uint32_t until = 0;  // tick the drive ends; once dropped, the tick the run is forgotten
  double x = 0, y = 0;      // the van's last known position
  bool dropped = false;
};

struct collectorState {
  std::optional<Collector> collector;  // none: no van
  std::optional<collectorRun> run;     // none: no run
  std::uint32_t nextRun = 0;           // tick the next run may start; 0: not yet set
};

}  // namespace city

// Street races (race.json): the rules, the one race of the city and the books of its money.
//
// The file is optional: without it races are off and LoadRace answers none. It is decoded
// with the data-file rules (keys matched exactly, then without regard to case; unknown keys
// ignored; absent keys zero) and nothing in it is validated: times become ticks through the
// settings' secondsToTicks, a prize share below 0 (or not a number) pays nothing, and a
// missing range bound counts as 0.
//
// Money: every fee and prize chunk goes through the server's exactly-once payment. A racer
// whose fee is refused leaves the race and the pool loses the fee; a finisher's prize is
// paid only once its own fee is applied and no fee of the race is still unanswered, so the
// prizes of a race never exceed its bonus plus the fees that were applied. The books of a
// race outlive the race itself until every answer is in.
//
// All of it runs on the tick thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "city/jobs.h"
#include "city/places.h"

namespace city {

struct session;

struct RaceRules {
  double Every = 0;            // seconds from one announcement to the next
  double First = 0;            // seconds from the first race step to the first announcement
  double Gather = 0;           // seconds from the announcement to the start
  double Limit = 0;            // seconds the race runs at most
  std::int64_t Fee = 0;        // dollars
  std::int64_t Bonus = 0;      // dollars the server adds to the pool
  std::vector<double> Prizes;  // share of the pool of the first, second, ... finisher
  std::int64_t MinRacers = 0;
  double Radius = 0;              // blocks: reach of the start and of the finish
  std::vector<double> StartFrom;  // blocks: range of the start's distance from a player
  std::vector<double> Length;     // blocks: range of the finish's distance from the start
};

constexpr auto jsonFields(base::json::Tag<RaceRules>) {
  using base::json::field;
  using R = RaceRules;
  return std::tuple{field("every", &R::Every),   field("first", &R::First),
                    field("gather", &R::Gather), field("limit", &R::Limit),
                    field("fee", &R::Fee),       field("bonus", &R::Bonus),
                    field("prizes", &R::Prizes), field("min_racers", &R::MinRacers),
                    field("radius", &R::Radius), field("start_from", &R::StartFrom),
                    field("length", &R::Length)};
}

// Reads race.json: none without error for a missing file; "read race: ..." and
// "parse race: ..." otherwise.
base::Result<std::optional<RaceRules>> LoadRace(const std::string& path);

// The fixed job kind of race jobs: a job is a race job when its kind is this one.
const JobKind& raceKind();

// Bound i of a two-number range, 0 where the file gave fewer.
inline double rangeAt(const std::vector<double>& r, std::size_t i) { return i < r.size() ? r[i] : 0; }

// What a racer's entry fee has come to.
enum class feeState { pending, applied, refused };

// A finisher's prize, held until it may be paid.
struct prizeClaim {
  std::int64_t place = 0;
  bool settled = false;   // paid (or forfeited); nothing more happens to it
  std::int64_t owed = 0;  // chunks still unanswered
  std::int64_t paid = 0;  // dollars of chunks applied
};

// One race, from its announcement until its last money answer.
struct race {
  Address start, finish;
  std::uint32_t startAt = 0, endAt = 0;            // ticks
  std::vector<std::shared_ptr<session>> racers;    // entry order
  std::vector<std::shared_ptr<session>> finished;  // finishing order
  std::int64_t pool = 0;
  bool running = false;  // false while gathering
  std::uint64_t id = 0;
  // The books: every entrant's fee and every finisher's prize claim.
  std::unordered_map<const session*, feeState> fees;
  std::unordered_map<const session*, prizeClaim> prizes;
  std::int64_t feesPending = 0;
  std::int64_t prizesPaid = 0;  // dollars granted to finishers so far
};

struct raceState {
  std::optional<RaceRules> races;    // none: races are off
  std::shared_ptr<city::race> race;  // none: no race; kept alive by its payments after the end
  std::uint32_t nextRace = 0;        // tick of the next announcement; 0: not yet set
  std::uint64_t raced = 0;           // races announced so far
};

}  // namespace city

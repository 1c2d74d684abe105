// The first-visit tour (tour.json): its rules, a player's tour time and the training cars.
//
// A player who has not learned the game and joins on foot tours the city untouchable for the
// rules' length of play. Toured time is booked in the ledger as seconds on the player's "tour:"
// account, each booking keyed by the running total, so a booking offered twice is applied once
// and a tour spread over several visits adds up. Everything but the join's read runs on the
// tick thread.
//
// The file is optional: without it the tour is off and LoadTour answers none. It is decoded
// with the data-file rules (keys matched exactly, then without regard to case; unknown keys
// ignored; absent keys zero).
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

namespace city {

struct session;

struct Tour {
  double Minutes = 0;    // length of the whole tour
  double SaveEvery = 0;  // seconds of toured time gathered before they are booked
  std::string CarModel;  // vehicle model of the training cars made after a respawn
  double CarNear = 0;    // blocks within which a training car is parked

  // The tour's length in whole seconds: ceil(60 * minutes), at most tourSecondsMax.
  std::int64_t seconds() const;
};

// A tour longer than this (68 years) never ends in practice; the cap keeps the second counts
// within the 32-bit field of the tour message and the running totals far from overflow.
inline constexpr std::int64_t tourSecondsMax = 2147483647;

constexpr auto jsonFields(base::json::Tag<Tour>) {
  using base::json::field;
  return std::tuple{field("minutes", &Tour::Minutes), field("save_every", &Tour::SaveEvery),
                    field("car_model", &Tour::CarModel), field("car_near", &Tour::CarNear)};
}

// Reads and checks tour.json: minutes, save_every and car_near must be above 0.
base::Result<std::optional<Tour>> LoadTour(const std::string& path);

// A player's tour in this visit.
struct tourSeat {
  double tourLeft = 0;         // seconds of tour left; > 0 means touring
  double tourUnsaved = 0;      // seconds toured and not yet booked
  std::int64_t tourSpent = 0;  // whole seconds booked over all visits
  std::uint32_t tourCar = 0;   // the training car; 0: none
};

struct tourState {
  std::optional<Tour> tour;                                              // none: the tour is off
  std::unordered_map<std::uint32_t, std::shared_ptr<session>> training;  // training car -> its tourist
  std::vector<std::shared_ptr<session>> due;  // the tick's tourists with a booking or an end due
};

}  // namespace city

// The metro rules (metro.json) and the pure parts of a trip: which station a player stands
// at, how long a ride between two stations takes and how often pedestrians pass through.
//
// The file is optional: without it the metro is off and LoadMetro answers none. It is decoded
// with the data-file rules (keys matched exactly, then without regard to case; unknown keys
// ignored; absent keys zero; nothing has a default). A station is an Address of the places'
// "metro" list, known by its index in file order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/result.h"
#include "city/places.h"
#include "traffic/graph.h"

namespace city {

struct MetroRules {
  std::int64_t Fare = 0;          // price of one trip in dollars; 0 is free
  double TimeMin = 0;             // shortest trip, seconds
  double TimeMax = 0;             // longest trip, seconds
  double SecondsPerBlock = 0;     // trip seconds per block of straight-line distance
  double Reach = 0;               // blocks from a station point within which it can be used
  double NpcEvery = 0;            // seconds between two passes of pedestrians
  double NpcNear = 0;             // a station takes part in a pass only with a player this close
  double EnterShare = 0;          // chance per pass that an eligible pedestrian goes down
  double ExitShare = 0;           // chance per pass that a pedestrian comes up
};

constexpr auto jsonFields(base::json::Tag<MetroRules>) {
  using base::json::field;
  using M = MetroRules;
  return std::tuple{field("fare", &M::Fare),
                    field("time_min", &M::TimeMin),
                    field("time_max", &M::TimeMax),
                    field("seconds_per_block", &M::SecondsPerBlock),
                    field("reach", &M::Reach),
                    field("npc_every", &M::NpcEvery),
                    field("npc_near", &M::NpcNear),
                    field("enter_share", &M::EnterShare),
                    field("exit_share", &M::ExitShare)};
}

// Reads and checks metro.json. A missing file is none without error; otherwise the fare must
// not be negative, 0 < time_min <= time_max, reach > 0 and npc_every > 0.
base::Result<std::optional<MetroRules>> LoadMetro(const std::string& path);

// The first station (file order) within reach of (x, y), or -1.
int stationAt(const MetroRules& m, std::span<const Address> stations, double x, double y);

// Trip seconds between stations a and b (valid indices): the straight-line distance times
// seconds_per_block, held between time_min and time_max. A seconds_per_block that is not a
// number or negative gives time_min.
double tripSeconds(const MetroRules& m, std::span<const Address> stations, int a, int b);

// Ticks a trip of `seconds` lasts at `tickRate`: the integer part of their product, capped at
// the largest 32-bit count so that the tick it ends on stays representable.
std::uint32_t tripTicks(double seconds, double tickRate);

// Ticks between two passes of pedestrians: the integer part of max(1, tickRate * npc_every).
// 0 when that is beyond 32 bits (or not a number): then no pass runs.
std::uint32_t passTicks(const MetroRules& m, double tickRate);

// A player's way through the metro: the open panel, the chosen destination and the trip.
// While a trip exists the player has no body.
struct metroTrip {
  int to = -1;             // destination station
  std::uint32_t until = 0;  // tick the trip ends on
};
struct metroSeat {
  int at = -1;  // station whose panel is open; -1: none
  int to = -1;  // destination chosen; -1: none
  std::optional<metroTrip> trip;
};

// Where players come up at each station: the ground-level sidewalk edge nearest the station
// within 8 blocks (-1: none, the station point itself) and the position along it.
struct stationEdges {
  std::vector<std::int64_t> edge;
  std::vector<double> at;
};
stationEdges newStationEdges(std::span<const Address> stations, const traffic::Graph* graph);

}  // namespace city

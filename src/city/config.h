// The server's own settings, city.json.
//
// Read once at start-up and never changed afterwards (but for -max-players). There are no
// defaults in code: an absent key is zero, empty text, an empty list or map. Only four keys
// are checked: tick_rate, snapshot_every, zones_x and max_inputs_per_tick must be positive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "traffic/settings.h"

namespace city {

struct ChatConfig {
  double HearRadius = 0;       // how far a line is heard; 0 or less: text chat off
  std::int64_t MaxLen = 0;     // most characters kept of a line
  double Burst = 0;            // chat token bucket size, lines
  double Every = 0;            // seconds per chat token
  double NPCSayPerMinute = 0;  // chance per minute a calm pedestrian says a phrase
  double QuietRadius = 0;      // no NPC speaks this near a fight or a body
};

struct SignalsConfig {
  double Reach = 0;       // how far ahead a horn or flash reaches; 0 or less: off
  double Wide = 0;        // how far to the side of the heading line
  double YieldShare = 0;  // chance a signalled driver yields rather than answers
  double YieldTime = 0;   // seconds a yielding driver yields
  std::vector<std::string> Emotes;
  double Cooldown = 0;  // seconds one NPC car ignores further signals
};

struct DayConfig {
  double Length = 0;
  double Start = 0;
};

struct TrafficConfig {
  std::int64_t CarsPerPlayer = 0;
  std::int64_t MaxCars = 0;
  double KeepRadius = 0;
  double SpawnMin = 0;
  double SpawnMax = 0;
  double DropRadius = 0;
  std::int64_t EveryTicks = 0;
  std::int64_t SpawnPerRound = 0;
  std::map<std::string, double> Models;  // model id -> draw weight
  traffic::Settings Driver;
};

struct PeopleConfig {
  std::int64_t PerPlayer = 0;
  std::int64_t Max = 0;
  double KeepRadius = 0;
  double SpawnMin = 0;
  double SpawnMax = 0;
  double DropRadius = 0;
  std::int64_t SpawnPerRound = 0;
  std::int64_t Looks = 0;
  double SpeedMin = 0;
  double SpeedMax = 0;
  double StandShare = 0;
  double StandMin = 0;
  double StandMax = 0;
  double JogShare = 0;
  double JogSpeed = 0;
  double DodgeShare = 0;
  double SpawnSpread = 0;
};

struct PassengersConfig {
  double AskMin = 0;
  double AskMax = 0;
  double AskEvery = 0;
  double NPCShare = 0;
  std::int64_t NPCMax = 0;
  double NPCBoard = 0;
  double NPCAlight = 0;
};

struct Config {
  std::uint32_t Protocol = 0;
  std::int64_t TickRate = 0;
  std::int64_t SnapshotEvery = 0;
  std::int64_t ZonesX = 0;
  double InterestRadius = 0;
  std::int64_t MaxInputsPerTick = 0;
  double SessionTimeout = 0;
  double HandshakeTimeout = 0;
  std::int64_t MaxPlayers = 0;
  double StatsEvery = 0;
  std::int64_t MaxEntities = 0;
  ChatConfig Chat;
  SignalsConfig Signals;
  DayConfig Day;
  double MaxPacketsPerSec = 0;
  std::int64_t ReliableBurst = 0;
  TrafficConfig Traffic;
  PeopleConfig People;
  PassengersConfig Passengers;

  // One tick: one second integer-divided by tick_rate.
  base::Duration Tick() const { return base::Duration(1000000000LL / TickRate); }
  // Whole ticks in s seconds, cut toward zero: 0 for NaN or a negative time, and at most
  // 2^32 - 1, so a deadline of tick + secondsToTicks(s) wraps as tick arithmetic does.
  std::uint32_t secondsToTicks(double s) const;
};

base::Result<Config> LoadConfig(const std::string& path);

constexpr auto jsonFields(base::json::Tag<ChatConfig>) {
  using base::json::field;
  using C = ChatConfig;
  return std::tuple{field("hear_radius", &C::HearRadius),
                    field("max_len", &C::MaxLen),
                    field("burst", &C::Burst),
                    field("every", &C::Every),
                    field("npc_say_per_minute", &C::NPCSayPerMinute),
                    field("quiet_radius", &C::QuietRadius)};
}

constexpr auto jsonFields(base::json::Tag<SignalsConfig>) {
  using base::json::field;
  using C = SignalsConfig;
  return std::tuple{
      field("reach", &C::Reach),          field("wide", &C::Wide),     field("yield_share", &C::YieldShare),
      field("yield_time", &C::YieldTime), field("emotes", &C::Emotes), field("cooldown", &C::Cooldown)};
}

constexpr auto jsonFields(base::json::Tag<DayConfig>) {
  using base::json::field;
  return std::tuple{field("length", &DayConfig::Length), field("start", &DayConfig::Start)};
}

constexpr auto jsonFields(base::json::Tag<TrafficConfig>) {
  using base::json::field;
  using C = TrafficConfig;
  return std::tuple{field("cars_per_player", &C::CarsPerPlayer),
                    field("max_cars", &C::MaxCars),
                    field("keep_radius", &C::KeepRadius),
                    field("spawn_min", &C::SpawnMin),
                    field("spawn_max", &C::SpawnMax),
                    field("drop_radius", &C::DropRadius),
                    field("every_ticks", &C::EveryTicks),
                    field("spawn_per_round", &C::SpawnPerRound),
                    field("models", &C::Models),
                    field("driver", &C::Driver)};
}

constexpr auto jsonFields(base::json::Tag<PeopleConfig>) {
  using base::json::field;
  using C = PeopleConfig;
  return std::tuple{field("per_player", &C::PerPlayer),
                    field("max", &C::Max),
                    field("keep_radius", &C::KeepRadius),
                    field("spawn_min", &C::SpawnMin),
                    field("spawn_max", &C::SpawnMax),
                    field("drop_radius", &C::DropRadius),
                    field("spawn_per_round", &C::SpawnPerRound),
                    field("looks", &C::Looks),
                    field("speed_min", &C::SpeedMin),
                    field("speed_max", &C::SpeedMax),
                    field("stand_share", &C::StandShare),
                    field("stand_min", &C::StandMin),
                    field("stand_max", &C::StandMax),
                    field("jog_share", &C::JogShare),
                    field("jog_speed", &C::JogSpeed),
                    field("dodge_share", &C::DodgeShare),
                    field("spawn_spread", &C::SpawnSpread)};
}

constexpr auto jsonFields(base::json::Tag<PassengersConfig>) {
  using base::json::field;
  using C = PassengersConfig;
  return std::tuple{field("ask_min", &C::AskMin),
                    field("ask_max", &C::AskMax),
                    field("ask_every", &C::AskEvery),
                    field("npc_share", &C::NPCShare),
                    field("npc_max", &C::NPCMax),
                    field("npc_board_per_s", &C::NPCBoard),
                    field("npc_alight_per_s", &C::NPCAlight)};
}

constexpr auto jsonFields(base::json::Tag<Config>) {
  using base::json::field;
  using C = Config;
  return std::tuple{field("protocol", &C::Protocol),
                    field("tick_rate", &C::TickRate),
                    field("snapshot_every", &C::SnapshotEvery),
                    field("zones_x", &C::ZonesX),
                    field("interest_radius", &C::InterestRadius),
                    field("max_inputs_per_tick", &C::MaxInputsPerTick),
                    field("session_timeout", &C::SessionTimeout),
                    field("handshake_timeout", &C::HandshakeTimeout),
                    field("max_players", &C::MaxPlayers),
                    field("stats_every", &C::StatsEvery),
                    field("max_entities", &C::MaxEntities),
                    field("chat", &C::Chat),
                    field("signals", &C::Signals),
                    field("day", &C::Day),
                    field("max_packets_per_second", &C::MaxPacketsPerSec),
                    field("reliable_burst", &C::ReliableBurst),
                    field("traffic", &C::Traffic),
                    field("people", &C::People),
                    field("passengers", &C::Passengers)};
}

}  // namespace city

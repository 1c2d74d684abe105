// The gang rules (gangs.json): the city's fixed gangs, the districts each holds, how respect
// moves, and which gangs appear on each map.
//
// The file is required. It is decoded with the data-file rules (keys matched exactly, then
// without regard to case; unknown keys ignored; absent keys zero or empty; no defaults).
// LoadGangs promises one thing beyond decoding: every gang that a map's `members` or `phones`
// weights name is a gang of `gangs`, so a weighted choice on a map always lands on a known
// gang. A rival (`enemy`), a map's `home` and the gangs of `hq` are not checked: an unknown
// rival is simply no rival. The two-entry ranges (`group`, `cars.crew`) must have exactly two
// entries.
//
// The rules are fixed after start-up. Maps are ordered by identifier, so the gangs of `gangs`
// are in ascending byte order of their identifiers, the order every gang lookup walks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "city/police_rules.h"  // Interval

namespace city {

struct Gang {
  std::string Name;                    // display name
  std::vector<std::string> Districts;  // district names the gang holds
  std::string Enemy;                   // rival gang's identifier; empty: none
  std::int64_t Look = 0;               // pedestrian look of its members
  std::string Colour;                  // kept for clients; no rule reads it
};

// Respect scores stay within [Min, Max]; the other values are the changes each deed makes.
struct RespectRules {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  std::int64_t Hostile = 0;   // at or below: members and gang cars attack the player
  std::int64_t Friendly = 0;  // at or above: headquarters shown, members help, friend prices
  std::int64_t Job = 0;       // a finished job for the gang
  std::int64_t JobEnemy = 0;  // ... and for its rival
  std::int64_t Hurt = 0;      // hurting or punching a member
  std::int64_t HurtEnemy = 0;
  std::int64_t Kill = 0;  // killing a member
  std::int64_t KillEnemy = 0;
};

struct GangMap {
  std::string Home;                       // kept; no rule reads it
  double HomeShare = 0;                   // chance the gang holding the spawn district is chosen
  std::map<std::string, double> Members;  // gang -> weight of its members on this map; none: no gangs here
  std::map<std::string, double> Phones;   // gang -> weight for street phones outside gang districts
  std::map<std::string, std::string> HQ;  // gang -> address text of its headquarters
};

struct GangCars {
  double Share = 0;             // chance that a new NPC car is a gang car
  Interval<std::int64_t> Crew;  // [smallest, largest] members riding in one
  std::int64_t Weapon = 0;      // weapon number the gang cars shoot with
  double Range = 0;             // map units: targets nearer than this are shot at
  double Every = 0;             // seconds between two volleys of one car, at least
};

struct Gangs {
  std::map<std::string, Gang> List;  // the `gangs` object: identifier -> gang
  RespectRules Respect;
  std::map<std::string, GangMap> Maps;  // map identifier -> gangs on that map
  std::int64_t MembersPerPlayer = 0;
  Interval<std::int64_t> Group;  // [smallest, largest] group of members spawned together
  double ArmedShare = 0;         // chance that a spawned member carries weapon 1
  double Sight = 0;              // map units: members notice enemies and hostile players
  double HelpRadius = 0;         // map units: members help a friendly player
  double NeutralRadius = 0;      // map units around hospitals and police stations; <= 0: none
  GangCars Cars;
};

constexpr auto jsonFields(base::json::Tag<Gang>) {
  using base::json::field;
  using G = Gang;
  return std::tuple{field("name", &G::Name), field("districts", &G::Districts), field("enemy", &G::Enemy),
                    field("look", &G::Look), field("colour", &G::Colour)};
}

constexpr auto jsonFields(base::json::Tag<RespectRules>) {
  using base::json::field;
  using R = RespectRules;
  return std::tuple{field("min", &R::Min),         field("max", &R::Max),
                    field("hostile", &R::Hostile), field("friendly", &R::Friendly),
                    field("job", &R::Job),         field("job_enemy", &R::JobEnemy),
                    field("hurt", &R::Hurt),       field("hurt_enemy", &R::HurtEnemy),
                    field("kill", &R::Kill),       field("kill_enemy", &R::KillEnemy)};
}

constexpr auto jsonFields(base::json::Tag<GangMap>) {
  using base::json::field;
  using M = GangMap;
  return std::tuple{field("home", &M::Home), field("home_share", &M::HomeShare), field("members", &M::Members),
                    field("phones", &M::Phones), field("hq", &M::HQ)};
}

constexpr auto jsonFields(base::json::Tag<GangCars>) {
  using base::json::field;
  using C = GangCars;
  return std::tuple{field("share", &C::Share), field("crew", &C::Crew), field("weapon", &C::Weapon),
                    field("range", &C::Range), field("every", &C::Every)};
}

constexpr auto jsonFields(base::json::Tag<Gangs>) {
  using base::json::field;
  using G = Gangs;
  return std::tuple{field("gangs", &G::List),
                    field("respect", &G::Respect),
                    field("maps", &G::Maps),
                    field("members_per_player", &G::MembersPerPlayer),
                    field("group", &G::Group),
                    field("armed_share", &G::ArmedShare),
                    field("sight", &G::Sight),
                    field("help_radius", &G::HelpRadius),
                    field("neutral_radius", &G::NeutralRadius),
                    field("cars", &G::Cars)};
}

// Reads and checks gangs.json; every failure names the gangs.
base::Result<Gangs> LoadGangs(const std::string& path);

}  // namespace city

// The police rules (police.json): what crimes are worth, how wanted levels are reached and
// cool down, and how the police answer each level.
//
// The file is required. It is decoded with the data-file rules (keys matched exactly, then
// without regard to case; unknown keys ignored; absent keys zero; nothing has a default), and
// LoadPolice refuses a file whose per-level lists disagree with `levels`, whose squad lacks a
// model, cars or levels, or whose search share is not an ordered pair of shares. Lists that
// may be shorter than `levels` (`bank_fines`, `roadblocks`) are left to their readers, which
// treat a missing entry as none.
//
// The rules are fixed after start-up; the zones read them through their read-only step
// context, so nothing here may change once the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace city {

// A two-entry list [Low, High] of a data file ("two floats", "two ints"). Any other length
// is the wrong type for the field and fails the file, so readers may use both ends freely.
template <class T>
struct Interval {
  T Low{};
  T High{};
};

template <class T>
std::optional<base::Error> jsonDecode(const base::json::Value& v, Interval<T>& out) {
  if (!v.is_array() || v.size() != 2) return base::json::detail::typeError(v, "list of two numbers", "");
  Interval<T> r;
  if (auto err = base::json::detail::decodeValue(v[0], r.Low, "")) return err;
  if (auto err = base::json::detail::decodeValue(v[1], r.High, "")) return err;
  out = r;
  return std::nullopt;
}

template <class T>
void jsonEncode(base::json::Value& v, const Interval<T>& in) {
  v = base::json::Value::array({in.Low, in.High});
}

// One special police unit, sent at the wanted levels it lists.
struct Squad {
  std::string ID;                    // used in messages
  std::vector<std::int64_t> Levels;  // wanted levels at which the squad is sent
  std::string Model;                 // vehicle model id of its cars
  std::int64_t Cars = 0;             // cars per suspect
  std::string Weapon;                // weapon id of its officers; empty or unknown: the level's own
  bool CrewStays = false;            // the crew stays inside and the car fires its model's gun
};

struct PoliceRules {
  double Vision = 0;                      // blocks a police car or officer sees
  std::map<std::string, double> Weights;  // crime kind -> wanted points per counted crime
  std::vector<std::string> Unseen;        // kinds that count where no police sees them
  std::map<std::string, double> Repeat;   // crime kind -> seconds in which repeats are ignored
  std::vector<double> Levels;             // level n is held while points >= Levels[n-1]
  double DecayDelay = 0;                  // seconds unseen before points decay
  double DecayRate = 0;                   // points per second, once DecayDelay has passed
  std::int64_t PatrolPerPlayer = 0;       // patrol cars kept around each player
  std::vector<std::int64_t> ChaseCars;    // per level: regular cars sent after a suspect
  double ChaseRadius = 0;                 // blocks: a free police car this near is taken over
  double DirectChase = 0;                 // blocks: a pursuer this near leaves the lanes
  double OfficerOut = 0;                  // blocks: a car this near its suspect lets an officer out
  double OfficerSpeed = 0;                // blocks per second on foot
  std::int64_t OfficerLook = 0;           // look of officer walkers
  double ArrestReach = 0;                 // blocks beyond the two bodies, or at a car's door
  double ArrestTime = 0;                  // seconds in reach of a stopped car or downed suspect
  double OfficerPunchEvery = 0;           // seconds between an officer's punches
  double OfficerPunchDamage = 0;          // health per officer punch
  double CuffTime = 0;                    // seconds beside a downed suspect to arrest
  double CarArrestSpeed = 0;              // blocks per second: a car this slow can be arrested
  std::vector<double> Fines;              // per level: share of cash above the protected amount
  std::vector<double> BankFines;          // per level: share of every bank account; may be short
  double ArrestProtect = 0;               // seconds of damage protection after an arrest
  std::int64_t ResprayCost = 0;           // dollars per wanted level
  double ResprayRadius = 0;               // blocks: reach of a workshop
  double RespraySpeed = 0;                // blocks per second: fastest car served
  double CriminalShare = 0;               // chance that a new NPC walker is a criminal
  double CrimeEveryMin = 0;               // seconds: a criminal walker's wait between crimes
  double CrimeEveryMax = 0;
  std::vector<std::int64_t> Roadblocks;  // per level: roadblock allowance; may be short
  double RoadblockAhead = 0;             // blocks ahead of the suspect
  double RoadblockTime = 0;              // seconds a roadblock lasts
  double RoadblockMinSpeed = 0;          // blocks per second: only suspects this fast
  std::vector<Squad> Squads;
  double CannonAim = 0;          // radians: widest angle at which a squad car's gun fires
  std::int64_t SearchLevel = 0;  // level from which an arrest or death searches flats; <= 0 never
  Interval<double> SearchShare;  // [low, high] share taken in such a search
};

constexpr auto jsonFields(base::json::Tag<Squad>) {
  using base::json::field;
  using S = Squad;
  return std::tuple{field("id", &S::ID),     field("levels", &S::Levels), field("model", &S::Model),
                    field("cars", &S::Cars), field("weapon", &S::Weapon), field("crew_stays", &S::CrewStays)};
}

constexpr auto jsonFields(base::json::Tag<PoliceRules>) {
  using base::json::field;
  using P = PoliceRules;
  return std::tuple{field("vision", &P::Vision),
                    field("weights", &P::Weights),
                    field("unseen", &P::Unseen),
                    field("repeat", &P::Repeat),
                    field("levels", &P::Levels),
                    field("decay_delay", &P::DecayDelay),
                    field("decay_rate", &P::DecayRate),
                    field("patrol_per_player", &P::PatrolPerPlayer),
                    field("chase_cars", &P::ChaseCars),
                    field("chase_radius", &P::ChaseRadius),
                    field("direct_chase", &P::DirectChase),
                    field("officer_out", &P::OfficerOut),
                    field("officer_speed", &P::OfficerSpeed),
                    field("officer_look", &P::OfficerLook),
                    field("arrest_reach", &P::ArrestReach),
                    field("arrest_time", &P::ArrestTime),
                    field("officer_punch_every", &P::OfficerPunchEvery),
                    field("officer_punch_damage", &P::OfficerPunchDamage),
                    field("cuff_time", &P::CuffTime),
                    field("car_arrest_speed", &P::CarArrestSpeed),
                    field("fines", &P::Fines),
                    field("bank_fines", &P::BankFines),
                    field("arrest_protect", &P::ArrestProtect),
                    field("respray_cost", &P::ResprayCost),
                    field("respray_radius", &P::ResprayRadius),
                    field("respray_speed", &P::RespraySpeed),
                    field("criminal_share", &P::CriminalShare),
                    field("crime_every_min", &P::CrimeEveryMin),
                    field("crime_every_max", &P::CrimeEveryMax),
                    field("roadblocks", &P::Roadblocks),
                    field("roadblock_ahead", &P::RoadblockAhead),
                    field("roadblock_time", &P::RoadblockTime),
                    field("roadblock_min_speed", &P::RoadblockMinSpeed),
                    field("squads", &P::Squads),
                    field("cannon_aim", &P::CannonAim),
                    field("search_level", &P::SearchLevel),
                    field("search_share", &P::SearchShare)};
}

// Reads and checks police.json; every failure names the police rules.
base::Result<PoliceRules> LoadPolice(const std::string& path);

}  // namespace city

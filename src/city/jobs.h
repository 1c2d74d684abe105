// The job rules (jobs.json) and the tutorial (tutorial.json).
//
// Both files are required and read together by LoadJobs, jobs first. They are decoded with
// the data-file rules (keys matched exactly, then without regard to case; unknown keys
// ignored; absent keys zero, false or empty) and nothing in them is validated: a kind whose
// giver, goal or target the server does not know is simply never offered or reaches an
// ordinary target. An absent "taxi" or "bus" block turns that work off.
//
// The job kinds keep file order, which is the order offers are drawn from. A campaign
// mission's job is a JobKind too, so its keys are the same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "city/grid.h"
#include "city/places.h"

namespace city {

// One job kind. Placeholders of Text: "{address}", "{gang}", "{enemy}", "{left}".
struct JobKind {
  std::string ID;      // part of the pay's ledger reason and the hourly-cap statistics
  std::string Giver;   // "post", "phones", "banks", "hospitals" or "fire"
  bool Legal = false;  // refused while wanted; its pay earns legal reputation
  double MinDist = 0;  // blocks from the player to the target
  double MaxDist = 0;
  double TimeBase = 0;      // seconds
  double TimePerBlock = 0;  // seconds per block of distance
  double PayBase = 0;       // dollars
  double PayPerBlock = 0;   // dollars per block of distance
  bool Contraband = false;  // being seen by the police raises one "contraband" crime
  std::string Text;
  std::string Goal;                // what finishes the job
  std::string Target;              // where the target lies
  std::vector<std::string> Gangs;  // not empty: offered only at phones of these gangs
  std::int64_t Count = 0;          // rivals to hit; below 1 counts as 1
  bool NoWanted = false;           // refused while wanted, failed once wanted
  double MinDurability = 0;        // least durability share of a car handed over
  double Bonus = 0;                // dollars: extra pay of the guard job
  std::string In;                  // district of the target address when Target is empty
  std::int64_t Wanted = 0;         // "escape": the wanted level the player is raised to
  std::string Vehicle;             // model id of a service vehicle issued with the job
};

struct TaxiRules {
  std::string Model;         // vehicle model id of the taxi
  std::string Job;           // id of the job kind a picked-up fare becomes
  double HailRadius = 0;     // pedestrians this near a free taxi hail it
  double HailMinDist = 0;    // ... but none nearer than this starts hailing
  std::int64_t Hailers = 0;  // hailing pedestrians kept around each free taxi
  double HailTime = 0;       // seconds a pedestrian hails
  double PickupRadius = 0;
  double PickupSpeed = 0;
  double PickupTime = 0;     // seconds standing by the same pedestrian
  double TipSpeed = 0;       // average straight-line speed from which a tip is paid
  double TipShare = 0;       // tip as a share of the pay
  double DamagePenalty = 0;  // pay lost per unit of damage share
  double NPCStopShare = 0;   // chance an NPC taxi stops for a hailing pedestrian
  double NPCStopRadius = 0;
  double NPCStopTime = 0;  // seconds an NPC taxi halts
};

struct BusRules {
  std::string Model;            // vehicle model id of the bus
  double StopRadius = 0;        // bus point to the car
  double StopSpeed = 0;         // fastest speed that counts as standing
  double StopTime = 0;          // seconds a player's bus stands before the stop is served
  double BoardRadius = 0;       // pedestrian to the waiting point
  double AlightShare = 0;       // chance a passenger who rode far enough gets off
  double MinRide = 0;           // blocks between waiting points
  double FareBase = 0;          // dollars per alighting passenger
  double FarePerBlock = 0;      // dollars per block ridden
  std::int64_t WaitCenter = 0;  // passengers kept waiting at a stop at the map centre
  std::int64_t WaitEdge = 0;    // ... at CenterRadius or more from the centre
  double CenterRadius = 0;
  double WaitTime = 0;            // longest seconds a spawned passenger waits
  double NPCStopTime = 0;         // seconds an NPC bus halts
  std::int64_t NPCAlightMax = 0;  // most pedestrians off an NPC bus at one stop
};

struct JobRules {
  double GiverRadius = 0;         // blocks: a player this near a giver point is at that giver
  double TargetRadius = 0;        // blocks: a player this near the target has reached it
  double TargetMaxSpeed = 0;      // blocks per second: arriving counts only this slow
  double GiverCooldown = 0;       // seconds after an offer attempt or a job's end
  double SpawnRadius = 0;         // blocks around the target where rivals or the target car are made
  std::vector<JobKind> Jobs;      // file order
  std::optional<TaxiRules> Taxi;  // absent: no taxi work
  std::optional<BusRules> Bus;    // absent: no bus work
};

struct TutorialStep {
  std::string Kind;    // "drive_to", "enter_car", "punch", "rob", "escape"; else done at once
  std::string Text;    // "drive_to" may hold "{address}"
  double MinDist = 0;  // "drive_to": blocks from the player to the address
  double MaxDist = 0;
  double Wanted = 0;  // "escape": wanted points added at the start and after each arrest
};

struct Tutorial {
  std::int64_t Reward = 0;  // dollars, paid once per player
  std::vector<TutorialStep> Steps;
};

// What LoadJobs reads: both files, loaded in one call.
struct JobFiles {
  JobRules Jobs;
  city::Tutorial Tutorial;  // qualified: the member shares the type's name
};

// The job givers, in the order an offer tries them.
inline constexpr std::array<std::string_view, 5> jobGivers{"post", "phones", "banks", "hospitals", "fire"};

// The map's points of a giver: post offices, phones, banks, hospitals or fire stations. A
// name the server does not know gives the post offices.
const std::vector<Point>& givers(const Places& places, std::string_view giver);

constexpr auto jsonFields(base::json::Tag<JobKind>) {
  using base::json::field;
  using K = JobKind;
  return std::tuple{field("id", &K::ID),
                    field("giver", &K::Giver),
                    field("legal", &K::Legal),
                    field("min_dist", &K::MinDist),
                    field("max_dist", &K::MaxDist),
                    field("time_base", &K::TimeBase),
                    field("time_per_block", &K::TimePerBlock),
                    field("pay_base", &K::PayBase),
                    field("pay_per_block", &K::PayPerBlock),
                    field("contraband", &K::Contraband),
                    field("text", &K::Text),
                    field("goal", &K::Goal),
                    field("target", &K::Target),
                    field("gangs", &K::Gangs),
                    field("count", &K::Count),
                    field("no_wanted", &K::NoWanted),
                    field("min_durability", &K::MinDurability),
                    field("bonus", &K::Bonus),
                    field("in", &K::In),
                    field("wanted", &K::Wanted),
                    field("vehicle", &K::Vehicle)};
}

constexpr auto jsonFields(base::json::Tag<TaxiRules>) {
  using base::json::field;
  using T = TaxiRules;
  return std::tuple{field("model", &T::Model),
                    field("job", &T::Job),
                    field("hail_radius", &T::HailRadius),
                    field("hail_min_dist", &T::HailMinDist),
                    field("hailers", &T::Hailers),
                    field("hail_time", &T::HailTime),
                    field("pickup_radius", &T::PickupRadius),
                    field("pickup_speed", &T::PickupSpeed),
                    field("pickup_time", &T::PickupTime),
                    field("tip_speed", &T::TipSpeed),
                    field("tip_share", &T::TipShare),
                    field("damage_penalty", &T::DamagePenalty),
                    field("npc_stop_share", &T::NPCStopShare),
                    field("npc_stop_radius", &T::NPCStopRadius),
                    field("npc_stop_time", &T::NPCStopTime)};
}

constexpr auto jsonFields(base::json::Tag<BusRules>) {
  using base::json::field;
  using B = BusRules;
  return std::tuple{field("model", &B::Model),
                    field("stop_radius", &B::StopRadius),
                    field("stop_speed", &B::StopSpeed),
                    field("stop_time", &B::StopTime),
                    field("board_radius", &B::BoardRadius),
                    field("alight_share", &B::AlightShare),
                    field("min_ride", &B::MinRide),
                    field("fare_base", &B::FareBase),
                    field("fare_per_block", &B::FarePerBlock),
                    field("wait_center", &B::WaitCenter),
                    field("wait_edge", &B::WaitEdge),
                    field("center_radius", &B::CenterRadius),
                    field("wait_time", &B::WaitTime),
                    field("npc_stop_time", &B::NPCStopTime),
                    field("npc_alight_max", &B::NPCAlightMax)};
}

constexpr auto jsonFields(base::json::Tag<JobRules>) {
  using base::json::field;
  using J = JobRules;
  return std::tuple{field("giver_radius", &J::GiverRadius),
                    field("target_radius", &J::TargetRadius),
                    field("target_max_speed", &J::TargetMaxSpeed),
                    field("giver_cooldown", &J::GiverCooldown),
                    field("spawn_radius", &J::SpawnRadius),
                    field("jobs", &J::Jobs),
                    field("taxi", &J::Taxi),
                    field("bus", &J::Bus)};
}

constexpr auto jsonFields(base::json::Tag<TutorialStep>) {
  using base::json::field;
  using S = TutorialStep;
  return std::tuple{field("kind", &S::Kind), field("text", &S::Text), field("min_dist", &S::MinDist),
                    field("max_dist", &S::MaxDist), field("wanted", &S::Wanted)};
}

constexpr auto jsonFields(base::json::Tag<Tutorial>) {
  using base::json::field;
  return std::tuple{field("reward", &Tutorial::Reward), field("steps", &Tutorial::Steps)};
}

// The one active job of a player: a job kind's, the tutorial's (no kind) or another maker's.
// sentStamp counts the changes the client has to be shown; the session's jobSent is the
// stamp last sent, cleared for every new job so that it is always sent.
struct job {
  const JobKind* kind = nullptr;  // absent for the tutorial's job
  std::int64_t step = -1;         // tutorial step index; -1 before the first
  std::string text;
  bool target = false;
  double tx = 0, ty = 0;       // blocks
  std::uint32_t deadline = 0;  // tick; 0: none
  std::int64_t pay = 0;        // dollars promised
  bool seen = false;           // the police have seen a contraband job
  bool armed = false;          // "escape": wanted since the job or step began
  std::uint32_t arrests = 0;   // the player's arrest tick when the job or step began
  std::string notice;          // sent once with the next job message
  std::string gang;            // of the giving phone
  std::int64_t sentStamp = 0;
  std::string tmpl;  // the text before "{left}" is filled in
  std::int64_t left = 0;
  std::uint32_t car = 0;       // the car concerned
  std::uint32_t startCar = 0;  // the car the player had when the job was given
  bool spawned = false;        // rivals or the target car made
  bool moved = false;          // the target moved to the rivals' spot once
  std::uint32_t started = 0;   // taxi fare start tick
  double startDur = 0, dist = 0;
  bool near = false;
  bool story = false;
  std::uint32_t issued = 0;  // service vehicle issued with the job
  double work = 0;           // seconds of service work done
};

// The session's part: its job, the stamp last sent and the offer cooldown.
struct jobSeat {
  std::optional<city::job> job;
  std::int64_t jobSent = 0;
  std::uint32_t jobCooldown = 0;  // tick before which nothing is offered
};

// One work payment granted under the hourly cap.
struct earning {
  std::uint32_t tick = 0;
  std::int64_t amount = 0;
};

struct session;

// This tick's tutorial events: players whose avatar robbed or punched.
struct jobEvents {
  std::unordered_set<const session*> punched, robbed;
};

// A player's wanted record: jobs and tutorial steps raise the points and read the level;
// the police step keeps it otherwise.
struct wantedRecord {
  double points = 0;
  double unseen = 0;
  std::int64_t level = 0;                     // 0: not wanted
  std::map<std::string, std::uint32_t> last;  // crime kind -> tick
};

// The jobs feature's server state.
struct jobState {
  std::unordered_map<std::string, std::vector<earning>> workPaid;  // player -> earnings of the last hour, oldest first
  std::map<std::string, std::int64_t> workKinds;                   // work kind -> dollars since the last "work" line
  jobEvents events;
  std::uint32_t joinCount = 0;
  std::vector<std::shared_ptr<session>> order;  // the jobs step's players; only its storage outlives it
};

// A job's target: a point and the text of the place.
struct targetAt {
  double x = 0, y = 0;
  std::string text;
};

// Without a work cap, what workLeft answers: more than any pay.
inline constexpr std::int64_t noWorkCap = std::int64_t{1} << 40;
// Lanes and sidewalks farther than this from a point are not its street.
inline constexpr double streetReachBlocks = 12;
// The nearest lane spot of a target car lies on a lane at least this long.
inline constexpr double targetCarMinLane = 4;

// The integer dollars nearest to v, halves away from zero; 0 when v is not finite or does
// not fit in 64 bits.
std::int64_t dollars(double v);
// Replaces the placeholders of text in one pass from left to right: replaced text is not
// searched again.
std::string fillIn(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> with);

// Reads jobs.json, then tutorial.json; the first failure is "read <path>: ..." or
// "parse <path>: ...", with the path as given.
base::Result<JobFiles> LoadJobs(const std::string& jobsPath, const std::string& tutorialPath);

}  // namespace city

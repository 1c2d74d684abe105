// Vehicle models: the tuning of every car, read once from the vehicles directory.
//
// The directory holds index.json (the shared physics time step, the model names in order and
// the players' default model) and one <name>.json per model. A model's number is its position
// in the index. Loading takes any values the physics can step without a NaN or an endless
// collision test, and refuses, naming the file and the field, a mass of 0 or less (contacts
// divide by it), a body longer or wider than MaxBodyBlocks, a bounce or kerb factor beyond ±1
// (speed would grow at every wall or kerb until it overflowed), and any model name that could
// reach outside the directory. After loading the models are read-only and shared by every zone
// task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace sim {

// One vehicle model. Units: blocks, seconds, radians; see the JSON keys below.
struct CarParams {
  std::string ID;              // the name other rules give the model ("police", "taxi", ...)
  double Dt = 0;               // physics step, s; replaced by the index's dt
  double Accel = 0;            // blocks/s² at full throttle
  double BrakeDecel = 0;       // blocks/s² while braking
  double Drag = 0;             // share of forward speed lost per second
  double MaxSpeed = 0;         // blocks/s forward
  double ReverseMaxRatio = 0;  // top reverse speed as a share of MaxSpeed
  double GripRate = 0;         // share of sideways speed removed per second
  double TurnRate = 0;         // radians/s at full steer and full speed factor
  double TurnFullSpeed = 0;    // blocks/s from which steering has its full rate
  double Bounce = 0;           // share of speed kept, reversed, on hitting a solid cell
  double CurbSpeedKeep = 1;    // velocity factor when mounting or leaving a sidewalk
  double SidewalkDrag = 0;     // extra share of forward speed lost per second on a sidewalk
  double Length = 0;           // blocks along the heading
  double Width = 0;            // blocks across
  double Mass = 0;             // weighting of car-to-car contacts
  double Durability = 0;       // hit points of a new car
  double DamageSpeed = 0;      // impact speed (blocks/s) that does no damage
  double DamagePerSpeed = 0;   // hit points per block/s above DamageSpeed
  std::int64_t Seats = 0;      // passenger seats
  bool Bulletproof = false;    // shots do not damage the car
  double Crush = 0;            // hit points/s this car takes off a car it pushes against
  std::string Gun;             // weapon identifier of a built-in gun, empty for none
};

constexpr auto jsonFields(base::json::Tag<CarParams>) {
  using base::json::field;
  using P = CarParams;
  return std::tuple{field("id", &P::ID),
                    field("dt", &P::Dt),
                    field("accel", &P::Accel),
                    field("brake_decel", &P::BrakeDecel),
                    field("drag", &P::Drag),
                    field("max_speed", &P::MaxSpeed),
                    field("reverse_max_ratio", &P::ReverseMaxRatio),
                    field("grip_rate", &P::GripRate),
                    field("turn_rate", &P::TurnRate),
                    field("turn_full_speed", &P::TurnFullSpeed),
                    field("bounce", &P::Bounce),
                    field("curb_speed_keep", &P::CurbSpeedKeep),
                    field("sidewalk_drag", &P::SidewalkDrag),
                    field("length", &P::Length),
                    field("width", &P::Width),
                    field("mass", &P::Mass),
                    field("durability", &P::Durability),
                    field("damage_speed", &P::DamageSpeed),
                    field("damage_per_speed", &P::DamagePerSpeed),
                    field("seats", &P::Seats),
                    field("bulletproof", &P::Bulletproof),
                    field("crush", &P::Crush),
                    field("gun", &P::Gun)};
}

// Every loaded model, in index order, and the number of the players' default model.
struct Vehicles {
  std::vector<CarParams> Models;
  std::int64_t PlayerDefault = -1;
};

// The largest body side a model or a person may have. A collision test visits every fine
// cell under the body's bounding box, so an absurd size would stall a zone task on one test.
inline constexpr double MaxBodyBlocks = 64;

// Reads dir/index.json and every model it names.
base::Result<Vehicles> LoadVehicles(const std::string& dir);

// Reads one model file; absent keys are zero, CurbSpeedKeep 1.
base::Result<CarParams> LoadCarParams(const std::string& path);

// The decoding and checks of LoadCarParams on text already read; source names the file in
// the error of a refused value.
base::Result<CarParams> parseCarParams(std::string_view text, std::string_view source);

// True when a model name can serve as a file name inside the vehicles directory.
bool safeModelName(std::string_view name);

}  // namespace sim

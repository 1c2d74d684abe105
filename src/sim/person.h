// Bodies on foot: the person parameters, one step of a body, and whether a body circle fits.
//
// A body is a circle of the person radius. StepPerson moves it by one step of Dt, refusing a
// move into a solid fine cell axis by axis (the blocked velocity component becomes 0; bodies
// do not bounce), so a body slides along walls. A body that is down lies still, apart from
// a jump already under way. Throttle and steer outside [-1, 1] are clamped, NaN counts as 0.
// Loading takes any values but a radius beyond MaxBodyBlocks, whose collision tests would
// never end; a step or a radius of 0 or less steps without a NaN (a body that stays put, or a
// point that no cell stops).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"
#include "mapdata/map.h"

namespace sim {

struct PersonParams {
  double Dt = 0;            // s, the person physics step
  double Radius = 0;        // blocks, of a body circle
  double RunSpeed = 0;      // blocks/s at full forward throttle
  double BackSpeed = 0;     // blocks/s at full backward throttle
  double TurnRate = 0;      // radians/s at full steer
  double KnockSpeed = 0;    // car speed above which a car knocks a body down
  double DownTime = 0;      // s a knocked-down body lies
  double UseReach = 0;      // blocks within which a person can enter a car
  double ExitMaxSpeed = 0;  // car speed below which a driver may get out
  double JumpTime = 0;      // s of a jump
  double JumpSpeed = 0;     // blocks/s during a jump
  std::int64_t Looks = 0;   // number of body looks
};

constexpr auto jsonFields(base::json::Tag<PersonParams>) {
  using base::json::field;
  using P = PersonParams;
  return std::tuple{field("dt", &P::Dt),
                    field("radius", &P::Radius),
                    field("run_speed", &P::RunSpeed),
                    field("back_speed", &P::BackSpeed),
                    field("turn_rate", &P::TurnRate),
                    field("knock_speed", &P::KnockSpeed),
                    field("down_time", &P::DownTime),
                    field("use_reach", &P::UseReach),
                    field("exit_max_speed", &P::ExitMaxSpeed),
                    field("jump_time", &P::JumpTime),
                    field("jump_speed", &P::JumpSpeed),
                    field("looks", &P::Looks)};
}

// The dynamic state of one body.
struct PersonState {
  double X = 0, Y = 0;    // centre, blocks
  double H = 0;           // heading, radians
  double VX = 0, VY = 0;  // blocks/s
  double Down = 0;        // seconds left lying down; the dead are held down for good
  double Air = 0;         // seconds of jump left
  double Level = 0;       // 0 ground, 1 upper level
};

base::Result<PersonParams> LoadPersonParams(const std::string& path);

// The decoding and checks of LoadPersonParams on text already read; source names the file in
// the error of a refused value.
base::Result<PersonParams> parsePersonParams(std::string_view text, std::string_view source);

// Advances a body by one step of p.Dt; jump starts a jump when the body is on the ground.
void StepPerson(const PersonParams& p, PersonState& s, double throttle, double steer, bool jump, const mapdata::Map& m);

// Whether a circle of radius r at (x, y) overlaps a solid fine cell at this level; a circle
// that only touches a cell fits.
bool CircleCollides(double r, double x, double y, double level, const mapdata::Map& m);

}  // namespace sim

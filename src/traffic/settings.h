// Tuning of NPC driving: the "traffic.driver" block of city.json.
#pragma once

#include <tuple>

#include "base/json.h"

namespace traffic {

struct Settings {
  double CruiseShare = 0;  // cruising speed as a share of the model's top speed
  double Lookahead = 0;    // distance along the path to the steering point
  double LookTime = 0;     // seconds of current speed added to that distance
  double SteerGain = 0;    // steering = heading error × this, clamped to -1..1
  double Gap = 0;          // distance kept to the car ahead
  double YieldSpeed = 0;   // speed limit while yielding
  double StopBefore = 0;   // how far before a light's stop point the car stops
  double YellowGo = 0;     // nearer than this to the stop point at yellow: drive on
};

constexpr auto jsonFields(base::json::Tag<Settings>) {
  using base::json::field;
  return std::tuple{field("cruise_share", &Settings::CruiseShare),
                    field("lookahead", &Settings::Lookahead),
                    field("lookahead_time", &Settings::LookTime),
                    field("steer_gain", &Settings::SteerGain),
                    field("gap", &Settings::Gap),
                    field("yield_speed", &Settings::YieldSpeed),
                    field("stop_before", &Settings::StopBefore),
                    field("yellow_go", &Settings::YellowGo)};
}

}  // namespace traffic

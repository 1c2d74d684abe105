// The bot's input stream when it plays no script: a fixed cycle or a seeded random walk.
//
// A cycle is a comma-separated list of steps "throttle:steer:buttons:seconds" (throttle and
// steer -127..127, buttons the input byte as a number, seconds > 0), played in order and
// repeated; "random" is a random walk of throttle and steering that changes every half
// second, the same for the same seed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/rand.h"
#include "base/result.h"
#include "wire/input.h"

namespace bot {

struct Step {
  wire::Input input;
  double seconds = 0;
};

class Drive {
 public:
  // "random" or a script; an error names the bad step.
  static base::Result<Drive> parse(std::string_view text, std::uint64_t seed);

  // The input at t seconds since driving began.
  wire::Input at(double t);

 private:
  std::vector<Step> steps_;
  double period_ = 0;
  bool random_ = false;
  base::Pcg rng_{0, 0};
  long lastTurn_ = -1;
  wire::Input current_;
};

// The buttons byte of an input: bit 0 Brake, 1 Use, 2 Attack, 3 Hold, 4 Cancel, 5-6 Select,
// 7 Lights.
std::uint8_t buttonsOf(const wire::Input& in);
wire::Input withButtons(wire::Input in, std::uint8_t buttons);

// The body of an input message (the client's side of wire::DecodeInput), appended to out.
void encodeInput(const wire::InputMsg& msg, std::vector<std::uint8_t>& out);

}  // namespace bot

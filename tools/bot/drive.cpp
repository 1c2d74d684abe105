/*
 * Parses the drive text, answers which input applies at a given time, and packs inputs into the
 * bytes of an input message. A cycle's answer depends on the time alone, while the random walk
 * draws from its generator as time advances, so it also depends on which turns it was asked about.
 */
#include "bot/drive.h"

#include <charconv>
#include <cmath>
#include <string>

namespace bot {
namespace {

// The random walk turns every half second: long enough to see a car answer its input.
constexpr double kTurnSeconds = 0.5;

// The whole text must be the number: "12x" fails because parsing stops before the end, and an
// empty text fails too.
template <class T>
bool number(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Keeps empty parts, so "a,,b" gives three and an empty text gives one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

base::Result<Step> parseStep(std::string_view text) {
  auto f = split(text, ':');
  int throttle = 0, steer = 0, buttons = 0;
  Step step;
  // Checked as int before narrowing, so 200 is refused instead of wrapping to -56. Writing the
  // test as !(seconds > 0) also refuses NaN.
  if (f.size() != 4 || !number(f[0], throttle) || !number(f[1], steer) || !number(f[2], buttons) ||
      !number(f[3], step.seconds) || throttle < -127 || throttle > 127 || steer < -127 || steer > 127 || buttons < 0 ||
      buttons > 255 || !(step.seconds > 0) || !std::isfinite(step.seconds))
    return base::fail("bad drive step " + std::string(text) + " (want throttle:steer:buttons:seconds)");
  step.input.Throttle = static_cast<std::int8_t>(throttle);
  step.input.Steer = static_cast<std::int8_t>(steer);
  step.input = withButtons(step.input, static_cast<std::uint8_t>(buttons));
  return step;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

base::Result<Drive> Drive::parse(std::string_view text, std::uint64_t seed) {
  Drive d;
  if (text == "random") {
    d.random_ = true;
    d.rng_ = base::Pcg(seed, 0x626f74);
    return d;
  }
  // split() returns at least one part and parseStep() refuses an empty one, so a cycle that parses
  // has at least one step, as at() needs.
  for (auto part : split(text, ',')) {
    auto step = parseStep(part);
    if (!step) return base::fail(step.error());
    d.period_ += step->seconds;
    d.steps_.push_back(*step);
  }
  return d;
}

wire::Input Drive::at(double t) {
  if (random_) {
    long turn = static_cast<long>(std::floor(std::max(0.0, t) / kTurnSeconds));
    // Draws once per change of turn: 0.1 s and 0.4 s share turn 0, and 0.5 s starts turn 1.
    // Jumping from turn 1 to turn 4 draws once, not three times.
    if (turn != lastTurn_) {
      lastTurn_ = turn;
      current_.Throttle = static_cast<std::int8_t>(static_cast<int>(rng_.below(255)) - 127);
      current_.Steer = static_cast<std::int8_t>(static_cast<int>(rng_.below(255)) - 127);
    }
    return current_;
  }
  // With steps of 1 s and 2 s, t = 4.5 leaves 1.5; taking off the first step leaves 0.5, inside
  // the second.
  double in = std::fmod(std::max(0.0, t), period_);
  for (const auto& s : steps_) {
    if (in < s.seconds) return s.input;
    in -= s.seconds;
  }
  // Reached when rounding in the subtractions leaves a remainder just past the last step.
  return steps_.back().input;
}

// Select is masked to two bits so it cannot spill into Lights. Brake with Select 2 gives 1 + 64 =
// 65, which withButtons() turns back into the same fields.
std::uint8_t buttonsOf(const wire::Input& in) {
  return static_cast<std::uint8_t>(in.Brake | in.Use << 1 | in.Attack << 2 | in.Hold << 3 | in.Cancel << 4 |
                                   (in.Select & 3) << 5 | in.Lights << 7);
}

wire::Input withButtons(wire::Input in, std::uint8_t b) {
  in.Brake = b & 1;
  in.Use = b >> 1 & 1;
  in.Attack = b >> 2 & 1;
  in.Hold = b >> 3 & 1;
  in.Cancel = b >> 4 & 1;
  in.Select = static_cast<std::uint8_t>(b >> 5 & 3);
  in.Lights = b >> 7 & 1;
  return in;
}

// Two little-endian 32-bit numbers, a count byte, then three bytes per input: four inputs take 21
// bytes. The count must fit in one byte.
void encodeInput(const wire::InputMsg& msg, std::vector<std::uint8_t>& out) {
  put32(out, msg.Newest);
  put32(out, msg.AckSnapshot);
  out.push_back(static_cast<std::uint8_t>(msg.Inputs.size()));
  for (const auto& in : msg.Inputs) {
    out.push_back(static_cast<std::uint8_t>(in.Throttle));
    out.push_back(static_cast<std::uint8_t>(in.Steer));
    out.push_back(buttonsOf(in));
  }
}

}  // namespace bot

// Test scripts: steps the bot plays in order after the welcome, one call per input tick.
//
// A script is text with one step per line or between ';'; '#' starts a comment that runs to
// the end of the line. Words are separated by blanks; double quotes keep blanks, ';' and '#'
// inside a word (\" and \\ stand for themselves). A step's first word, or first two ("expect
// own"), name its kind. Every step is parsed when the script is read, so a script with an
// unknown step, a bad number or an open quote fails before the bot connects.
//
// Running, the current step is called once per input tick with what the bot knows (the
// newest snapshot, the messages received) and sets the input sent in that tick, until it
// passes or fails; the next step starts at the next tick, and the script passes when its last
// step has. Kinds live in one table (steps.cpp): a name, a usage line and a parser that turns
// the step's words into a runner, so a new step is one entry and its parser.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "pb/city.pb.h"
#include "wire/input.h"
#include "wire/snapshot.h"

namespace bot {

enum class Status { running, passed, failed };

// What a running step sees and does in one input tick.
struct Tick {
  double elapsed = 0;                                        // seconds since the step's first call
  bool first = false;                                        // this is the step's first call
  const wire::SnapshotView* snap = nullptr;                  // the newest snapshot; none before the first
  std::span<const kiv::city::CityReliable> inbox;            // every reliable message since the welcome
  std::size_t* matched = nullptr;                            // inbox entries before it were matched by an expect
  const std::unordered_set<std::uint32_t>* drove = nullptr;  // the cars the bot has driven
  wire::Input input;                                         // sent this tick; zero unless the step sets it
  std::vector<kiv::city::CityReliable> out;                  // reliable messages to send this tick
  std::string why;                                           // a failing step says why
};

using Run = std::function<Status(Tick&)>;

// What the steps that find places know of the map (-map DIR): the bus stops and the metro
// stations of its places.json, in file order.
struct MapPoints {
  struct stop {
    double x = 0, y = 0;    // where passengers wait
    double bx = 0, by = 0;  // where a bus halts
    double dx = 0, dy = 0;  // direction of travel
  };
  std::vector<stop> stops;
  std::vector<std::pair<double, double>> stations;
};
base::Result<MapPoints> loadMapPoints(const std::string& dir);

// A step's words after its kind's name, the rest of its text as written (for a body in
// protobuf text format), and the map's places when the bot was given a map.
struct Args {
  std::vector<std::string> words;
  std::string raw;
  const MapPoints* map = nullptr;
};

struct StepKind {
  std::string_view name;   // one word, or two separated by a blank
  std::string_view usage;  // for errors and the help text
  base::Result<Run> (*parse)(Args& args);
};

// Every step kind (steps.cpp).
std::span<const StepKind> stepKinds();

class Script {
 public:
  struct Step {
    int line = 0;      // where the step starts in the script
    std::string text;  // as written, without its comment
    Run run;
  };

  // Parses every step; an error reads "script line N: <step>: <why>". map: for the steps
  // that name stops and stations (none: they fail to parse).
  static base::Result<Script> parse(std::string_view text, const MapPoints* map = nullptr);

  bool empty() const { return steps_.empty(); }
  const std::vector<Step>& steps() const { return steps_; }
  // One input tick at `now` seconds: calls the current step and moves on when it passed.
  // Returns passed once the last step has passed, failed when the step failed.
  Status tick(double now, Tick& t);
  // The step running (or the one that failed); null once the script has passed.
  const Step* current() const { return at_ < steps_.size() ? &steps_[at_] : nullptr; }

 private:
  std::vector<Step> steps_;
  std::size_t at_ = 0;
  bool started_ = false;
  double startedAt_ = 0;
};

// Splits one step's text into words, honouring quotes; an open quote fails.
base::Result<std::vector<std::string>> words(std::string_view text);

}  // namespace bot

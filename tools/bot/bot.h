// The headless client: one bot is one player on one DTLS connection.
//
// A bot verifies the server against the PEM file it was given, says hello with its token,
// name, protocol, map id and the other hello fields, then until its time is up: answers every
// datagram with acknowledgements, sends one input message per server tick once welcomed (each
// repeating the few inputs before it, as a real client does against loss), decodes snapshots,
// and prints what it receives as one line each (welcome, reject, notices, panels). With a
// script it plays the script's steps instead of its input stream and stops when the script
// passes or fails. At the end it reports a Summary. Bots share nothing but the printer, so N
// of them run on N threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"
#include "net/dtls.h"

namespace kiv::city {
class CityReliable;
}

namespace bot {

struct MapPoints;

struct Options {
  std::string addr = "127.0.0.1:4433";
  std::string cert;  // PEM file to verify the server against
  std::string token;
  std::string name = "bot";
  std::string mapId = "riverside";  // the bundled map
  std::int64_t protocol = 1;        // data/server/city.json
  std::int64_t clients = 1;
  double duration = 10;  // seconds
  bool json = false;
  std::string drive = "random";
  std::int64_t seed = 1;
  // The rest of the hello.
  std::string vehicle, lang;
  bool spread = false, onFoot = false, tutorial = false, campaign = false;
  std::string script;  // the text of a script (script.h); empty: play the input stream
  std::shared_ptr<const MapPoints> map;  // the map's stops and stations (-map), for the script
};

// What one bot saw, reported at the end.
struct Summary {
  bool welcomed = false;
  std::string reason;  // the reject's reason, or why the bot could not play
  std::uint64_t snapshots = 0;
  std::uint64_t entities = 0;  // distinct entity ids seen in snapshots
  std::uint64_t reliable = 0;  // reliable messages received
  double rttMs = 0;            // mean from an input's sending to the first snapshot acking it
  std::uint32_t entity = 0;    // the player's own car or person, last seen
  double x = 0, y = 0;
  std::int64_t cash = 0;
  std::int64_t health = 0;
  std::string script;     // "passed" or "failed"; empty without a script or before the welcome
  std::int64_t line = 0;  // the failed step's line
  std::string why;        // why it failed
};
constexpr auto jsonFields(base::json::Tag<Summary>) {
  using base::json::field;
  return std::tuple{field("welcomed", &Summary::welcomed),
                    field("reason", &Summary::reason),
                    field("snapshots", &Summary::snapshots),
                    field("entities", &Summary::entities),
                    field("reliable", &Summary::reliable),
                    field("rtt_ms", &Summary::rttMs),
                    field("entity", &Summary::entity),
                    field("x", &Summary::x),
                    field("y", &Summary::y),
                    field("cash", &Summary::cash),
                    field("health", &Summary::health),
                    field("script", &Summary::script),
                    field("line", &Summary::line),
                    field("why", &Summary::why)};
}

// Whole lines to one stream from many threads.
class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}
  void line(std::string_view text);

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// One line for a reliable message from the server: "welcome entity=…", "reject reason=…",
// "notice …", or the panel's case name and its fields in text form.
std::string describe(const kiv::city::CityReliable& msg);

// The summary as the program prints it without -json.
std::string summaryLine(int index, const Summary& s);

// Live counters a progress line reads while the bot runs.
struct Progress {
  std::atomic<bool> welcomed{false};
  std::atomic<std::uint64_t> snapshots{0};
};

// Whether the run counts as a success: welcomed, and the script (if any) passed.
bool succeeded(const Summary& s);

// Plays one bot to the end of its time, or until stop; never throws.
Summary play(const Options& opts, const net::Context& ctx, int index, Printer& events, Progress& progress,
             std::stop_token stop);

}  // namespace bot

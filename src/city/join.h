// Joining's server state: hello jobs in flight, the welcomes that wait for their tick, and
// the number of players welcomed.
//
// A burst of joins must not stall the tick: the completions of hello jobs queue here in the
// order they arrive, and each tick welcomes at most welcomesPerTick of them, oldest first, so
// every join is welcomed in the order its hello passed the checks, none is lost, and the
// work a tick spends on welcomes is bounded. A join stays in flight (and counts against the
// limit of joins in flight) until its welcome has run.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "city/campaign.h"

namespace city {

struct session;

// Welcomes one tick runs at most. A welcome costs a spawn search, the welcome message and its
// log line; 16 a tick at 30 ticks a second take 480 joins a second.
inline constexpr std::size_t welcomesPerTick = 16;

// What the hello job read, for its welcome.
struct joinResult {
  std::shared_ptr<session> ss;
  std::string player;
  std::int64_t cash = 0;
  std::optional<base::Error> err;
  bool learned = true;
  std::int64_t toured = 0;
  std::map<std::string, std::int64_t> accounts;  // bank id -> balance
  campaignRead camp;  // read only for a hello asking for the campaign on a server running one
};

struct joinState {
  std::uint32_t inFlight = 0;      // hellos that passed the checks and are not yet welcomed or refused
  std::deque<joinResult> waiting;  // hello jobs done, in completion order
  int welcomed = 0;                // sessions in `sessions` that are welcomed
};

}  // namespace city

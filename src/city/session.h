// Connections and the session lifecycle: the per-connection reader and its rate limit.
//
// A reader (Server::Serve) announces its session, then turns every datagram into an event
// after a token bucket of max_packets_per_second: the excess of a flood is dropped before it
// costs the tick loop anything, and the session stays. drop and reject run on the tick loop.
#pragma once
#include "base/clock.h"

namespace city {

// Tokens refill continuously at limit per second up to limit; a datagram takes one. A limit of
// 0 or less (or not a number) lets everything through.
class tokenBucket {
 public:
  tokenBucket(double limit, base::TimePoint now) : limit_(limit), tokens_(limit), last_(now) {}
  // Whether a datagram arriving at now passes.
  bool take(base::TimePoint now);

 private:
  double limit_;
  double tokens_;
  base::TimePoint last_;
};

// Every datagram the protocol sends fits; longer ones are the transport's to refuse.
inline constexpr std::size_t readBufferBytes = 2048;

}  // namespace city

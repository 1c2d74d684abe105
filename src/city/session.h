// Connections and the session lifecycle: the reader of each connection, its rate limit, and
// the server's side of the DTLS listener.
//
// A reader runs on its connection's I/O thread. It makes the session and its open event, then
// turns every datagram into an event after a token bucket of max_packets_per_second (the
// excess of a flood is dropped before it costs the tick loop anything, and the session stays),
// and ends with a closed event. It touches nothing of the game: its session only before the
// open event, then the atomic received-bytes counter and its thread's batch of events, which
// the thread posts in one go when its burst of datagrams is done (Server::post). drop and
// reject run on the tick loop.
#pragma once
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "city/server.h"
#include "net/peer.h"
#include "net/udp.h"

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

// Every datagram the protocol sends fits; longer ones are discarded whole by the network.
inline constexpr std::size_t readBufferBytes = 2048;

class reader final : public net::Receiver {
 public:
  // Makes the session of conn and queues its open event in batch, the events of the
  // reader's thread.
  reader(Server& srv, std::shared_ptr<connection> conn, std::vector<event>& batch);
  void received(std::span<const std::uint8_t> datagram) override;
  void closed() override;
  const std::shared_ptr<session>& ss() const { return ss_; }

 private:
  Server& srv_;
  std::vector<event>& batch_;
  std::shared_ptr<session> ss_;
  tokenBucket bucket_;
};

// Serves srv on listener (started here): every new peer gets a reader, a failed handshake is
// logged, and each tick ends by flushing what the sessions queued. The listener must be
// destroyed before srv.
void serve(Server& srv, net::Listener& listener);

}  // namespace city

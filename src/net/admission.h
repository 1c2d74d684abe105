// Who may start a handshake: the listener's caps, shared by all its I/O threads.
//
// Three caps, each checked before a verified hello becomes a handshake, and before even the
// cookie is sent (a peer past a cap gets no answer at all):
// - handshakes in flight, over every I/O thread;
// - connections in all (handshakes and established ones);
// - per source address, connections not yet welcomed by the game, handshakes included, so
//   one host with many ports cannot hold every slot while real players wait. An IPv6 host
//   counts by its /64, the block one subscriber is given.
// With every connection taken, a newcomer with a verified cookie still gets in when some
// established connection has not been welcomed yet: the oldest of those is closed and the
// newcomer takes its place. Idle peers that finished their handshake therefore cannot keep a
// real player out until their deadline; welcomed players are never closed to make room.
// The counts move under one mutex: these are per-connection events (a hello, a handshake's
// end, a welcome, a close), never per-datagram work of an established connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "net/address.h"

namespace net {

class Peer;

struct Limits {
  // Each handshake in flight holds an OpenSSL session (some 50 KB) and costs an ECDHE and an
  // ECDSA operation; 256 lets a full server's worth of players rejoin at once after a
  // network blip while bounding what a flood of verified hellos can hold.
  std::size_t maxHandshakes = 256;
  // Some 25 KB each when established (bench/net measures it); 4096 is far above any city's
  // player limit and still caps the table at about 100 MB.
  std::size_t maxConnections = 4096;
  // Connections one source address may hold before their welcome: a household, an office or
  // a LAN party joining at once fits, and one host can hold at most a quarter of the
  // handshake slots above, however many ports it uses.
  std::size_t pendingPerAddress = 64;
  // A handshake not done this long after its verified hello is abandoned.
  base::Duration handshakeTimeout = std::chrono::seconds(5);
  // An established connection that yields no application datagram this long is closed;
  // zero: never.
  base::Duration idleTimeout{0};
  // The longest application datagram handed up; a longer one is discarded whole, as a
  // socket discards a datagram too big for its reader's buffer.
  std::size_t readBytes = 2048;
};

class Admission {
 public:
  // One connection's place in the counts, from take() to closed(); 0 is none.
  using Seat = std::uint64_t;

  explicit Admission(const Limits& limits) : limits_(limits) {}

  // Whether a verified hello from `from` would be let in now. One that takes over the
  // connection of the same address and port (a restarted client) replaces a connection and
  // frees its pending slot, so only the handshake cap applies to it.
  bool allows(const Address& from, bool replacing) const;
  // Takes a handshake, a connection and a pending slot of from's address; 0 (nothing taken)
  // when a cap is reached. With every connection taken, the oldest established connection
  // not yet welcomed gives up its place: it is asked to close, and its seat is gone.
  Seat take(const Address& from);
  // The handshake of seat ended well: until its welcome, peer may be closed to make room.
  void established(Seat seat, std::weak_ptr<Peer> peer);
  void welcomed(Seat seat);                   // gives back the pending slot; no-op after the first
  void closed(Seat seat, bool handshaking);  // gives back what the seat still holds

  // No peer is let in any more.
  void stop();

  std::size_t handshakes() const;
  std::size_t connections() const;
  std::size_t pending(const Address& from) const;
  std::size_t evicted() const;  // connections closed to make room, since the start

 private:
  struct Host {
    int family = 0;
    std::uint64_t bits = 0;  // the IPv4 address, or the first 64 bits of the IPv6 one
    friend bool operator==(const Host&, const Host&) = default;
  };
  struct HostHash {
    std::size_t operator()(const Host& h) const { return std::hash<std::uint64_t>{}(h.bits ^ h.family); }
  };
  struct Place {
    Host host;
    bool pending = true;
  };
  static Host hostOf(const Address& a);
  bool roomFor(const Host& h) const;
  void unpend(Place& p);

  const Limits limits_;
  mutable std::mutex mu_;
  std::size_t handshakes_ = 0;
  std::size_t connections_ = 0;
  std::size_t evicted_ = 0;
  Seat nextSeat_ = 1;
  std::unordered_map<Host, std::size_t, HostHash> pending_;
  std::unordered_map<Seat, Place> seats_;
  // Established and not welcomed, oldest first (seats grow with time).
  std::map<Seat, std::weak_ptr<Peer>> unwelcomed_;
  bool stopped_ = false;
};

}  // namespace net

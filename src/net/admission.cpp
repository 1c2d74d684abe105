/*
 * Counts handshakes, connections and each host's unwelcomed connections, and decides from the
 * counts who gets in. A seat runs from take() through established() and welcomed() to closed(),
 * giving back part of what it took at each step, and may be closed at any of them. allows()
 * reserves nothing, so take() checks again under the lock: another thread may have used the room
 * in between.
 */
#include "net/admission.h"

#include <netinet/in.h>

#include <cstring>

#include "net/peer.h"

namespace net {

Admission::Host Admission::hostOf(const Address& a) {
  Host h;
  h.family = a.family();
  if (a.family() == AF_INET && a.length() >= sizeof(sockaddr_in)) {
    h.bits = reinterpret_cast<const sockaddr_in*>(a.sockAddr())->sin_addr.s_addr;
  } else if (a.family() == AF_INET6 && a.length() >= sizeof(sockaddr_in6)) {
    const std::uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a.sockAddr())->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
      // An IPv4 client on a dual-stack socket is the same host as over IPv4.
      h.family = AF_INET;
      std::uint32_t v4;
      std::memcpy(&v4, b + 12, sizeof v4);
      h.bits = v4;
    } else {
      std::memcpy(&h.bits, b, sizeof h.bits);
    }
  }
  return h;
}

// Call with mu_ held. A full table still has room while unwelcomed_ offers someone to evict, but
// eviction lifts neither of the other caps: with pendingPerAddress at 64, a host holding 63 gets
// one more and then none.
bool Admission::roomFor(const Host& h) const {
  if (stopped_ || handshakes_ >= limits_.maxHandshakes) return false;
  if (connections_ >= limits_.maxConnections && unwelcomed_.empty()) return false;
  auto it = pending_.find(h);
  return it == pending_.end() || it->second < limits_.pendingPerAddress;
}

// Call with mu_ held. The flag lets welcomed() and closed() both call this while the slot is given
// back once. Counts that reach zero are erased, so pending_ holds only hosts with slots in use.
void Admission::unpend(Place& p) {
  if (!p.pending) return;
  p.pending = false;
  auto it = pending_.find(p.host);
  if (it != pending_.end() && --it->second == 0) pending_.erase(it);
}

bool Admission::allows(const Address& from, bool replacing) const {
  std::lock_guard lock(mu_);
  if (replacing) return !stopped_ && handshakes_ < limits_.maxHandshakes;
  return roomFor(hostOf(from));
}

Admission::Seat Admission::take(const Address& from) {
  const Host h = hostOf(from);
  std::shared_ptr<Peer> victim;
  Seat seat = 0;
  {
    std::lock_guard lock(mu_);
    if (!roomFor(h)) return 0;
    if (connections_ >= limits_.maxConnections) {
      // The newcomer takes the place of the oldest connection still waiting for its welcome.
      auto oldest = unwelcomed_.begin();
      // The weak pointer may already be empty; the seat is freed all the same.
      victim = oldest->second.lock();
      auto place = seats_.find(oldest->first);
      if (place != seats_.end()) {
        unpend(place->second);
        seats_.erase(place);
      }
      unwelcomed_.erase(oldest);
      ++evicted_;
    } else {
      ++connections_;
    }
    ++handshakes_;
    ++pending_[h];
    seat = nextSeat_++;
    seats_.emplace(seat, Place{h, true});
  }
  // Done after the lock is released, so neither close() nor dropping a last reference runs under
  // mu_, which is not recursive.
  if (victim) victim->close();  // on its own I/O thread; its seat is gone, so it gives nothing back
  return seat;
}

void Admission::established(Seat seat, std::weak_ptr<Peer> peer) {
  std::lock_guard lock(mu_);
  if (handshakes_ > 0) --handshakes_;
  auto place = seats_.find(seat);
  // A seat already gone or welcomed is not listed, which keeps it from being evicted later.
  if (place != seats_.end() && place->second.pending) unwelcomed_.emplace(seat, std::move(peer));
}

void Admission::welcomed(Seat seat) {
  std::lock_guard lock(mu_);
  auto place = seats_.find(seat);
  if (place == seats_.end()) return;
  unpend(place->second);
  unwelcomed_.erase(seat);
}

void Admission::closed(Seat seat, bool handshaking) {
  std::lock_guard lock(mu_);
  if (handshaking && handshakes_ > 0) --handshakes_;
  auto place = seats_.find(seat);
  // An evicted seat's connection was handed to the newcomer in take(), so connections_ must not
  // drop for it here.
  if (place == seats_.end()) return;  // never seated, or closed to make room
  unpend(place->second);
  seats_.erase(place);
  unwelcomed_.erase(seat);
  if (connections_ > 0) --connections_;
}

void Admission::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

std::size_t Admission::handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::size_t Admission::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::size_t Admission::evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

std::size_t Admission::pending(const Address& from) const {
  const Host h = hostOf(from);
  std::lock_guard lock(mu_);
  auto it = pending_.find(h);
  return it == pending_.end() ? 0 : it->second;
}

}  // namespace net

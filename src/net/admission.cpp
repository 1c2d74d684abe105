#include "net/admission.h"

#include <netinet/in.h>

#include <cstring>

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

bool Admission::roomFor(const Host& h) const {
  if (stopped_ || handshakes_ >= limits_.maxHandshakes || connections_ >= limits_.maxConnections) return false;
  auto it = pending_.find(h);
  return it == pending_.end() || it->second < limits_.pendingPerAddress;
}

bool Admission::allows(const Address& from, bool replacing) const {
  std::lock_guard lock(mu_);
  if (replacing) return !stopped_ && handshakes_ < limits_.maxHandshakes;
  return roomFor(hostOf(from));
}

bool Admission::take(const Address& from) {
  const Host h = hostOf(from);
  std::lock_guard lock(mu_);
  if (!roomFor(h)) return false;
  ++handshakes_;
  ++connections_;
  ++pending_[h];
  return true;
}

void Admission::handshakeEnded() {
  std::lock_guard lock(mu_);
  if (handshakes_ > 0) --handshakes_;
}

void Admission::welcomed(const Address& from) {
  const Host h = hostOf(from);
  std::lock_guard lock(mu_);
  auto it = pending_.find(h);
  if (it == pending_.end()) return;
  if (--it->second == 0) pending_.erase(it);
}

void Admission::closed() {
  std::lock_guard lock(mu_);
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

std::size_t Admission::pending(const Address& from) const {
  const Host h = hostOf(from);
  std::lock_guard lock(mu_);
  auto it = pending_.find(h);
  return it == pending_.end() ? 0 : it->second;
}

}  // namespace net

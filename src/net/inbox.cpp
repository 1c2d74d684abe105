/*
 * Passes datagrams between threads through a byte ring guarded by one mutex, each stored as a
 * two-byte length followed by its payload. put and take move raw bytes without locking or
 * checking, so push and pop hold mu_ and establish first that the bytes fit or exist.
 */
#include "net/inbox.h"

#include <algorithm>
#include <cstring>

namespace net {
namespace {
constexpr std::size_t kLengthBytes = 2;
}

Inbox::Inbox(std::size_t capacityBytes) : ring_(capacityBytes) {}

void Inbox::put(const std::uint8_t* p, std::size_t n) {
  std::size_t at = (head_ + used_) % ring_.size();
  // A run that crosses the end is copied in two pieces: with a ring of 10, head_ 6 and used_ 2,
  // five bytes go to 8..9 and then 0..2.
  std::size_t first = std::min(n, ring_.size() - at);
  std::memcpy(ring_.data() + at, p, first);
  std::memcpy(ring_.data(), p + first, n - first);
  used_ += n;
}

void Inbox::take(std::uint8_t* p, std::size_t n) {
  std::size_t first = std::min(n, ring_.size() - head_);
  std::memcpy(p, ring_.data() + head_, first);
  std::memcpy(p + first, ring_.data(), n - first);
  head_ = (head_ + n) % ring_.size();
  used_ -= n;
}

bool Inbox::push(std::span<const std::uint8_t> d) {
  if (d.size() > 0xffff) return false;
  std::lock_guard lock(mu_);
  if (closed_ || used_ + kLengthBytes + d.size() > ring_.size()) return false;
  // High byte first: 300 is stored as 1, 44, and pop rebuilds 1 << 8 | 44.
  const std::uint8_t len[kLengthBytes] = {static_cast<std::uint8_t>(d.size() >> 8),
                                          static_cast<std::uint8_t>(d.size())};
  put(len, kLengthBytes);
  put(d.data(), d.size());
  ready_.notify_one();
  return true;
}

Wait Inbox::pop(std::vector<std::uint8_t>& out, base::TimePoint deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || used_ > 0; };
  if (deadline == base::TimePoint::max()) {
    ready_.wait(lock, ready);
  } else if (!ready_.wait_until(lock, deadline, ready)) {
    return Wait::Timeout;
  }
  // Must precede take: close() zeroes used_, so subtracting a length would wrap it.
  if (closed_) return Wait::Closed;
  std::uint8_t len[kLengthBytes];
  take(len, kLengthBytes);
  out.resize(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  take(out.data(), out.size());
  return Wait::Datagram;
}

void Inbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  used_ = 0;
  ready_.notify_all();
}

}  // namespace net

// The datagrams waiting for one connection's reader.
//
// The listener's receiving thread pushes and never waits: a full inbox drops the datagram,
// as a full socket buffer would, so one slow reader never stalls the others. The reader pops,
// waiting until a datagram, its deadline or close. Datagrams sit back to back in one ring of
// bytes allocated once, so a connection costs its capacity and not a slot per datagram.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"

namespace net {

enum class Wait { Datagram, Timeout, Closed };

class Inbox {
 public:
  explicit Inbox(std::size_t capacityBytes);

  // False when the datagram was dropped (inbox full, closed, or longer than 65535 bytes).
  bool push(std::span<const std::uint8_t> datagram);

  // The oldest datagram into out (resized to it); waits until deadline or close. Datagrams
  // still queued at close are discarded.
  Wait pop(std::vector<std::uint8_t>& out, base::TimePoint deadline);

  void close();

 private:
  void put(const std::uint8_t* p, std::size_t n);
  void take(std::uint8_t* p, std::size_t n);

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;  // next byte to take
  std::size_t used_ = 0;
  bool closed_ = false;
};

}  // namespace net

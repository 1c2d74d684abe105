// A client pipe with faults chosen per datagram, in both directions: loss, duplication and
// reordering (a held datagram goes out right after the next one in the same direction).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/conn.h"

namespace nettest {

enum class Dir { ToServer, ToClient };
enum class Fate { Pass, Drop, Duplicate, Hold };

// What a datagram is, for choosing faults: "client_hello", "hello_verify", "server_hello",
// "certificate", "server_key_exchange", "server_hello_done", "client_key_exchange", "ccs",
// "finished" (an encrypted handshake record), "app", "alert", or "other".
std::string kindOf(std::span<const std::uint8_t> datagram);

class FaultPipe : public net::Pipe {
 public:
  using Filter = std::function<Fate(Dir, std::span<const std::uint8_t>)>;
  FaultPipe(std::shared_ptr<net::Pipe> inner, Filter filter) : inner_(std::move(inner)), filter_(std::move(filter)) {}
  void setFilter(Filter f);

  void send(std::span<const std::uint8_t> d) override;
  net::Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) override;
  void close() override { inner_->close(); }

 private:
  Fate fate(Dir dir, std::span<const std::uint8_t> d);

  std::shared_ptr<net::Pipe> inner_;
  std::mutex mu_;
  Filter filter_;
  std::optional<std::vector<std::uint8_t>> held_[2];
  std::deque<std::vector<std::uint8_t>> ready_;  // datagrams for the client that a fault added
};

}  // namespace nettest

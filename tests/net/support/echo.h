// Test helpers shared by the in-memory and loopback tests: one certificate per process, and a
// server task that accepts, shakes hands and echoes every datagram back until its
// connection fails.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "net/cert.h"
#include "net/conn.h"

namespace nettest {

const net::Certificate& testCert();

std::vector<std::uint8_t> bytes(std::string_view s);

class EchoServer {
 public:
  using AcceptFn = std::function<base::Result<std::shared_ptr<net::Conn>>(std::stop_token)>;
  // Serves every accepted connection on its own thread with the given handshake time.
  EchoServer(AcceptFn accept, base::Duration handshake);
  ~EchoServer();

  // Connections whose handshake succeeded, and the errors of those that failed.
  std::vector<std::shared_ptr<net::Conn>> established() const;
  std::vector<std::string> failures() const;
  // Waits up to timeout for n established connections.
  bool waitEstablished(std::size_t n, base::Duration timeout) const;
  bool waitFailures(std::size_t n, base::Duration timeout) const;

 private:
  void serve(std::shared_ptr<net::Conn> conn, std::stop_token stop);

  AcceptFn accept_;
  base::Duration handshake_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> established_;
  std::vector<std::string> failures_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

// Writes data on conn and reads one datagram back within timeout; the text read or an error.
std::string roundTrip(net::Conn& conn, std::string_view data, base::Duration timeout = base::seconds(2));

}  // namespace nettest

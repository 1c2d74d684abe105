// Test helpers shared by the network tests: one certificate per process, a listener on
// loopback whose peers echo every datagram back, and a round trip from a client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "net/cert.h"
#include "net/conn.h"
#include "net/peer.h"
#include "net/udp.h"

namespace nettest {

const net::Certificate& testCert();

std::vector<std::uint8_t> bytes(std::string_view s);

// A loopback address 127.0.<a>.<b>:port, for clients that must come from hosts of their own.
net::Address loopback(unsigned a, unsigned b, unsigned port = 0);

struct EchoOptions {
  net::ListenOptions listen;
  bool welcome = true;         // as a game welcomes a player after the hello
  bool welcomeOnData = false;  // welcomed at its first datagram instead, as a hello would be
  bool echo = true;
  std::string addr = "127.0.0.1:0";
};

// A listener (on a free loopback port) serving an echo: every datagram a peer sends comes back
// in one datagram at the end of the I/O thread's batch.
class EchoServer {
 public:
  explicit EchoServer(EchoOptions opts = {});
  ~EchoServer();
  // Whether the listener could be made (false: listenError says why).
  bool ok() const { return listener_ != nullptr; }
  std::string listenError() const { return error_; }

  net::Listener& listener() { return *listener_; }
  const net::Address& address() const { return listener_->address(); }

  // Peers whose handshake succeeded, the errors of those that failed, what every peer sent
  // (in order), and how many peers closed.
  std::vector<std::shared_ptr<net::Peer>> established() const;
  std::vector<std::string> failures() const;
  std::vector<std::string> received() const;
  std::size_t closedPeers() const;
  // Wait up to timeout for a count to reach n.
  bool waitEstablished(std::size_t n, base::Duration timeout) const;
  bool waitFailures(std::size_t n, base::Duration timeout) const;
  bool waitClosed(std::size_t n, base::Duration timeout) const;
  // Every line logged by the listener.
  std::string logged() const { return sink_->text(); }

 private:
  struct Acceptor;
  struct Receiver;

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::unique_ptr<net::Listener> listener_;
  const bool welcome_, welcomeOnData_, echo_;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<net::Peer>> established_;
  std::vector<std::string> failures_, received_;
  std::size_t closed_ = 0;
};

// Writes data on conn and reads one datagram back within timeout; the text read or an error.
std::string roundTrip(net::Conn& conn, std::string_view data, base::Duration timeout = base::seconds(2));

// A client connection to server from `from` (any local address when empty).
base::Result<std::shared_ptr<net::Conn>> dialFrom(const net::Address& server, const net::Address& from,
                                                  base::Duration within = base::seconds(5));

// Waits until pred holds or timeout passes; the last value of pred.
template <class Pred>
bool eventually(Pred pred, base::Duration timeout) {
  for (auto end = base::Steady::now() + timeout; !pred() && base::Steady::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

}  // namespace nettest

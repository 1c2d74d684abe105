// Many DTLS clients driven by one thread, for floods: each is an OpenSSL client session in
// non-blocking use whose datagrams go through a UDP socket of its own, bound to the address
// it is given (loopback has every 127.x.y.z, so one process can be two thousand hosts).
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "net/address.h"
#include "net/dtls.h"

namespace nettest {

class Swarm {
 public:
  enum class Act {
    Stall,    // echoes the cookie, then re-sends that hello, never answering the server's flight
    Idle,     // completes the handshake, then says nothing and reads nothing
    Junk,     // completes the handshake, then sends datagrams no session can decrypt
    Garbage,  // completes the handshake, then sends records of random bytes
  };

  explicit Swarm(const net::Address& server);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // A client at from that starts at once.
  base::Result<void> add(const net::Address& from, Act act);
  // Drives every client until the time has come.
  void run(base::TimePoint until);
  // How often a stalling client re-sends its hello and a talking one sends (100 ms at first).
  void setEvery(base::Duration every) { every_ = every; }
  // Every established client sends its closing alert.
  void goodbye();
  // Closes every client's socket, without a word to the server.
  void clear();

  std::size_t size() const { return clients_.size(); }
  std::size_t established() const;  // handshakes completed
  std::size_t answered() const;     // clients that heard anything from the server

 private:
  struct Client;
  void drive(Client& c, base::TimePoint now);
  void step(Client& c, base::TimePoint now);

  net::Address server_;
  net::Context ctx_;
  int epoll_ = -1;
  base::Duration every_ = std::chrono::milliseconds(100);
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace nettest

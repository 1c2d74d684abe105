// DTLS over real UDP sockets: the server's listener with its I/O threads, and the client's
// dial.
//
// The listener runs a small fixed set of I/O threads, each with a UDP socket of its own bound
// to the same address (SO_REUSEPORT: the kernel spreads peers over the sockets by their
// address and port, so a peer always reaches the same thread). A thread reads and sends in
// batches (recvmmsg, sendmmsg) and runs its demultiplexer: cookies, handshakes, decryption,
// and the encryption of what its peers queued. No thread exists per peer: a slow or silent
// peer costs its state and nothing else.
//
// Closing the listener turns new peers away but leaves established ones working (the tick
// loop closes them itself at shutdown); destroying it closes every peer, sending each its
// closing alert, and ends the threads.
//
// A dialled connection has a connected socket of its own.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "net/address.h"
#include "net/admission.h"
#include "net/cert.h"
#include "net/conn.h"
#include "net/dtls.h"
#include "net/peer.h"

namespace net {

struct ListenOptions {
  Limits limits;
  unsigned ioThreads = 2;
  base::Logger log;
  // Makes the session DTLSv1_listen runs on; tests make it fail.
  std::function<base::Result<SSL*>(const Context&, Link*)> listenSession;
};

class Listener {
 public:
  // Binds the I/O threads' sockets to addr (an address already in use fails, even by a
  // socket that would share it); the server presents cert. Nothing is read before start().
  static base::Result<std::unique_ptr<Listener>> listen(const Address& addr, const Certificate& cert,
                                                        ListenOptions opts = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the I/O threads; every new peer is offered to acceptor, which must outlive them.
  void start(std::shared_ptr<Acceptor> acceptor);
  // Sends what every peer queued since the last flush: one wake-up per I/O thread.
  void flush();
  // New peers are turned away from now on; established ones stay.
  void close();

  unsigned threads() const { return static_cast<unsigned>(io_.size()); }
  // The bound address (with the port the system chose for port 0).
  const Address& address() const { return address_; }
  // Live counts over all I/O threads.
  std::size_t handshakes() const { return shared_->admission.handshakes(); }
  std::size_t connections() const { return shared_->admission.connections(); }
  std::size_t pending(const Address& from) const { return shared_->admission.pending(from); }
  std::size_t evicted() const { return shared_->admission.evicted(); }

 private:
  struct Io;
  Listener() = default;

  Context ctx_;
  ListenOptions opts_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Acceptor> acceptor_;
  std::vector<std::unique_ptr<Io>> io_;
  Address address_;
};

// A pipe over a UDP socket connected to `to`, bound to `from` when it is not empty.
base::Result<std::shared_ptr<Pipe>> udpPipe(const Address& to, const Address& from = {});

// Client side: a connection to addr, its handshake done before deadline. stop, requested
// during the handshake, ends it with ErrClosed.
base::Result<std::shared_ptr<Conn>> dial(const Address& addr, const Context& ctx, base::TimePoint deadline,
                                         std::stop_token stop = {});

}  // namespace net

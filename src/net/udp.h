// DTLS over real UDP sockets: the server's listener and the client's dial.
//
// The listener owns one UDP socket and one thread that reads it in batches and hands every
// datagram to its demultiplexer; connections write through the same socket. Closing the
// listener stops accepting but leaves established connections working (the tick loop closes
// them itself at shutdown); destroying it ends the thread and closes every connection.
//
// A dialled connection has a connected socket of its own.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "net/address.h"
#include "net/cert.h"
#include "net/conn.h"
#include "net/demux.h"
#include "net/dtls.h"

namespace net {

class Listener {
 public:
  // Binds addr; the server presents cert.
  static base::Result<std::unique_ptr<Listener>> listen(const Address& addr, const Certificate& cert,
                                                        Limits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next new peer whose cookie verified, ready for its handshake. Fails only with
  // ErrListenerClosed, once closed or when stop is requested; that failure is final, so an
  // accept loop ends on it instead of retrying.
  base::Result<std::shared_ptr<Conn>> accept(std::stop_token stop = {}) { return demux_->accept(stop); }
  void close() { demux_->close(); }

  // The bound address (with the port the system chose for port 0).
  const Address& address() const { return address_; }
  const Demux& demux() const { return *demux_; }

 private:
  struct Socket;
  Listener() = default;
  void receive();

  std::shared_ptr<Socket> socket_;
  std::shared_ptr<Demux> demux_;
  Address address_;
  int wake_ = -1;  // an eventfd that ends the receiving thread
  std::jthread thread_;
};

// Client side: a connection to addr, its handshake done before deadline. stop, requested
// during the handshake, ends it with ErrClosed.
base::Result<std::shared_ptr<Conn>> dial(const Address& addr, const Context& ctx, base::TimePoint deadline,
                                         std::stop_token stop = {});

}  // namespace net

// One client DTLS connection.
//
// A Conn is our side of one DTLS session with a server, over a Pipe (the datagrams to and
// from it). One thread runs the handshake and then reads; any thread may write or close. An
// OpenSSL session is not thread-safe, so all record processing (the handshake steps,
// decrypting one datagram, encrypting one write, the closing alert) happens under the
// connection's own mutex, which is never held while waiting for the network: a reader blocked
// on its deadline never delays a writer. (The server's side of a connection is a Peer, driven
// by the listener's I/O threads.)
//
// Guarantees:
// - One write is one datagram; a write longer than maxPayload() is refused, never split.
// - A read returns one whole datagram; a datagram longer than the caller's buffer is
//   discarded whole, as a socket discards a datagram too big for its buffer.
// - close() is idempotent and wakes a blocked read or handshake, which then fail with
//   ErrClosed; an established connection sends its peer a closing alert first.
// - A peer's closing alert ends reads with ErrClosed too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "net/address.h"
#include "net/dtls.h"

namespace net {

inline const base::Error ErrClosed{"net: connection closed"};
inline const base::Error ErrTimeout{"net: i/o timeout"};
inline const base::Error ErrTooLarge{"net: datagram larger than one record"};

enum class Wait { Datagram, Timeout, Closed };

// The datagrams between us and one peer.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Sends one datagram; a datagram that cannot go out is lost, as UDP may lose it.
  virtual void send(std::span<const std::uint8_t> datagram) = 0;
  // The next datagram into out; waits until deadline or close.
  virtual Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) = 0;
  // Wakes a waiting receive; later receives return Closed.
  virtual void close() = 0;
};

class Conn : private Link {
 public:
  // A client connection to remote over pipe; call handshake() next.
  static base::Result<std::shared_ptr<Conn>> client(const Context& ctx, std::shared_ptr<Pipe> pipe, Address remote);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the handshake until it completes, deadline passes (ErrTimeout), stop is requested
  // or the connection is closed (ErrClosed); any failure closes the connection.
  base::Result<void> handshake(base::TimePoint deadline, std::stop_token stop = {});

  // The deadline of later reads; TimePoint::max() (the start value) waits for ever.
  void setReadDeadline(base::TimePoint deadline) { readDeadline_.store(deadline.time_since_epoch().count()); }

  // One datagram of application bytes into buf; ErrTimeout once the read deadline passes
  // (the connection stays usable), ErrClosed after close or the peer's closing alert.
  // Called by one thread at a time (the connection's reader).
  base::Result<std::size_t> read(std::span<std::uint8_t> buf);

  // Sends data as one record in one datagram; any thread. Empty data sends nothing.
  base::Result<void> write(std::span<const std::uint8_t> data);

  void close();

  const Address& remote() const { return peer; }
  bool established() const { return established_.load(); }
  bool closed() const { return closed_.load(); }
  // The largest write, known once established (DTLS_get_data_mtu); 0 before.
  std::size_t maxPayload() const { return maxPayload_.load(); }
  // The suite in use, as OpenSSL names it ("" before the handshake).
  std::string cipher() const;

 private:
  Conn(std::shared_ptr<Pipe> pipe, Address remote);
  void send(std::span<const std::uint8_t> datagram) override { pipe_->send(datagram); }
  // One call of op under the lock, fed with the datagram in rx_ when fresh.
  template <class Op>
  Step step(Op op, bool fresh);
  // Waits for a datagram (fresh), the resend timer (handled here) or the deadline.
  enum class Woke { Datagram, Timer, Deadline, Closed, Failed };
  Woke await(base::TimePoint deadline, base::TimePoint timer, base::Error& err);

  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<Pipe> pipe_;
  std::vector<std::uint8_t> rx_;  // the reader's datagram buffer, reused
  std::atomic<bool> closed_{false};
  std::atomic<bool> established_{false};
  std::atomic<std::size_t> maxPayload_{0};
  std::atomic<base::TimePoint::rep> readDeadline_{base::TimePoint::max().time_since_epoch().count()};
};

}  // namespace net

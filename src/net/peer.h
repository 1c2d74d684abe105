// The server's side of one DTLS connection, and what its user hears of it.
//
// A Peer lives on one I/O thread of the listener, the one its datagrams arrive on, and that
// thread alone touches its OpenSSL session: it drives the handshake as a state machine fed by
// datagrams and resend timers, decrypts what arrives and hands each application datagram to
// the peer's Receiver, and encrypts and sends what was queued. Other threads (the tick loop,
// the snapshot encoders) never run OpenSSL and never wait for the network: write() queues
// plaintext, which the I/O thread encrypts and sends at the listener's next flush, and
// close() asks the I/O thread to close the connection once what was queued before has gone.
//
// Guarantees:
// - One write is one record in one datagram; a write longer than maxPayload() is refused.
// - Writes go out in the order they were queued; a write after close() fails with ErrClosed.
// - The receiver hears every application datagram in order, then closed() once.
// - write() is called by one thread at a time per peer (the tick loop, or the one snapshot
//   encoder that owns the peer's session during a tick); close() and welcomed() by any.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "net/address.h"
#include "net/admission.h"
#include "net/conn.h"
#include "net/dtls.h"
#include "net/hello.h"

namespace net {

class Peer;

// Where an I/O thread's datagrams go: its socket, or a test's network.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void sendTo(const Address& to, std::span<const std::uint8_t> datagram) = 0;
};

// Hears one peer's datagrams, on the peer's I/O thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void received(std::span<const std::uint8_t> datagram) = 0;
  virtual void closed() = 0;
};

// Hears the listener's new peers; every call comes from an I/O thread, named by its index.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // The handshake of peer succeeded; the receiver hears its datagrams (nullptr: close it).
  virtual std::shared_ptr<Receiver> opened(const std::shared_ptr<Peer>& peer, unsigned thread) = 0;
  // A handshake failed or ran out of time.
  virtual void failed(const Address& remote, const base::Error& err) = 0;
  // Thread `thread` has reported everything of one batch of work (a burst of datagrams, the
  // timers, the mail): what its receivers collected can be passed on in one go.
  virtual void batchDone(unsigned thread) = 0;
};

// What the I/O threads of one listener share.
struct Shared {
  Shared(const Limits& l, base::Logger lg) : limits(l), admission(l), log(std::move(lg)) {}
  const Limits limits;
  Admission admission;
  base::Logger log;
  // When a failed listener renewal was last logged (0: never), so a lasting failure is logged
  // once a second and not once per hello.
  std::atomic<base::TimePoint::rep> renewWarned{0};
};

// What other threads hand one I/O thread: peers with queued writes, sent at the next flush,
// and peers to close, closed at once.
class Mail {
 public:
  explicit Mail(std::function<void()> wake) : wake_(std::move(wake)) {}
  void wrote(std::shared_ptr<Peer> p);
  void close(std::shared_ptr<Peer> p);
  void flush();
  // Moves the peers to close, and on a flush the peers that wrote, into the lists given.
  void take(std::vector<std::shared_ptr<Peer>>& closing, std::vector<std::shared_ptr<Peer>>& written);
  // The thread is gone: later requests are ignored.
  void shut();

 private:
  void wake();
  const std::function<void()> wake_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Peer>> written_, closing_;
  bool flush_ = false;
  bool open_ = true;
};

inline const base::Error ErrQueueFull{"net: send queue full"};

class Peer : private Link, public std::enable_shared_from_this<Peer> {
 public:
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Queues data as one datagram for the next flush. Empty data sends nothing.
  base::Result<void> write(std::span<const std::uint8_t> data);
  void close();
  // The game welcomed this peer: it no longer counts against its address's pending cap.
  void welcomed();

  const Address& remote() const { return peer; }
  const ClientHello& hello() const { return hello_; }
  // The largest write (DTLS_get_data_mtu), known once established; 0 before.
  std::size_t maxPayload() const { return maxPayload_.load(std::memory_order_acquire); }
  bool established() const { return established_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class Demux;
  enum class Phase { Handshake, Open, Closed };
  // Plaintext queued between two flushes: a tick's snapshot and reliable burst are a few KB;
  // more means a runaway writer, whose excess is lost as UDP would lose it.
  static constexpr std::size_t kQueueBytes = 64 * 1024;

  Peer(Address remote, ClientHello hello, std::shared_ptr<Shared> shared, std::shared_ptr<Mail> mail, Sender& out);
  void send(std::span<const std::uint8_t> datagram) override;
  // The I/O thread's side of the queue: the buffer written since the last call.
  std::vector<std::uint8_t>& swapQueue();

  const ClientHello hello_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<Mail> mail_;

  // The I/O thread's own.
  Sender& out_;
  SSL* ssl_ = nullptr;
  Phase phase_ = Phase::Handshake;
  base::TimePoint deadline_{};  // of the handshake
  base::TimePoint resendAt_ = base::TimePoint::max();
  base::TimePoint lastRead_{};
  std::size_t slot_ = 0;  // in the demultiplexer's list of handshakes
  Admission::Seat seat_ = 0;  // set before any other thread sees the peer
  std::shared_ptr<Receiver> receiver_;

  std::atomic<bool> established_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> maxPayload_{0};

  // The queue: writers append [u16 length][bytes] to tx_[front_]; the I/O thread swaps.
  std::mutex txMu_;
  std::vector<std::uint8_t> tx_[2];
  unsigned front_ = 0;
  bool queued_ = false;   // in the mail's list of writers
  bool closing_ = false;  // close() was asked for
};

}  // namespace net

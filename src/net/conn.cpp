/*
 * Runs a client DTLS session over a Pipe by alternating two moves: step() makes one OpenSSL call
 * under mu_, then await() waits without the lock for a datagram, the resend timer or the deadline.
 * handshake() and read() are loops over the two, passing fresh when a new datagram lies in rx_.
 * write() and close() take mu_ themselves, so other threads can call them during a wait.
 * handshake() must succeed before write() accepts data.
 */
#include "net/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "net/ssl_error.h"

namespace net {

Conn::Conn(std::shared_ptr<Pipe> pipe, Address remote) : pipe_(std::move(pipe)) { peer = remote; }

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

base::Result<std::shared_ptr<Conn>> Conn::client(const Context& ctx, std::shared_ptr<Pipe> pipe, Address remote) {
  std::shared_ptr<Conn> conn(new Conn(std::move(pipe), remote));
  auto ssl = ctx.newSsl(conn.get());
  if (!ssl) return base::fail(ssl.error());
  conn->ssl_ = *ssl;
  return conn;
}

template <class Op>
Step Conn::step(Op op, bool fresh) {
  std::lock_guard lock(mu_);
  // close() sets closed_ before it takes mu_, so a step that gets the lock after the closing alert
  // finds the flag set.
  if (closed_.load()) return Step{.kind = Step::Failed, .err = ErrClosed};
  if (fresh) pending = rx_;
  ERR_clear_error();
  int rc = op();
  pending = {};
  Step s = classify(ssl_, rc);
  if (s.kind == Step::Closed) return Step{.kind = Step::Failed, .err = ErrClosed};
  return s;
}

Conn::Woke Conn::await(base::TimePoint deadline, base::TimePoint timer, base::Error& err) {
  // A peer that keeps sending records that yield nothing must not keep us past the deadline.
  if (deadline != base::TimePoint::max() && base::Steady::now() >= deadline) {
    err = ErrTimeout;
    return Woke::Deadline;
  }
  // Waits for the nearer of the two: with the deadline 5 s away and the timer 1 s away, it wakes
  // after 1 s, lets OpenSSL resend and reports Timer.
  switch (pipe_->receive(rx_, std::min(deadline, timer))) {
    case Wait::Datagram: return Woke::Datagram;
    case Wait::Closed: err = ErrClosed; return Woke::Closed;
    case Wait::Timeout: break;
  }
  auto now = base::Steady::now();
  if (now >= deadline) {
    err = ErrTimeout;
    return Woke::Deadline;
  }
  if (now < timer) return Woke::Timer;  // woke early; the next step finds the timer again
  std::lock_guard lock(mu_);
  if (closed_.load()) {
    err = ErrClosed;
    return Woke::Closed;
  }
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    err = sslError("dtls resend");
    return Woke::Failed;
  }
  return Woke::Timer;
}

base::Result<void> Conn::handshake(base::TimePoint deadline, std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { close(); });
  base::Error err = ErrClosed;
  bool fresh = false;
  for (;;) {
    Step s = step([this] { return SSL_do_handshake(ssl_); }, fresh);
    if (s.kind == Step::Done) break;
    if (s.kind == Step::Failed) {
      close();
      return base::fail(base::wrap("dtls handshake", *s.err));
    }
    Woke w = await(deadline, s.timer, err);
    if (w == Woke::Closed || w == Woke::Deadline || w == Woke::Failed) {
      close();
      return base::fail(base::wrap("dtls handshake", err));
    }
    fresh = w == Woke::Datagram;
  }
  {
    std::lock_guard lock(mu_);
    // Stored before established_, because a write that saw established_ with the limit still 0
    // would be refused as too large.
    maxPayload_.store(DTLS_get_data_mtu(ssl_));
  }
  established_.store(true);
  return {};
}

base::Result<std::size_t> Conn::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return base::fail("net: read into an empty buffer");
  base::Error err = ErrClosed;
  bool fresh = false;
  int got = 0;
  for (;;) {
    auto deadline = base::TimePoint(base::TimePoint::duration(readDeadline_.load()));
    Step s = step(
        [&] {
          int rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
          got = rc;
          // A full buffer with bytes still pending means a longer record: with a 100 byte buffer
          // and a 300 byte record, the other 200 are read and dropped too. A record of exactly 100
          // leaves nothing pending and is returned.
          if (rc > 0 && static_cast<std::size_t>(rc) == buf.size() && SSL_pending(ssl_) > 0) {
            std::uint8_t rest[256];
            while (SSL_pending(ssl_) > 0 && SSL_read(ssl_, rest, sizeof rest) > 0) {
            }
            got = 0;
            return 1;  // discarded whole; keep reading
          }
          return rc;
        },
        fresh);
    if (s.kind == Step::Done && got > 0) return static_cast<std::size_t>(got);
    if (s.kind == Step::Failed) return base::fail(*s.err);
    // The datagram has been fed already; after a discard, the next step looks for further records
    // before waiting again.
    fresh = false;
    if (s.kind == Step::Done) continue;
    Woke w = await(deadline, s.timer, err);
    if (w == Woke::Closed || w == Woke::Deadline || w == Woke::Failed) return base::fail(err);
    fresh = w == Woke::Datagram;
  }
}

base::Result<void> Conn::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  std::lock_guard lock(mu_);
  if (closed_.load()) return base::fail(ErrClosed);
  if (!established_.load()) return base::fail("net: write before the handshake");
  if (data.size() > maxPayload_.load()) return base::fail(ErrTooLarge);
  ERR_clear_error();
  if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) return base::fail(sslError("dtls write"));
  return {};
}

void Conn::close() {
  // Only the first caller goes on. Do not call with mu_ held, as it is locked below.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    if (established_.load()) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // the closing alert; the peer's answer is not waited for
      ERR_clear_error();
    }
  }
  // Comes last because the alert leaves through the pipe; it also wakes a reader waiting outside
  // mu_.
  pipe_->close();
}

std::string Conn::cipher() const {
  std::lock_guard lock(mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c != nullptr ? SSL_CIPHER_get_name(c) : "";
}

}  // namespace net

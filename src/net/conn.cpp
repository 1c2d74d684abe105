#include "net/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <algorithm>

#include "net/ssl_error.h"

namespace net {

InboxPipe::InboxPipe(std::shared_ptr<Sender> sender, Address to, std::size_t inboxBytes)
    : sender_(std::move(sender)), to_(to), inbox_(inboxBytes) {}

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

base::Result<std::shared_ptr<Conn>> Conn::accepted(SSL* ssl, std::shared_ptr<Pipe> pipe, Address remote,
                                                   ClientHello hello, std::weak_ptr<ConnOwner> owner) {
  std::shared_ptr<Conn> conn(new Conn(std::move(pipe), remote));
  conn->ssl_ = ssl;  // freed with conn from here on
  conn->hello_ = hello;
  conn->owner_ = std::move(owner);
  if (auto r = relink(ssl, conn.get()); !r) return base::fail(r.error());
  return conn;
}

template <class Op>
Conn::Step Conn::step(Op op, bool fresh, base::TimePoint& timer, base::Error& err) {
  std::lock_guard lock(mu_);
  if (closed_.load()) {
    err = ErrClosed;
    return Step::Failed;
  }
  if (fresh) pending = rx_;
  ERR_clear_error();
  int rc = op();
  pending = {};
  if (rc > 0) return Step::Done;
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      timeval left{};
      timer = base::TimePoint::max();
      if (DTLSv1_get_timeout(ssl_, &left) == 1)
        timer = base::Steady::now() + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
      return Step::Again;
    }
    case SSL_ERROR_ZERO_RETURN: err = ErrClosed; return Step::Failed;
    default: {
      err = sslError("dtls");
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) err = base::Error(err.text() + " (" + X509_verify_cert_error_string(verify) + ")");
      return Step::Failed;
    }
  }
}

Conn::Woke Conn::await(base::TimePoint deadline, base::TimePoint timer, base::Error& err) {
  // A peer that keeps sending records that yield nothing must not keep us past the deadline.
  if (deadline != base::TimePoint::max() && base::Steady::now() >= deadline) {
    err = ErrTimeout;
    return Woke::Deadline;
  }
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
  base::TimePoint timer = base::TimePoint::max();
  bool fresh = false;
  for (;;) {
    Step s = step([this] { return SSL_do_handshake(ssl_); }, fresh, timer, err);
    if (s == Step::Done) break;
    if (s == Step::Failed) {
      close();
      return base::fail(base::wrap("dtls handshake", err));
    }
    Woke w = await(deadline, timer, err);
    if (w == Woke::Closed || w == Woke::Deadline || w == Woke::Failed) {
      close();
      return base::fail(base::wrap("dtls handshake", err));
    }
    fresh = w == Woke::Datagram;
  }
  {
    std::lock_guard lock(mu_);
    maxPayload_.store(DTLS_get_data_mtu(ssl_));
  }
  established_.store(true);
  settle();
  return {};
}

base::Result<std::size_t> Conn::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return base::fail("net: read into an empty buffer");
  base::Error err = ErrClosed;
  base::TimePoint timer = base::TimePoint::max();
  bool fresh = false;
  int got = 0;
  for (;;) {
    auto deadline = base::TimePoint(base::TimePoint::duration(readDeadline_.load()));
    Step s = step(
        [&] {
          int rc = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
          got = rc;
          if (rc > 0 && static_cast<std::size_t>(rc) == buf.size() && SSL_pending(ssl_) > 0) {
            std::uint8_t rest[256];
            while (SSL_pending(ssl_) > 0 && SSL_read(ssl_, rest, sizeof rest) > 0) {
            }
            got = 0;
            return 1;  // discarded whole; keep reading
          }
          return rc;
        },
        fresh, timer, err);
    if (s == Step::Done && got > 0) return static_cast<std::size_t>(got);
    if (s == Step::Failed) return base::fail(err);
    fresh = false;
    if (s == Step::Done) continue;
    Woke w = await(deadline, timer, err);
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
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    if (established_.load()) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // the closing alert; the peer's answer is not waited for
      ERR_clear_error();
    }
  }
  pipe_->close();
  settle();
  if (auto owner = owner_.lock()) owner->closed(*this);
}

void Conn::settle() {
  if (settled_.exchange(true)) return;
  if (auto owner = owner_.lock()) owner->handshakeEnded(*this);
}

std::string Conn::cipher() const {
  std::lock_guard lock(mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c != nullptr ? SSL_CIPHER_get_name(c) : "";
}

}  // namespace net

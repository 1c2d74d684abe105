#include "net/demux.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "base/process.h"
#include "net/ssl_error.h"

namespace net {
namespace {

// The HelloVerifyRequest: record header 13, handshake header 12, version 2, cookie 1 + 32.
// A hello no longer than this gets no answer, so no answer outweighs what was sent.
constexpr std::size_t kHelloVerifyBytes = 13 + 12 + 2 + 1 + kCookieBytes;
// Idle peers are looked for this often: read deadlines of seconds need no finer grain.
constexpr base::Duration kSweepEvery = std::chrono::seconds(1);
// A renewal of the listening session that keeps failing is logged this often at most.
constexpr base::Duration kRenewWarnEvery = std::chrono::seconds(1);
// Once this many connections have closed, the heap's free pages go back to the system, at
// most once a second: a crowd leaving would otherwise leave its memory with the process.
constexpr std::size_t kTrimAfterCloses = 32;
constexpr base::Duration kTrimEvery = std::chrono::seconds(1);
// A queue buffer that grew past this after a burst is given back rather than kept.
constexpr std::size_t kKeepQueueBytes = 8 * 1024;

}  // namespace

Demux::Demux(Context ctx, std::shared_ptr<Shared> shared, Acceptor& acceptor, Sender& out, Options opts)
    : ctx_(std::move(ctx)),
      shared_(std::move(shared)),
      acceptor_(acceptor),
      out_(out),
      opts_(std::move(opts)),
      mail_(std::make_shared<Mail>(opts_.wake)),
      rx_(shared_->limits.readBytes + 1) {
  link_.out = &out_;
}

Demux::~Demux() {
  closeAll();
  if (listenSsl_ != nullptr) SSL_free(listenSsl_);
  BIO_ADDR_free(listenPeer_);
}

base::Result<std::unique_ptr<Demux>> Demux::make(Context ctx, std::shared_ptr<Shared> shared, Acceptor& acceptor,
                                                 Sender& out, Options opts) {
  if (!ctx.isServer()) return base::fail("net: demultiplexer needs a server context");
  if (!opts.listenSession) opts.listenSession = [](const Context& c, Link* l) { return c.newSsl(l); };
  std::unique_ptr<Demux> d(new Demux(std::move(ctx), std::move(shared), acceptor, out, std::move(opts)));
  d->listenPeer_ = BIO_ADDR_new();
  if (d->listenPeer_ == nullptr) return base::fail("net: out of memory");
  auto first = d->opts_.listenSession(d->ctx_, &d->link_);
  if (!first) return base::fail(first.error());
  d->listenSsl_ = *first;
  return d;
}

bool Demux::renewListener(base::TimePoint now) {
  if (listenSsl_ != nullptr) SSL_free(listenSsl_);
  listenSsl_ = nullptr;
  auto ssl = opts_.listenSession(ctx_, &link_);
  if (ssl) {
    listenSsl_ = *ssl;
    return true;
  }
  // Retried at the next hello; logged once a second over all I/O threads.
  auto last = shared_->renewWarned.load();
  const auto at = now.time_since_epoch().count();
  if ((last == 0 || at - last >= kRenewWarnEvery.count()) && shared_->renewWarned.compare_exchange_strong(last, at))
    shared_->log.warn("renew listener", {{"err", ssl.error()}});
  return false;
}

void Demux::deliver(const Address& from, std::span<const std::uint8_t> datagram, base::TimePoint now) {
  auto it = routes_.find(from);
  Peer* known = it != routes_.end() ? it->second.get() : nullptr;
  auto hello = peekClientHello(datagram);
  if (known != nullptr && (!hello || hello->random == known->hello_.random)) {
    feed(*known, datagram, now);
    return;
  }
  if (hello) admit(from, datagram, *hello, known, now);
}

void Demux::admit(const Address& from, std::span<const std::uint8_t> datagram, const ClientHello& hello, Peer* old,
                  base::TimePoint now) {
  if (datagram.size() <= kHelloVerifyBytes) return;
  if (!shared_->admission.allows(from, old != nullptr)) return;
  if (listenSsl_ == nullptr && !renewListener(now)) return;
  link_.peer = from;
  link_.pending = datagram;
  ERR_clear_error();
  int rc = DTLSv1_listen(listenSsl_, listenPeer_);
  link_.pending = {};
  ERR_clear_error();
  if (rc < 0) (void)renewListener(now);  // its state is unknown after a fatal error
  if (rc <= 0) return;                   // answered with a cookie, or dropped

  SSL* ssl = std::exchange(listenSsl_, nullptr);
  (void)renewListener(now);
  // The peer restarted and proved its address: the old session ends, freeing its slots.
  if (old != nullptr) finish(*old, true);
  std::shared_ptr<Peer> p(new Peer(from, hello, shared_, mail_, out_));
  p->ssl_ = ssl;  // freed with p from here on
  if (!relink(ssl, p.get())) return;
  p->seat_ = shared_->admission.take(from);
  if (p->seat_ == 0) return;
  p->deadline_ = now + shared_->limits.handshakeTimeout;
  p->slot_ = handshakes_.size();
  handshakes_.push_back(p.get());
  routes_[from] = p;
  handshake(*p, now);  // the server's first flight, for the hello DTLSv1_listen kept
}

void Demux::feed(Peer& p, std::span<const std::uint8_t> datagram, base::TimePoint now) {
  auto self = p.shared_from_this();  // a failure below frees its route, the peer's last owner
  p.pending = datagram;
  if (p.phase_ == Peer::Phase::Handshake) {
    handshake(p, now);
  } else {
    readAll(p, now);
  }
  p.pending = {};
  if (p.phase_ == Peer::Phase::Open) releaseBuffers(p.ssl_);
}

void Demux::handshake(Peer& p, base::TimePoint now) {
  ERR_clear_error();
  Step s = classify(p.ssl_, SSL_do_handshake(p.ssl_));
  switch (s.kind) {
    case Step::Done: establish(p, now); return;
    case Step::Again:
      p.resendAt_ = s.timer;
      handshakeTimer_ = std::min({handshakeTimer_, p.resendAt_, p.deadline_});
      return;
    case Step::Closed: fail(p, base::wrap("dtls handshake", ErrClosed)); return;
    case Step::Failed: fail(p, base::wrap("dtls handshake", *s.err)); return;
  }
}

void Demux::establish(Peer& p, base::TimePoint now) {
  unlistHandshake(p);
  shared_->admission.established(p.seat_, p.weak_from_this());
  p.phase_ = Peer::Phase::Open;
  p.lastRead_ = now;
  p.maxPayload_.store(DTLS_get_data_mtu(p.ssl_), std::memory_order_relaxed);
  p.established_.store(true, std::memory_order_release);
  auto self = p.shared_from_this();
  p.receiver_ = acceptor_.opened(self, opts_.thread);
  reported_ = true;
  if (!p.receiver_) {
    finish(p, true);
    return;
  }
  readAll(p, now);  // records that came in the datagram that ended the handshake
}

void Demux::readAll(Peer& p, base::TimePoint now) {
  const int room = static_cast<int>(rx_.size());
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_read(p.ssl_, rx_.data(), room);
    if (rc > 0) {
      if (rc == room) {
        // Longer than any reader takes: the rest of the record goes too.
        std::uint8_t rest[256];
        while (SSL_pending(p.ssl_) > 0 && SSL_read(p.ssl_, rest, sizeof rest) > 0) {
        }
        continue;
      }
      p.lastRead_ = now;
      p.receiver_->received({rx_.data(), static_cast<std::size_t>(rc)});
      reported_ = true;
      continue;
    }
    Step s = classify(p.ssl_, rc);
    if (s.kind == Step::Again) return;
    finish(p, s.kind != Step::Closed);  // the peer's closing alert needs no answer
    return;
  }
}

void Demux::sendQueued(Peer& p) {
  std::vector<std::uint8_t>& q = p.swapQueue();
  if (!q.empty() && !takeBuffers(p.ssl_)) {
    finish(p, false);
    return;
  }
  for (std::size_t at = 0; at + 2 <= q.size() && p.phase_ == Peer::Phase::Open;) {
    const std::size_t n = static_cast<std::size_t>(q[at]) << 8 | q[at + 1];
    ERR_clear_error();
    if (SSL_write(p.ssl_, q.data() + at + 2, static_cast<int>(n)) <= 0) {
      ERR_clear_error();
      finish(p, false);  // a session that cannot write is broken for good
      break;
    }
    at += 2 + n;
  }
  q.clear();
  if (q.capacity() > kKeepQueueBytes) q = {};
  if (p.phase_ == Peer::Phase::Open) releaseBuffers(p.ssl_);
}

void Demux::fail(Peer& p, const base::Error& err) {
  acceptor_.failed(p.remote(), err);
  reported_ = true;
  finish(p, false);
}

void Demux::finish(Peer& p, bool alert) {
  if (p.phase_ == Peer::Phase::Closed) return;
  auto self = p.shared_from_this();  // p may be the last owner of itself through its route
  const bool handshaking = p.phase_ == Peer::Phase::Handshake;
  if (handshaking) unlistHandshake(p);
  if (p.phase_ == Peer::Phase::Open && alert && takeBuffers(p.ssl_)) {
    ERR_clear_error();
    SSL_shutdown(p.ssl_);  // the closing alert; the peer's answer is not waited for
    ERR_clear_error();
  }
  p.phase_ = Peer::Phase::Closed;
  p.closed_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(p.txMu_);
    p.closing_ = true;
    p.tx_[0] = {};
    p.tx_[1] = {};
  }
  SSL_free(p.ssl_);
  p.ssl_ = nullptr;
  shared_->admission.closed(p.seat_, handshaking);
  if (++closedSinceTrim_ >= kTrimAfterCloses && trimAt_ == base::TimePoint::max())
    trimAt_ = base::Steady::now() + kTrimEvery;
  if (auto it = routes_.find(p.remote()); it != routes_.end() && it->second.get() == &p) routes_.erase(it);
  if (auto r = std::move(p.receiver_)) {
    r->closed();
    reported_ = true;
  }
}

void Demux::unlistHandshake(Peer& p) {
  const std::size_t i = p.slot_;
  if (i >= handshakes_.size() || handshakes_[i] != &p) return;
  handshakes_[i] = handshakes_.back();
  handshakes_[i]->slot_ = i;
  handshakes_.pop_back();
}

void Demux::expire(base::TimePoint now) {
  if (now >= handshakeTimer_) {
    handshakeTimer_ = base::TimePoint::max();
    // Iterating by index: a failure removes its peer and moves the last one into its place.
    for (std::size_t i = 0; i < handshakes_.size();) {
      Peer& p = *handshakes_[i];
      if (now >= p.deadline_) {
        fail(p, base::wrap("dtls handshake", ErrTimeout));
        continue;
      }
      if (now >= p.resendAt_) {
        ERR_clear_error();
        if (DTLSv1_handle_timeout(p.ssl_) < 0) {
          fail(p, base::wrap("dtls handshake", sslError("dtls resend")));
          continue;
        }
        p.resendAt_ = resendAt(p.ssl_);
      }
      handshakeTimer_ = std::min({handshakeTimer_, p.resendAt_, p.deadline_});
      ++i;
    }
  }
  if (now >= nextSweep_) sweep(now);
  if (now >= trimAt_) {
    trimAt_ = base::TimePoint::max();
    closedSinceTrim_ = 0;
    base::returnFreeMemory();
  }
}

void Demux::sweep(base::TimePoint now) {
  nextSweep_ = now + kSweepEvery;
  const base::Duration idle = shared_->limits.idleTimeout;
  if (idle <= base::Duration::zero()) return;
  std::vector<Peer*> silent;
  for (auto& [addr, p] : routes_)
    if (p->phase_ == Peer::Phase::Open && now - p->lastRead_ > idle) silent.push_back(p.get());
  for (Peer* p : silent) finish(*p, true);
}

base::TimePoint Demux::nextTimer() const {
  const bool sweeping = shared_->limits.idleTimeout > base::Duration::zero();
  return std::min({handshakeTimer_, trimAt_, sweeping ? nextSweep_ : base::TimePoint::max()});
}

void Demux::takeMail() {
  mail_->take(closing_, written_);
  for (auto& p : closing_) {
    if (p->phase_ == Peer::Phase::Open) sendQueued(*p);
    finish(*p, true);
  }
  closing_.clear();
  for (auto& p : written_)
    if (p->phase_ == Peer::Phase::Open) sendQueued(*p);
  written_.clear();
}

void Demux::endBatch() {
  if (!reported_) return;
  reported_ = false;
  acceptor_.batchDone(opts_.thread);
}

void Demux::closeAll() {
  mail_->shut();
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(routes_.size());
  for (auto& [addr, p] : routes_) all.push_back(p);
  for (auto& p : all) {
    if (p->phase_ == Peer::Phase::Open) sendQueued(*p);
    finish(*p, true);
  }
  endBatch();
}

}  // namespace net

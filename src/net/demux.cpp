#include "net/demux.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace net {
namespace {

// The HelloVerifyRequest: record header 13, handshake header 12, version 2, cookie 1 + 32.
// A hello no longer than this gets no answer, so no answer outweighs what was sent.
constexpr std::size_t kHelloVerifyBytes = 13 + 12 + 2 + 1 + kCookieBytes;

}  // namespace

Demux::Demux(Context ctx, Limits limits, std::shared_ptr<InboxPipe::Sender> sender)
    : ctx_(std::move(ctx)), limits_(limits), sender_(std::move(sender)) {
  link_.sender = sender_;
}

Demux::~Demux() {
  closeAll();
  if (listenSsl_ != nullptr) SSL_free(listenSsl_);
  BIO_ADDR_free(listenPeer_);
}

base::Result<std::shared_ptr<Demux>> Demux::make(Context ctx, Limits limits,
                                                 std::shared_ptr<InboxPipe::Sender> sender) {
  if (!ctx.isServer()) return base::fail("net: demultiplexer needs a server context");
  std::shared_ptr<Demux> d(new Demux(std::move(ctx), limits, std::move(sender)));
  d->listenPeer_ = BIO_ADDR_new();
  if (d->listenPeer_ == nullptr) return base::fail("net: out of memory");
  if (auto r = d->renewListener(); !r) return base::fail(r.error());
  return d;
}

base::Result<void> Demux::renewListener() {
  auto ssl = ctx_.newSsl(&link_);
  if (!ssl) return base::fail(ssl.error());
  if (listenSsl_ != nullptr) SSL_free(listenSsl_);
  listenSsl_ = *ssl;
  return {};
}

void Demux::deliver(const Address& from, std::span<const std::uint8_t> datagram) {
  Route route;
  {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(from); it != routes_.end()) route = it->second;
  }
  auto hello = peekClientHello(datagram);
  if (route.conn && (!hello || hello->random == route.conn->hello().random)) {
    route.pipe->push(datagram);
    return;
  }
  if (hello) admit(from, datagram, *hello, route.conn);
}

void Demux::admit(const Address& from, std::span<const std::uint8_t> datagram, const ClientHello& hello,
                  const std::shared_ptr<Conn>& old) {
  if (datagram.size() <= kHelloVerifyBytes || listenSsl_ == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (closed_ || handshakes_ >= limits_.maxHandshakes) return;
    if (!old && routes_.size() >= limits_.maxConnections) return;
  }
  link_.peer = from;
  link_.pending = datagram;
  ERR_clear_error();
  int rc = DTLSv1_listen(listenSsl_, listenPeer_);
  link_.pending = {};
  ERR_clear_error();
  if (rc < 0) (void)renewListener();  // its state is unknown after a fatal error
  if (rc <= 0) return;                // answered with a cookie, or dropped

  SSL* ssl = listenSsl_;
  listenSsl_ = nullptr;
  (void)renewListener();
  if (old) old->close();  // the peer restarted and proved its address: the old session ends
  auto pipe = std::make_shared<InboxPipe>(sender_, from, limits_.inboxBytes);
  auto conn = Conn::accepted(ssl, pipe, from, hello, weak_from_this());
  if (!conn) return;
  std::lock_guard lock(mu_);
  if (closed_) return;  // conn is freed unannounced: nobody counted it yet
  routes_[from] = Route{*conn, pipe};
  ++handshakes_;
  backlog_.push_back(*conn);
  acceptable_.notify_one();
}

base::Result<std::shared_ptr<Conn>> Demux::accept(std::stop_token stop) {
  std::unique_lock lock(mu_);
  acceptable_.wait(lock, stop, [&] { return closed_ || !backlog_.empty(); });
  if (closed_ || backlog_.empty()) return base::fail(ErrListenerClosed);
  auto conn = std::move(backlog_.front());
  backlog_.pop_front();
  return conn;
}

void Demux::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  acceptable_.notify_all();
}

void Demux::closeAll() {
  close();
  std::unordered_map<Address, Route, AddressHash> routes;
  {
    std::lock_guard lock(mu_);
    routes.swap(routes_);
    backlog_.clear();
  }
  for (auto& [addr, route] : routes) route.conn->close();
}

void Demux::handshakeEnded(Conn&) {
  std::lock_guard lock(mu_);
  if (handshakes_ > 0) --handshakes_;
}

void Demux::closed(Conn& conn) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(conn.remote());
  if (it != routes_.end() && it->second.conn.get() == &conn) routes_.erase(it);
}

std::size_t Demux::connections() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

std::size_t Demux::handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

}  // namespace net

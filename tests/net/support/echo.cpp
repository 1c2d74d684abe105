/*
 * Runs a listener that records what its peers do and can write their datagrams back, and dials
 * clients that accept its certificate. The listener calls the Acceptor, which records each new
 * peer and gives it a Receiver. Both write into the EchoServer under mu_, and the getters return
 * copies taken under the same lock, so a test can poll while the listener works.
 */
#include "net/support/echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <thread>

namespace nettest {

const net::Certificate& testCert() {
  static const net::Certificate cert = [] {
    auto c = net::generateCertificate("localhost");
    if (!c) std::abort();
    return *c;
  }();
  return cert;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

net::Address loopback(unsigned a, unsigned b, unsigned port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(0x7f000000u | (a & 0xff) << 8 | (b & 0xff));
  return net::Address(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

struct EchoServer::Receiver : net::Receiver {
  EchoServer* s;
  std::shared_ptr<net::Peer> peer;
  void received(std::span<const std::uint8_t> d) override {
    {
      // The lock covers the record alone, so the calls into the peer run without mu_ held.
      std::lock_guard lock(s->mu_);
      s->received_.emplace_back(d.begin(), d.end());
    }
    if (s->welcomeOnData_) peer->welcomed();
    if (s->echo_) (void)peer->write(d);
  }
  void closed() override {
    std::lock_guard lock(s->mu_);
    ++s->closed_;
  }
};

struct EchoServer::Acceptor : net::Acceptor {
  EchoServer* s;
  std::shared_ptr<net::Receiver> opened(const std::shared_ptr<net::Peer>& p, unsigned) override {
    // Welcoming comes before recording, so once waitEstablished has counted a peer, its welcome
    // call has already returned.
    if (s->welcome_) p->welcomed();
    {
      std::lock_guard lock(s->mu_);
      s->established_.push_back(p);
    }
    auto r = std::make_shared<Receiver>();
    r->s = s;
    r->peer = p;
    return r;
  }
  void failed(const net::Address&, const base::Error& err) override {
    std::lock_guard lock(s->mu_);
    s->failures_.push_back(err.text());
  }
  net::Listener* listener = nullptr;  // still there while the listener's destructor closes peers
  // Receivers only write their echoes; this flush sends them when the batch ends.
  void batchDone(unsigned) override { listener->flush(); }
};

EchoServer::EchoServer(EchoOptions opts)
    : welcome_(opts.welcome && !opts.welcomeOnData), welcomeOnData_(opts.welcomeOnData), echo_(opts.echo) {
  opts.listen.log = base::Logger(sink_);
  auto addr = net::resolveUdp(opts.addr);
  if (!addr) std::abort();
  auto l = net::Listener::listen(*addr, testCert(), std::move(opts.listen));
  // A failed listen leaves listener_ null and the reason in error_, so check ok() before
  // listener() or address(), which dereference it. An address that can't be resolved aborts
  // instead.
  if (!l) {
    error_ = l.error().text();
    return;
  }
  listener_ = std::move(*l);
  auto a = std::make_shared<Acceptor>();
  a->s = this;
  // Set before start, as batchDone uses the pointer without a check.
  a->listener = listener_.get();
  listener_->start(a);
}

// Members are destroyed in reverse order of declaration, which would take mu_ and the lists away
// before listener_; the explicit reset turns that round.
EchoServer::~EchoServer() {
  listener_.reset();  // its threads end before the records they write to
}

std::vector<std::shared_ptr<net::Peer>> EchoServer::established() const {
  std::lock_guard lock(mu_);
  return established_;
}

std::vector<std::string> EchoServer::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::vector<std::string> EchoServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t EchoServer::closedPeers() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EchoServer::waitEstablished(std::size_t n, base::Duration timeout) const {
  return eventually([&] { return established().size() >= n; }, timeout);
}

bool EchoServer::waitFailures(std::size_t n, base::Duration timeout) const {
  return eventually([&] { return failures().size() >= n; }, timeout);
}

bool EchoServer::waitClosed(std::size_t n, base::Duration timeout) const {
  return eventually([&] { return closedPeers() >= n; }, timeout);
}

std::string roundTrip(net::Conn& conn, std::string_view data, base::Duration timeout) {
  if (auto w = conn.write(bytes(data)); !w) return "write: " + w.error().text();
  conn.setReadDeadline(base::Steady::now() + timeout);
  std::vector<std::uint8_t> buf(2048);
  auto n = conn.read(buf);
  // Lifted before the result is looked at, so a timed-out read leaves no old deadline on conn for
  // later reads.
  conn.setReadDeadline(base::TimePoint::max());
  if (!n) return "read: " + n.error().text();
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

base::Result<std::shared_ptr<net::Conn>> dialFrom(const net::Address& server, const net::Address& from,
                                                  base::Duration within) {
  // Built on the first dial and shared by later ones. The server's own certificate serves as the
  // CA, and "localhost" matches the name it was generated for.
  static const net::Context ctx = [] {
    auto c = net::Context::client(testCert().pem(), "localhost");
    if (!c) std::abort();
    return *c;
  }();
  auto pipe = net::udpPipe(server, from);
  if (!pipe) return base::fail(pipe.error());
  auto conn = net::Conn::client(ctx, *pipe, server);
  if (!conn) return base::fail(conn.error());
  if (auto r = (*conn)->handshake(base::Steady::now() + within); !r) return base::fail(r.error());
  return conn;
}

}  // namespace nettest

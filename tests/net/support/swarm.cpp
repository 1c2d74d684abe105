#include "net/support/swarm.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/rand.h"
#include "net/support/echo.h"

namespace nettest {

struct Swarm::Client : net::Link {
  int fd = -1;
  SSL* ssl = nullptr;
  Act act = Act::Idle;
  bool stalling = false;            // the hello with the cookie has gone
  bool heard = false;               // anything came from the server
  bool done = false;                // the handshake ended
  bool verified = false;            // the server asked for a cookie
  std::vector<std::uint8_t> hello;  // the last hello sent
  base::TimePoint next{};

  ~Client() override {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  void send(std::span<const std::uint8_t> d) override {
    if (!stalling && !done && d.size() > 13 && d[0] == 22 && d[13] == 1) {
      hello.assign(d.begin(), d.end());
      stalling = act == Act::Stall && verified;
    }
    (void)!::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
  }
};

Swarm::Swarm(const net::Address& server) : server_(server), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  auto ctx = net::Context::client(testCert().pem(), "localhost");
  if (!ctx || epoll_ < 0) std::abort();
  ctx_ = *ctx;
}

Swarm::~Swarm() {
  clear();
  ::close(epoll_);
}

void Swarm::clear() { clients_.clear(); }

base::Result<void> Swarm::add(const net::Address& from, Act act) {
  auto c = std::make_unique<Client>();
  c->act = act;
  c->peer = server_;
  c->fd = ::socket(from.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return base::fail(base::sysError("socket", errno));
  if (::bind(c->fd, from.sockAddr(), from.length()) != 0) return base::fail(base::sysError("bind", errno));
  if (::connect(c->fd, server_.sockAddr(), server_.length()) != 0) return base::fail(base::sysError("connect", errno));
  auto ssl = ctx_.newSsl(c.get());
  if (!ssl) return base::fail(ssl.error());
  c->ssl = *ssl;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c.get();
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev);
  step(*c, base::Steady::now());  // the first hello
  clients_.push_back(std::move(c));
  return {};
}

void Swarm::step(Client& c, base::TimePoint now) {
  ERR_clear_error();
  net::Step s = net::classify(c.ssl, SSL_do_handshake(c.ssl));
  if (s.kind == net::Step::Done) {
    c.done = true;
    c.next = now;
  } else if (s.kind != net::Step::Again) {
    c.done = true;  // failed or closed: it just stops
    c.act = Act::Idle;
  }
}

void Swarm::drive(Client& c, base::TimePoint now) {
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) break;
    c.heard = true;
    if (c.stalling || c.done) continue;  // a stalling or finished client reads nothing more
    if (n > 13 && buf[0] == 22 && buf[13] == 3) c.verified = true;
    c.pending = {buf, static_cast<std::size_t>(n)};
    step(c, now);
    c.pending = {};
  }
}

void Swarm::run(base::TimePoint until) {
  std::vector<epoll_event> ready(256);
  while (base::Steady::now() < until) {
    int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 10);
    const base::TimePoint now = base::Steady::now();
    for (int i = 0; i < n; ++i) drive(*static_cast<Client*>(ready[i].data.ptr), now);
    for (auto& c : clients_) {
      if (c->stalling) {
        if (now < c->next) continue;
        (void)!::send(c->fd, c->hello.data(), c->hello.size(), MSG_NOSIGNAL);
        c->next = now + every_;
        continue;
      }
      if (!c->done) {
        // The timer as it stands now: one that ran out reads as the present moment, which is
        // later than `now`.
        const base::TimePoint resend = net::resendAt(c->ssl);
        if (resend <= base::Steady::now() && DTLSv1_handle_timeout(c->ssl) < 0) c->done = true;
        continue;
      }
      if (c->act == Act::Idle || now < c->next) continue;
      c->next = now + every_;
      std::uint8_t noise[200];
      base::cryptoRandom(std::as_writable_bytes(std::span(noise)));
      if (c->act == Act::Junk) {
        noise[0] = 23, noise[1] = 0xfe, noise[2] = 0xfd;  // looks like application data
        (void)!::send(c->fd, noise, sizeof noise, MSG_NOSIGNAL);
      } else {
        ERR_clear_error();
        (void)SSL_write(c->ssl, noise, sizeof noise);
        ERR_clear_error();
      }
    }
  }
}

void Swarm::goodbye() {
  for (auto& c : clients_) {
    if (!c->done || !SSL_is_init_finished(c->ssl)) continue;
    ERR_clear_error();
    (void)SSL_shutdown(c->ssl);
    ERR_clear_error();
    c->act = Act::Idle;
  }
}

std::size_t Swarm::established() const {
  std::size_t n = 0;
  for (auto& c : clients_) n += c->done && SSL_is_init_finished(c->ssl) ? 1 : 0;
  return n;
}

std::size_t Swarm::answered() const {
  std::size_t n = 0;
  for (auto& c : clients_) n += c->heard ? 1 : 0;
  return n;
}

}  // namespace nettest

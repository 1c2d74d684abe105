#include "net/support/echo.h"

#include <cstdlib>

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

EchoServer::EchoServer(AcceptFn accept, base::Duration handshake) : accept_(std::move(accept)), handshake_(handshake) {
  acceptor_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto conn = accept_(stop);
      if (!conn) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c = *conn](std::stop_token s) { serve(c, s); });
    }
  });
}

EchoServer::~EchoServer() {
  acceptor_.request_stop();
  acceptor_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    for (auto& c : established_) c->close();
  }
  for (auto& w : workers) w.request_stop();
}

void EchoServer::serve(std::shared_ptr<net::Conn> conn, std::stop_token stop) {
  auto hs = conn->handshake(base::Steady::now() + handshake_, stop);
  {
    std::lock_guard lock(mu_);
    if (!hs) {
      failures_.push_back(hs.error().text());
      return;
    }
    established_.push_back(conn);
  }
  std::stop_callback onStop(stop, [&] { conn->close(); });
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto n = conn->read(buf);
    if (!n) return;
    (void)conn->write({buf.data(), *n});
  }
}

std::vector<std::shared_ptr<net::Conn>> EchoServer::established() const {
  std::lock_guard lock(mu_);
  return established_;
}

std::vector<std::string> EchoServer::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

namespace {
template <class Count>
bool waitUntil(Count count, std::size_t n, base::Duration timeout) {
  for (auto end = base::Steady::now() + timeout; count() < n && base::Steady::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return count() >= n;
}
}  // namespace

bool EchoServer::waitEstablished(std::size_t n, base::Duration timeout) const {
  return waitUntil([this] { return established().size(); }, n, timeout);
}

bool EchoServer::waitFailures(std::size_t n, base::Duration timeout) const {
  return waitUntil([this] { return failures().size(); }, n, timeout);
}

std::string roundTrip(net::Conn& conn, std::string_view data, base::Duration timeout) {
  if (auto w = conn.write(bytes(data)); !w) return "write: " + w.error().text();
  conn.setReadDeadline(base::Steady::now() + timeout);
  std::vector<std::uint8_t> buf(2048);
  auto n = conn.read(buf);
  conn.setReadDeadline(base::TimePoint::max());
  if (!n) return "read: " + n.error().text();
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

}  // namespace nettest

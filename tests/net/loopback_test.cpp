// The listener and dial over real UDP sockets on loopback: a handshake pinned to the PEM file
// the server wrote, the handshake deadline, read deadlines, close from another thread, and
// closing the listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "net/support/echo.h"
#include "net/udp.h"

namespace {

using namespace std::chrono_literals;

struct Server {
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<nettest::EchoServer> echo;

  explicit Server(base::Duration handshake = base::seconds(5)) {
    auto addr = net::resolveUdp("127.0.0.1:0");
    auto l = net::Listener::listen(*addr, nettest::testCert());
    if (!l) ADD_FAILURE() << l.error().text();
    listener = std::move(*l);
    echo = std::make_unique<nettest::EchoServer>([p = listener.get()](std::stop_token s) { return p->accept(s); },
                                                 handshake);
  }
  ~Server() {
    echo.reset();
    listener.reset();
  }
};

net::Context clientContext(const std::string& pem) {
  auto ctx = net::Context::client(pem, "localhost");
  if (!ctx) std::abort();
  return *ctx;
}

std::shared_ptr<net::Conn> dialTo(const Server& s) {
  auto c = net::dial(s.listener->address(), clientContext(nettest::testCert().pem()), base::Steady::now() + 5s);
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

TEST(Loopback, HandshakePinnedToTheWrittenPem) {
  Server s;
  std::string path = base::joinPath(testing::TempDir(), "city-loopback-" + std::to_string(::getpid()) + ".pem");
  ASSERT_TRUE(net::writeCertificate(path, nettest::testCert()));
  auto pem = base::readFile(path);
  ::unlink(path.c_str());
  ASSERT_TRUE(pem);
  auto c = net::dial(s.listener->address(), clientContext(*pem), base::Steady::now() + 5s);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(nettest::roundTrip(**c, "over loopback"), "over loopback");
  ASSERT_TRUE(s.echo->waitEstablished(1, base::seconds(2)));
  EXPECT_EQ(s.echo->established()[0]->remote().text().rfind("127.0.0.1:", 0), 0u);
}

// A client pipe over a connected socket that goes silent after its first sends datagrams:
// it asks for the cookie, proves it, and never answers the server's flight.
class StallingPipe : public net::Pipe {
 public:
  StallingPipe(const net::Address& to, int sends) : sends_(sends) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(fd_, to.sockAddr(), to.length());
  }
  ~StallingPipe() override { ::close(fd_); }
  void send(std::span<const std::uint8_t> d) override {
    if (sends_-- > 0) (void)!::send(fd_, d.data(), d.size(), 0);
  }
  net::Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) override {
    while (!closed_.load()) {
      if (base::Steady::now() >= deadline) return net::Wait::Timeout;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      out.resize(4096);
      ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n < 0) continue;
      out.resize(static_cast<std::size_t>(n));
      return net::Wait::Datagram;
    }
    return net::Wait::Closed;
  }
  void close() override { closed_.store(true); }

 private:
  int fd_;
  int sends_;
  std::atomic<bool> closed_{false};
};

TEST(Loopback, HandshakeDeadlineEndsAStallingClient) {
  Server s(300ms);
  auto pipe = std::make_shared<StallingPipe>(s.listener->address(), 2);
  auto client = net::Conn::client(clientContext(nettest::testCert().pem()), pipe, s.listener->address());
  ASSERT_TRUE(client);
  std::jthread stall([&] { (void)(*client)->handshake(base::Steady::now() + 2s); });
  ASSERT_TRUE(s.echo->waitFailures(1, base::seconds(3)));
  auto failures = s.echo->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("i/o timeout"), std::string::npos) << failures[0];
  EXPECT_TRUE(s.echo->established().empty());
  EXPECT_EQ(s.listener->demux().connections(), 0u);
  EXPECT_EQ(s.listener->demux().handshakes(), 0u);
  (*client)->close();
}

TEST(Loopback, ReadDeadlineFiresAndTheConnectionLivesOn) {
  Server s;
  auto c = dialTo(s);
  ASSERT_TRUE(c);
  std::vector<std::uint8_t> buf(64);
  auto start = base::Steady::now();
  c->setReadDeadline(start + 100ms);
  auto r = c->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), net::ErrTimeout)) << r.error().text();
  EXPECT_GE(base::Steady::now() - start, 100ms);
  EXPECT_EQ(nettest::roundTrip(*c, "after"), "after");
}

TEST(Loopback, CloseFromAnotherThreadWakesARead) {
  for (bool serverSide : {true, false}) {
    SCOPED_TRACE(serverSide ? "server side" : "client side");
    auto addr = net::resolveUdp("127.0.0.1:0");
    auto listener = net::Listener::listen(*addr, nettest::testCert());
    ASSERT_TRUE(listener);
    std::shared_ptr<net::Conn> server;
    std::jthread acceptor([&] {
      auto a = (*listener)->accept();
      if (a && (*a)->handshake(base::Steady::now() + 5s)) server = *a;
    });
    auto client = net::dial((*listener)->address(), clientContext(nettest::testCert().pem()), base::Steady::now() + 5s);
    ASSERT_TRUE(client);
    acceptor.join();
    ASSERT_TRUE(server);
    auto reader = serverSide ? server : *client;
    std::atomic<bool> woke{false};
    base::Result<std::size_t> r = 0;
    std::jthread blocked([&] {
      std::vector<std::uint8_t> buf(64);
      r = reader->read(buf);  // no deadline
      woke = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load());
    reader->close();
    blocked.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), net::ErrClosed)) << r.error().text();
    auto w = reader->write(nettest::bytes("late"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::is(w.error(), net::ErrClosed));
  }
}

TEST(Loopback, ClosedListenerStopsAcceptingOnly) {
  Server s;
  auto c = dialTo(s);
  ASSERT_TRUE(c);
  s.listener->close();
  auto again = s.listener->accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), net::ErrListenerClosed));
  EXPECT_EQ(nettest::roundTrip(*c, "still here"), "still here");
  auto late = net::dial(s.listener->address(), clientContext(nettest::testCert().pem()), base::Steady::now() + 300ms);
  EXPECT_FALSE(late);
}

TEST(Loopback, StopTokenCancelsAccept) {
  auto addr = net::resolveUdp("127.0.0.1:0");
  auto listener = net::Listener::listen(*addr, nettest::testCert());
  ASSERT_TRUE(listener);
  std::stop_source stop;
  base::Result<std::shared_ptr<net::Conn>> r = nullptr;
  std::jthread t([&] { r = (*listener)->accept(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), net::ErrListenerClosed));
}

TEST(Address, Resolve) {
  struct Case {
    const char* in;
    const char* text;  // "" when resolving fails
  };
  const Case cases[] = {
      {"127.0.0.1:4433", "127.0.0.1:4433"},
      {"[::1]:9", "[::1]:9"},
      {":4433", "0.0.0.0:4433"},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:http", ""},
      {"no.such.host.invalid:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = net::resolveUdp(c.in);
    ASSERT_EQ(a.has_value(), *c.text != 0) << (a ? a->text() : a.error().text());
    if (a) {
      EXPECT_EQ(a->text(), c.text);
    }
  }
}

}  // namespace

namespace {

TEST(Address, IdentityIgnoresWhatDoesNotNameThePeer) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(4433);
  a.sin6_addr.s6_addr[15] = 1;
  sockaddr_in6 flow = a, port = a, scope = a;
  flow.sin6_flowinfo = htonl(0x12345);
  port.sin6_port = htons(4434);
  scope.sin6_scope_id = 2;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(1);
  sockaddr_in padded = v4;
  padded.sin_zero[3] = 9;
  auto addr = [](const auto& sa) { return net::Address(reinterpret_cast<const sockaddr*>(&sa), sizeof sa); };
  EXPECT_EQ(addr(a), addr(flow));
  EXPECT_NE(addr(a), addr(port));
  EXPECT_NE(addr(a), addr(scope));
  EXPECT_EQ(addr(v4), addr(padded));
  EXPECT_EQ(net::AddressHash{}(addr(v4)), net::AddressHash{}(addr(padded)));
}

TEST(Loopback, Ipv6) {
  auto addr = net::resolveUdp("[::1]:0");
  ASSERT_TRUE(addr);
  auto listener = net::Listener::listen(*addr, nettest::testCert());
  if (!listener) GTEST_SKIP() << "no IPv6 loopback here: " << listener.error().text();
  nettest::EchoServer echo([l = listener->get()](std::stop_token s) { return l->accept(s); }, base::seconds(5));
  auto c = net::dial((*listener)->address(), clientContext(nettest::testCert().pem()), base::Steady::now() + 5s);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(nettest::roundTrip(**c, "six"), "six");
  ASSERT_TRUE(echo.waitEstablished(1, base::seconds(2)));
  EXPECT_EQ(echo.established()[0]->remote().text().rfind("[::1]:", 0), 0u);
}

}  // namespace

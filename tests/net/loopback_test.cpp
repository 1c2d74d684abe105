// The listener and dial over real UDP sockets on loopback: a handshake pinned to the PEM file
// the server wrote, the handshake deadline, read deadlines and idle peers, closing from
// either side, and closing the listener.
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

// Aborts when the PEM does not load, so callers get a plain value they can pass straight on; a bad
// PEM therefore ends the whole test program, not one test.
net::Context clientContext(const std::string& pem) {
  auto ctx = net::Context::client(pem, "localhost");
  if (!ctx) std::abort();
  return *ctx;
}

// A failed dial is recorded here without ending the test, as ASSERT macros need a void function.
// The null returned is why callers assert the pointer before using it.
std::shared_ptr<net::Conn> dialTo(const nettest::EchoServer& s) {
  auto c = net::dial(s.address(), clientContext(nettest::testCert().pem()), base::Steady::now() + 5s);
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

TEST(Loopback, HandshakePinnedToTheWrittenPem) {
  nettest::EchoServer s;
  // The process id keeps test programs running at the same time from writing and unlinking each
  // other's file.
  std::string path = base::joinPath(testing::TempDir(), "city-loopback-" + std::to_string(::getpid()) + ".pem");
  ASSERT_TRUE(net::writeCertificate(path, nettest::testCert()));
  // The text is kept in memory and the file unlinked before the result is checked, so a failed
  // read still removes it.
  auto pem = base::readFile(path);
  ::unlink(path.c_str());
  ASSERT_TRUE(pem);
  auto c = net::dial(s.address(), clientContext(*pem), base::Steady::now() + 5s);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(nettest::roundTrip(**c, "over loopback"), "over loopback");
  ASSERT_TRUE(s.waitEstablished(1, base::seconds(2)));
  // rfind at position 0 is a starts-with test: the client's port differs from run to run, so just
  // the address is compared.
  EXPECT_EQ(s.established()[0]->remote().text().rfind("127.0.0.1:", 0), 0u);
}

// A client pipe over a connected socket that goes silent after its first sends datagrams:
// it asks for the cookie, proves it, and never answers the server's flight.
class StallingPipe : public net::Pipe {
 public:
  StallingPipe(std::shared_ptr<net::Pipe> inner, int sends) : inner_(std::move(inner)), sends_(sends) {}
  // With sends = 2 the counter lets two datagrams through and then goes on below zero. Later ones
  // vanish without an error, so the client believes they were sent.
  void send(std::span<const std::uint8_t> d) override {
    if (sends_-- > 0) inner_->send(d);
  }
  // Receiving still works, so the client does get the server's flight; it is the replies to it
  // that are lost.
  net::Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) override {
    return inner_->receive(out, deadline);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<net::Pipe> inner_;
  int sends_;
};

TEST(Loopback, HandshakeDeadlineEndsAStallingClient) {
  nettest::EchoOptions opts;
  opts.listen.limits.handshakeTimeout = 300ms;
  nettest::EchoServer s(opts);
  // Two sends are the hello without a cookie and the one returning it. One fewer and the server
  // would hold no handshake for the peer, so there would be no deadline to test.
  auto pipe = std::make_shared<StallingPipe>(*net::udpPipe(s.address()), 2);
  auto client = net::Conn::client(clientContext(nettest::testCert().pem()), pipe, s.address());
  ASSERT_TRUE(client);
  // The client may take 2 s, far longer than the server's 300 ms, so it is the server's deadline
  // that runs out first. The handshake blocks, hence the thread.
  std::jthread stall([&] { (void)(*client)->handshake(base::Steady::now() + 2s); });
  ASSERT_TRUE(s.waitFailures(1, base::seconds(3)));
  auto failures = s.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "dtls handshake: net: i/o timeout");
  EXPECT_TRUE(s.established().empty());
  // A timed-out handshake must give back all it was counted under: the connection, the handshake
  // slot and the pending share of 127.0.0.1.
  EXPECT_EQ(s.listener().connections(), 0u);
  EXPECT_EQ(s.listener().handshakes(), 0u);
  EXPECT_EQ(s.listener().pending(nettest::loopback(0, 1)), 0u);
  (*client)->close();
}

TEST(Loopback, ReadDeadlineFiresAndTheConnectionLivesOn) {
  nettest::EchoServer s;
  auto c = dialTo(s);
  ASSERT_TRUE(c);
  std::vector<std::uint8_t> buf(64);
  auto start = base::Steady::now();
  c->setReadDeadline(start + 100ms);
  auto r = c->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), net::ErrTimeout)) << r.error().text();
  // The read may not return early, and the round trip below shows that a timeout, unlike a close,
  // leaves the session usable.
  EXPECT_GE(base::Steady::now() - start, 100ms);
  EXPECT_EQ(nettest::roundTrip(*c, "after"), "after");
}

TEST(Loopback, IdlePeersAreClosed) {
  nettest::EchoOptions opts;
  opts.listen.limits.idleTimeout = 200ms;
  nettest::EchoServer s(opts);
  auto c = dialTo(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(nettest::roundTrip(*c, "one"), "one");
  std::vector<std::uint8_t> buf(64);
  // This deadline is a safety net: if the server did not close the peer, the read would end with
  // ErrTimeout and fail the check below instead of hanging.
  c->setReadDeadline(base::Steady::now() + 3s);
  auto r = c->read(buf);  // the server's closing alert
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), net::ErrClosed)) << r.error().text();
  EXPECT_EQ(s.listener().connections(), 0u);
  EXPECT_EQ(s.closedPeers(), 1u);
}

TEST(Loopback, CloseFromAnotherThreadWakesARead) {
  nettest::EchoServer s;
  auto client = dialTo(s);
  ASSERT_TRUE(client);
  std::atomic<bool> woke{false};
  // Written by the reading thread and looked at after the join, which orders the two accesses;
  // woke is atomic because it is read while that thread still runs.
  base::Result<std::size_t> r = 0;
  std::jthread blocked([&] {
    std::vector<std::uint8_t> buf(64);
    r = client->read(buf);  // no deadline
    woke = true;
  });
  // Gives the thread time to get into read, so that close meets a blocked read and not one that
  // has yet to start.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());
  client->close();
  blocked.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), net::ErrClosed)) << r.error().text();
  auto w = client->write(nettest::bytes("late"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::is(w.error(), net::ErrClosed));
  // The closing alert reached the server, which let the peer go.
  EXPECT_TRUE(s.waitClosed(1, base::seconds(2)));
  EXPECT_TRUE(nettest::eventually([&] { return s.listener().connections() == 0; }, base::seconds(2)));
}

// The server's record buffers are given back between datagrams: a write of its own after the
// peer's datagrams were read, and the closing alert after that, must find them again.
TEST(Loopback, ServerWritesOnItsOwnBetweenReads) {
  nettest::EchoOptions opts;
  // Without the echo, the client can receive nothing but what this test writes through peer.
  opts.echo = false;
  nettest::EchoServer s(opts);
  auto client = dialTo(s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(s.waitEstablished(1, base::seconds(2)));
  auto peer = s.established()[0];
  std::vector<std::uint8_t> buf(64);
  client->setReadDeadline(base::Steady::now() + 2s);
  for (int round = 0; round < 3; ++round) {
    const std::string text = "round " + std::to_string(round);
    ASSERT_TRUE(client->write(nettest::bytes(text)));
    // The server must have finished reading this round's datagram before it writes, or the write
    // could find the buffers still in place and prove nothing.
    ASSERT_TRUE(nettest::eventually([&] { return s.received().size() == std::size_t(round) + 1; }, base::seconds(2)));
    ASSERT_TRUE(peer->write(nettest::bytes("answer " + text)));
    // A write just queues its datagram; without this flush the client could wait for it in vain.
    s.listener().flush();
    auto n = client->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "answer " + text);
  }
  ASSERT_TRUE(client->write(nettest::bytes("bye")));
  // Three rounds and the "bye" make four datagrams.
  ASSERT_TRUE(nettest::eventually([&] { return s.received().size() == 4; }, base::seconds(2)));
  peer->close();
  auto end = client->read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::is(end.error(), net::ErrClosed)) << end.error().text();
}

TEST(Loopback, ServerCloseSendsWhatWasQueuedThenTheAlert) {
  nettest::EchoServer s;
  auto client = dialTo(s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(s.waitEstablished(1, base::seconds(2)));
  auto peer = s.established()[0];
  ASSERT_TRUE(peer->write(nettest::bytes("last words")));
  std::jthread closer([&] { peer->close(); });  // no flush: closing sends the queue first
  closer.join();
  EXPECT_FALSE(peer->write(nettest::bytes("too late")));
  std::vector<std::uint8_t> buf(64);
  client->setReadDeadline(base::Steady::now() + 2s);
  // Order matters here: the queued text has to come out of the first read and the closing alert
  // end the second. An alert sent first would lose the text.
  auto n = client->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "last words");
  auto end = client->read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::is(end.error(), net::ErrClosed)) << end.error().text();
  EXPECT_TRUE(peer->closed());
  EXPECT_EQ(s.listener().connections(), 0u);
}

TEST(Loopback, ClosedListenerStopsAcceptingOnly) {
  nettest::EchoServer s;
  auto c = dialTo(s);
  ASSERT_TRUE(c);
  s.listener().close();
  // Serving this peer needs its datagrams read and answered after the close, so closing the
  // listener may not end the sessions it already accepted.
  EXPECT_EQ(nettest::roundTrip(*c, "still here"), "still here");
  auto late = net::dial(s.address(), clientContext(nettest::testCert().pem()), base::Steady::now() + 300ms);
  EXPECT_FALSE(late);
}

TEST(Loopback, AnAddressInUseIsRefused) {
  nettest::EchoServer s;
  // The address includes the port the first server was given, so both want exactly the same one.
  auto again = net::Listener::listen(s.address(), nettest::testCert());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("bind"), std::string::npos) << again.error().text();
}

TEST(Address, Resolve) {
  struct Case {
    const char* in;
    const char* text;  // "" when resolving fails
  };
  // An empty host means any IPv4 address, and an IPv6 host stands in brackets. A missing, empty or
  // named port is refused. The .invalid domain is reserved, so that name cannot exist.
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
  // Each copy differs from a in one field, so a failed comparison points at that field.
  sockaddr_in6 flow = a, port = a, scope = a;
  flow.sin6_flowinfo = htonl(0x12345);
  port.sin6_port = htons(4434);
  scope.sin6_scope_id = 2;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(1);
  sockaddr_in padded = v4;
  // sin_zero is padding: comparing or hashing the raw bytes would take one IPv4 peer for two.
  padded.sin_zero[3] = 9;
  auto addr = [](const auto& sa) { return net::Address(reinterpret_cast<const sockaddr*>(&sa), sizeof sa); };
  EXPECT_EQ(addr(a), addr(flow));
  EXPECT_NE(addr(a), addr(port));
  EXPECT_NE(addr(a), addr(scope));
  EXPECT_EQ(addr(v4), addr(padded));
  // Equal addresses must hash alike, or a hash table keyed by address could miss a peer it already
  // holds.
  EXPECT_EQ(net::AddressHash{}(addr(v4)), net::AddressHash{}(addr(padded)));
}

TEST(Loopback, Ipv6) {
  nettest::EchoOptions opts;
  opts.addr = "[::1]:0";
  nettest::EchoServer s(opts);
  // A host without IPv6 is no failure. The skip leaves the test here, before anything uses the
  // server's address.
  if (!s.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << s.listenError();
  auto c = dialTo(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(nettest::roundTrip(*c, "six"), "six");
  ASSERT_TRUE(s.waitEstablished(1, base::seconds(2)));
  EXPECT_EQ(s.established()[0]->remote().text().rfind("[::1]:", 0), 0u);
}

}  // namespace

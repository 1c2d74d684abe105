// The listener against clients whose datagrams meet faults: handshakes through lost,
// duplicated and reordered flights, record size limits, restarts from the same address, the
// cookie exchange, the caps, a failing renewal of the listening session, and writers, a
// flush and a close on several threads at once.
#include "net/support/faults.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "net/support/echo.h"

namespace {

using nettest::Dir;
using nettest::Fate;
using nettest::FaultPipe;

constexpr auto kHandshake = std::chrono::seconds(5);
const net::Address kPeer = nettest::loopback(0, 2, 5000);

const net::Context& clientContext() {
  static const net::Context ctx = [] {
    auto c = net::Context::client(nettest::testCert().pem(), "localhost");
    if (!c) std::abort();
    return *c;
  }();
  return ctx;
}

// A client from `from` through a pipe with faults; its handshake is the caller's.
struct Faulty {
  std::shared_ptr<FaultPipe> pipe;
  std::shared_ptr<net::Conn> conn;
};
Faulty faulty(const nettest::EchoServer& s, const net::Address& from, FaultPipe::Filter f = {},
              const net::Context& ctx = clientContext()) {
  Faulty out;
  auto inner = net::udpPipe(s.address(), from);
  if (!inner) ADD_FAILURE() << inner.error().text();
  if (!inner) return out;
  out.pipe = std::make_shared<FaultPipe>(*inner, std::move(f));
  out.conn = *net::Conn::client(ctx, out.pipe, s.address());
  return out;
}

std::shared_ptr<net::Conn> dial(const nettest::EchoServer& s, const net::Address& from, FaultPipe::Filter f = {},
                                base::Duration within = kHandshake, std::string* err = nullptr) {
  auto c = faulty(s, from, std::move(f));
  if (!c.conn) return nullptr;
  if (auto r = c.conn->handshake(base::Steady::now() + within); !r) {
    if (err) *err = r.error().text();
    return nullptr;
  }
  return c.conn;
}

// Drops, duplicates or holds back the first datagram of one kind in one direction; *hit
// tells whether it happened. OpenSSL sends each flight in one datagram, named by its first
// record ("server_hello" is the whole server flight, "ccs" the server's last one).
FaultPipe::Filter once(Dir dir, std::string kind, Fate fate, std::shared_ptr<bool> hit) {
  return [=](Dir d, std::span<const std::uint8_t> dg) {
    if (*hit || d != dir || nettest::kindOf(dg) != kind) return Fate::Pass;
    *hit = true;
    return fate;
  };
}

TEST(Faults, HandshakeSurvivesThem) {
  struct Case {
    const char* name;
    Dir dir;
    const char* kind;
    Fate fate;
  };
  const Case cases[] = {
      {"lost first hello", Dir::ToServer, "client_hello", Fate::Drop},
      {"lost cookie request", Dir::ToClient, "hello_verify", Fate::Drop},
      {"lost server flight", Dir::ToClient, "server_hello", Fate::Drop},
      {"lost client flight", Dir::ToServer, "client_key_exchange", Fate::Drop},
      {"lost last server flight", Dir::ToClient, "ccs", Fate::Drop},
      {"duplicated hello", Dir::ToServer, "client_hello", Fate::Duplicate},
      {"duplicated server flight", Dir::ToClient, "server_hello", Fate::Duplicate},
      {"duplicated client flight", Dir::ToServer, "client_key_exchange", Fate::Duplicate},
      {"server flight overtaken by its resend", Dir::ToClient, "server_hello", Fate::Hold},
      {"client flight overtaken by its resend", Dir::ToServer, "client_key_exchange", Fate::Hold},
  };
  nettest::EchoServer s;
  unsigned port = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hit = std::make_shared<bool>(false);
    std::string err;
    auto client = dial(s, nettest::loopback(0, 2, ++port), once(c.dir, c.kind, c.fate, hit), kHandshake, &err);
    ASSERT_TRUE(client) << err;
    EXPECT_EQ(nettest::roundTrip(*client, "ping"), "ping");
    EXPECT_TRUE(*hit);
    EXPECT_EQ(s.listener().handshakes(), 0u);
  }
  EXPECT_TRUE(s.failures().empty());
}

TEST(Faults, ReorderedDataArrives) {
  for (Dir dir : {Dir::ToServer, Dir::ToClient}) {
    SCOPED_TRACE(dir == Dir::ToServer ? "to server" : "to client");
    nettest::EchoServer s;
    auto c = faulty(s, kPeer);
    ASSERT_TRUE(c.conn->handshake(base::Steady::now() + kHandshake));
    auto hit = std::make_shared<bool>(false);
    c.pipe->setFilter(once(dir, "app", Fate::Hold, hit));
    ASSERT_TRUE(c.conn->write(nettest::bytes("one")));
    ASSERT_TRUE(c.conn->write(nettest::bytes("two")));
    std::multiset<std::string> got;
    std::vector<std::uint8_t> buf(64);
    c.conn->setReadDeadline(base::Steady::now() + std::chrono::seconds(2));
    for (int i = 0; i < 2; ++i) {
      auto n = c.conn->read(buf);
      ASSERT_TRUE(n) << n.error().text();
      got.insert(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
    }
    EXPECT_TRUE(*hit);
    EXPECT_EQ(got, (std::multiset<std::string>{"one", "two"}));
  }
}

TEST(Faults, EveryHelloDuplicated) {
  nettest::EchoServer s;
  auto client = dial(s, kPeer, [](Dir d, std::span<const std::uint8_t> dg) {
    return d == Dir::ToServer && nettest::kindOf(dg) == "client_hello" ? Fate::Duplicate : Fate::Pass;
  });
  ASSERT_TRUE(client);
  EXPECT_EQ(nettest::roundTrip(*client, "x"), "x");
  EXPECT_EQ(s.listener().connections(), 1u);
}

TEST(Faults, PolicyAndRecordSize) {
  nettest::EchoServer s;
  auto client = dial(s, kPeer);
  ASSERT_TRUE(client && s.waitEstablished(1, base::seconds(2)));
  auto server = s.established()[0];
  EXPECT_EQ(client->cipher(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_GE(client->maxPayload(), net::kMaxPacketBytes);
  EXPECT_EQ(client->maxPayload(), server->maxPayload());

  std::string full(client->maxPayload(), 'a');
  full.back() = 'z';
  EXPECT_EQ(nettest::roundTrip(*client, full), full);
  auto tooBig = client->write(nettest::bytes(full + "!"));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(base::is(tooBig.error(), net::ErrTooLarge));
  auto serverTooBig = server->write(nettest::bytes(full + "!"));
  ASSERT_FALSE(serverTooBig);
  EXPECT_TRUE(base::is(serverTooBig.error(), net::ErrTooLarge));
  EXPECT_EQ(nettest::roundTrip(*client, "still fine"), "still fine");
}

TEST(Faults, ReadsLongerThanTheReaderTakesAreDiscardedWhole) {
  for (bool serverSide : {true, false}) {
    SCOPED_TRACE(serverSide ? "server side" : "client side");
    nettest::EchoOptions opts;
    opts.listen.limits.readBytes = 4;
    nettest::EchoServer s(opts);
    auto client = dial(s, kPeer);
    ASSERT_TRUE(client);
    if (serverSide) {
      ASSERT_TRUE(client->write(nettest::bytes("0123456789")));
      EXPECT_EQ(nettest::roundTrip(*client, "ok"), "ok");  // the long one never came back
      EXPECT_EQ(s.received(), (std::vector<std::string>{"ok"}));
      continue;
    }
    ASSERT_TRUE(s.waitEstablished(1, base::seconds(2)));
    auto server = s.established()[0];
    ASSERT_TRUE(server->write(nettest::bytes("0123456789")));
    ASSERT_TRUE(server->write(nettest::bytes("ok")));
    s.listener().flush();
    std::vector<std::uint8_t> small(4);
    client->setReadDeadline(base::Steady::now() + std::chrono::seconds(2));
    auto n = client->read(small);  // the 10-byte datagram is dropped whole; "ok" fits
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(small.begin(), small.begin() + 2), "ok");
    EXPECT_EQ(*n, 2u);
  }
}

TEST(Faults, ClientVerifiesTheServer) {
  auto other = net::generateCertificate("localhost");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string pem;
    std::string host;
  };
  const Case cases[] = {
      {"another certificate", other->pem(), "localhost"},
      {"another host name", nettest::testCert().pem(), "example.com"},
  };
  nettest::EchoServer s;
  unsigned port = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = net::Context::client(c.pem, c.host);
    ASSERT_TRUE(ctx);
    auto client = faulty(s, nettest::loopback(0, 2, ++port), {}, *ctx);
    auto r = client.conn->handshake(base::Steady::now() + kHandshake);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(s.waitFailures(2, base::seconds(3)));  // the clients' alerts end the server's side
  EXPECT_TRUE(nettest::eventually([&] { return s.listener().connections() == 0; }, base::seconds(2)));
}

// Flips a byte of the cookie in every hello that carries one.
FaultPipe::Filter spoilCookies() {
  return [](Dir d, std::span<const std::uint8_t> dg) {
    if (d == Dir::ToServer && nettest::kindOf(dg) == "client_hello" && dg.size() > 62 && dg[60] > 0)
      const_cast<std::uint8_t&>(dg[61]) ^= 0xff;
    return Fate::Pass;
  };
}

TEST(Faults, RestartFromTheSamePeer) {
  for (bool validCookie : {true, false}) {
    SCOPED_TRACE(validCookie ? "valid cookie" : "spoiled cookie");
    nettest::EchoServer s;
    {
      // The client goes away without a word: its socket closes, its session is just gone.
      auto first = dial(s, kPeer);
      ASSERT_TRUE(first);
      ASSERT_TRUE(s.waitEstablished(1, base::seconds(2)));
    }
    auto oldServer = s.established()[0];
    std::string err;
    auto second = dial(s, kPeer, validCookie ? FaultPipe::Filter{} : spoilCookies(),
                       validCookie ? kHandshake : std::chrono::milliseconds(800), &err);
    if (validCookie) {
      ASSERT_TRUE(second) << err;
      EXPECT_EQ(nettest::roundTrip(*second, "new"), "new");
      ASSERT_TRUE(s.waitEstablished(2, base::seconds(2)));
      EXPECT_TRUE(oldServer->closed());
      EXPECT_EQ(s.listener().connections(), 1u);
    } else {
      ASSERT_FALSE(second);
      EXPECT_NE(err.find("i/o timeout"), std::string::npos) << err;
      EXPECT_FALSE(oldServer->closed());  // a hello without a valid cookie ends nobody's session
      EXPECT_EQ(s.listener().connections(), 1u);
      EXPECT_EQ(s.listener().handshakes(), 0u);
    }
  }
}

TEST(Faults, ReplayedHelloOfALiveConnectionIsHarmless) {
  nettest::EchoServer s;
  std::vector<std::uint8_t> lastHello;
  auto c = faulty(s, kPeer, [&](Dir d, std::span<const std::uint8_t> dg) {
    if (d == Dir::ToServer && nettest::kindOf(dg) == "client_hello") lastHello.assign(dg.begin(), dg.end());
    return Fate::Pass;
  });
  ASSERT_TRUE(c.conn->handshake(base::Steady::now() + kHandshake));
  c.pipe->setFilter(nullptr);
  ASSERT_FALSE(lastHello.empty());
  c.pipe->send(lastHello);  // same random: a stray duplicate, not a restart
  EXPECT_EQ(nettest::roundTrip(*c.conn, "alive"), "alive");
  EXPECT_EQ(s.established().size(), 1u);
}

// A plain socket at from, for datagrams the test makes itself.
struct RawPeer {
  int fd = -1;
  RawPeer(const net::Address& from, const net::Address& to) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, from.sockAddr(), from.length()) != 0 || ::connect(fd, to.sockAddr(), to.length()) != 0)
      ADD_FAILURE() << "raw peer socket";
  }
  ~RawPeer() { ::close(fd); }
  void send(std::span<const std::uint8_t> d) const { (void)!::send(fd, d.data(), d.size(), 0); }
  // Every datagram that arrives within wait.
  std::vector<std::vector<std::uint8_t>> answers(base::Duration wait) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto end = base::Steady::now() + wait;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - base::Steady::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
      std::vector<std::uint8_t> d(4096);
      ssize_t n = ::recv(fd, d.data(), d.size(), 0);
      if (n < 0) return out;
      d.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(d));
    }
  }
};

// The first hello of a real client, to replay from elsewhere: its handshake is cut short
// once the hello is out.
std::vector<std::uint8_t> firstHello() {
  struct Capture : net::Pipe {
    std::vector<std::uint8_t> hello;
    void send(std::span<const std::uint8_t> d) override {
      if (hello.empty()) hello.assign(d.begin(), d.end());
    }
    net::Wait receive(std::vector<std::uint8_t>&, base::TimePoint) override { return net::Wait::Closed; }
    void close() override {}
  };
  auto pipe = std::make_shared<Capture>();
  auto c = net::Conn::client(clientContext(), pipe, nettest::loopback(0, 1, 4433));
  (void)(*c)->handshake(base::Steady::now() + std::chrono::seconds(1));
  return pipe->hello;
}

TEST(Faults, UnknownPeersCostNothingButACookie) {
  nettest::EchoServer s;
  const std::vector<std::uint8_t> hello = firstHello();
  ASSERT_FALSE(hello.empty());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool answered;
  };
  std::vector<std::uint8_t> appData = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4};
  std::vector<std::uint8_t> tiny(hello.begin(), hello.begin() + 60);
  const Case cases[] = {
      {"hello without cookie", hello, true},
      {"application data", appData, false},
      {"a hello cut short", tiny, false},
      {"garbage", std::vector<std::uint8_t>(300, 0x16), false},
  };
  unsigned host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer spoofed(nettest::loopback(0, ++host, 6000), s.address());
    spoofed.send(c.datagram);
    auto answers = spoofed.answers(std::chrono::milliseconds(200));
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(nettest::kindOf(answers[0]), "hello_verify");
      EXPECT_LT(answers[0].size(), c.datagram.size());
    }
  }
  EXPECT_EQ(s.listener().connections(), 0u);
  EXPECT_EQ(s.listener().handshakes(), 0u);
}

// A client pipe that passes only its first `sends` datagrams: the hello and the hello with
// the cookie, so the server's handshake waits for an answer that never comes.
class StallingPipe : public net::Pipe {
 public:
  StallingPipe(std::shared_ptr<net::Pipe> inner, int sends) : inner_(std::move(inner)), sends_(sends) {}
  void send(std::span<const std::uint8_t> d) override {
    if (sends_-- > 0) inner_->send(d);
  }
  net::Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) override {
    return inner_->receive(out, deadline);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<net::Pipe> inner_;
  int sends_;
};

TEST(Faults, CapsTurnNewPeersAway) {
  struct Case {
    const char* name;
    net::Limits limits;
    bool completes;       // the first peer holds its slot with a finished handshake
    net::Address second;  // turned away
    net::Address third;   // let in, or not even that
    bool thirdIn;
  };
  net::Limits handshakes, connections, perAddress;
  handshakes.maxHandshakes = 1;
  connections.maxConnections = 1;
  perAddress.pendingPerAddress = 1;
  const Case cases[] = {
      {"handshakes", handshakes, false, nettest::loopback(0, 3, 5000), nettest::loopback(0, 4, 5000), false},
      {"connections", connections, true, nettest::loopback(0, 3, 5000), nettest::loopback(0, 4, 5000), false},
      {"per address", perAddress, true, nettest::loopback(0, 2, 5001), nettest::loopback(0, 4, 5000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::EchoOptions opts;
    opts.listen.limits = c.limits;
    opts.welcome = false;  // nobody joins: the first peer stays pending
    nettest::EchoServer s(opts);
    std::shared_ptr<net::Conn> first;
    std::jthread stall;
    if (c.completes) {
      first = dial(s, kPeer);
      ASSERT_TRUE(first && s.waitEstablished(1, base::seconds(2)));
      // A welcomed player is never closed to make room: past the connection cap, the door is shut.
      if (c.limits.maxConnections == 1) s.established()[0]->welcomed();
    } else {
      auto pipe = std::make_shared<StallingPipe>(*net::udpPipe(s.address(), kPeer), 2);
      first = *net::Conn::client(clientContext(), pipe, s.address());
      stall = std::jthread([&] { (void)first->handshake(base::Steady::now() + std::chrono::seconds(2)); });
      ASSERT_TRUE(nettest::eventually([&] { return s.listener().handshakes() == 1; }, base::seconds(2)));
    }
    const std::vector<std::uint8_t> hello = firstHello();
    RawPeer second(c.second, s.address());
    second.send(hello);
    EXPECT_TRUE(second.answers(std::chrono::milliseconds(200)).empty());  // not even a cookie
    RawPeer third(c.third, s.address());
    third.send(hello);
    EXPECT_EQ(third.answers(std::chrono::milliseconds(200)).size(), c.thirdIn ? 1u : 0u);
    first->close();
  }
}

// With every connection taken, a newcomer takes the place of the oldest connection that has
// not been welcomed; welcomed ones stay, and once every place is a welcomed one the door shuts.
TEST(Faults, PastTheConnectionCapTheOldestUnwelcomedMakesRoom) {
  nettest::EchoOptions opts;
  opts.listen.limits.maxConnections = 3;
  opts.welcome = false;
  nettest::EchoServer s(opts);
  std::vector<std::shared_ptr<net::Conn>> cs;
  for (unsigned i = 0; i < 3; ++i) {
    cs.push_back(dial(s, nettest::loopback(0, 10 + i, 5000)));
    ASSERT_TRUE(cs.back() && s.waitEstablished(i + 1, base::seconds(2)));
  }
  auto peers = s.established();
  peers[1]->welcomed();  // the middle one joins; the first and the last still wait
  auto closedBy = [&](std::size_t i) { return nettest::eventually([&] { return peers[i]->closed(); }, base::seconds(2)); };

  cs.push_back(dial(s, nettest::loopback(0, 20, 5000)));  // takes the first one's place
  ASSERT_TRUE(cs.back());
  EXPECT_TRUE(closedBy(0));
  EXPECT_EQ(nettest::roundTrip(*cs[3], "in"), "in");
  cs.push_back(dial(s, nettest::loopback(0, 21, 5000)));  // and the third one's, not the welcomed one's
  ASSERT_TRUE(cs.back());
  EXPECT_TRUE(closedBy(2));
  EXPECT_FALSE(peers[1]->closed());
  EXPECT_EQ(nettest::roundTrip(*cs[1], "still here"), "still here");
  EXPECT_EQ(s.listener().connections(), 3u);
  EXPECT_EQ(s.listener().evicted(), 2u);
  EXPECT_EQ(s.listener().pending(nettest::loopback(0, 10)), 0u);  // the evicted hold no pending slot

  ASSERT_TRUE(s.waitEstablished(5, base::seconds(2)));
  peers = s.established();
  peers[3]->welcomed();
  peers[4]->welcomed();
  EXPECT_FALSE(dial(s, nettest::loopback(0, 22, 5000), {}, std::chrono::milliseconds(500)));
  EXPECT_EQ(s.listener().connections(), 3u);
  for (auto& c : cs) c->close();
  EXPECT_TRUE(nettest::eventually([&] { return s.listener().connections() == 0; }, base::seconds(2)));
}

TEST(Faults, AWelcomeGivesThePendingSlotBack) {
  nettest::EchoOptions opts;
  opts.listen.limits.pendingPerAddress = 1;
  opts.welcome = false;
  nettest::EchoServer s(opts);
  auto first = dial(s, kPeer);
  ASSERT_TRUE(first && s.waitEstablished(1, base::seconds(2)));
  EXPECT_EQ(s.listener().pending(kPeer), 1u);
  EXPECT_FALSE(dial(s, nettest::loopback(0, 2, 5001), {}, std::chrono::milliseconds(500)));
  s.established()[0]->welcomed();
  s.established()[0]->welcomed();  // once only
  EXPECT_EQ(s.listener().pending(kPeer), 0u);
  EXPECT_TRUE(dial(s, nettest::loopback(0, 2, 5002)));
  first->close();
  EXPECT_TRUE(nettest::eventually([&] { return s.listener().connections() == 1; }, base::seconds(2)));
  EXPECT_EQ(s.listener().pending(kPeer), 1u);  // the second, still unwelcomed
}

TEST(Faults, TheListenerIsRenewedAfterAFailure) {
  std::atomic<bool> failing{false};
  std::atomic<int> calls{0};
  nettest::EchoOptions opts;
  opts.listen.ioThreads = 1;
  opts.listen.listenSession = [&](const net::Context& ctx, net::Link* l) -> base::Result<SSL*> {
    ++calls;
    if (failing.load()) return base::fail("injected failure");
    return ctx.newSsl(l);
  };
  nettest::EchoServer s(opts);
  failing = true;
  // This handshake takes the listening session; its renewal fails.
  auto first = dial(s, kPeer);
  ASSERT_TRUE(first);
  EXPECT_EQ(nettest::roundTrip(*first, "hi"), "hi");
  const std::vector<std::uint8_t> hello = firstHello();
  for (int i = 0; i < 5; ++i) {
    RawPeer p(nettest::loopback(0, 5, 5000 + i), s.address());
    p.send(hello);
    EXPECT_TRUE(p.answers(std::chrono::milliseconds(50)).empty());  // the renewal fails at every hello
  }
  failing = false;
  // The next hello renews it and is answered.
  EXPECT_TRUE(dial(s, nettest::loopback(0, 6, 5000)));
  EXPECT_GE(calls.load(), 3);
  const std::string log = s.logged();
  std::size_t warned = 0;
  for (auto at = log.find("msg=\"renew listener\""); at != std::string::npos;
       at = log.find("msg=\"renew listener\"", at + 1))
    ++warned;
  EXPECT_EQ(warned, 1u) << log;  // all within a second: logged once
  EXPECT_NE(log.find("err=\"injected failure\""), std::string::npos) << log;
}

// The server's side used as the game uses it: one writer thread per peer, the tick's flush
// from another, a close from a third while the client reads and writes.
TEST(Faults, WritersFlushAndCloseAtOnce) {
  nettest::EchoOptions opts;
  opts.echo = false;
  nettest::EchoServer s(opts);
  auto client = dial(s, kPeer);
  ASSERT_TRUE(client && s.waitEstablished(1, base::seconds(2)));
  auto server = s.established()[0];

  constexpr int kEach = 2000;
  std::atomic<int> received{0};
  std::atomic<bool> writing{true};
  std::jthread clientReader([&] {
    std::vector<std::uint8_t> buf(2048);
    client->setReadDeadline(base::Steady::now() + std::chrono::seconds(5));
    while (client->read(buf)) ++received;
  });
  std::jthread clientWriter([&] {
    for (int i = 0; i < kEach; ++i) (void)client->write(nettest::bytes("input"));
  });
  std::jthread flusher([&] {
    while (writing.load()) {
      s.listener().flush();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    std::jthread writer([&] {
      for (int i = 0; i < kEach; ++i) {
        (void)server->write(nettest::bytes("snapshot"));
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  clientWriter.join();
  EXPECT_TRUE(nettest::eventually([&] { return received.load() > kEach / 2; }, base::seconds(5)));
  std::jthread closer([&] { server->close(); });
  closer.join();
  writing = false;
  clientReader.join();  // ends on the closing alert
  EXPECT_TRUE(server->closed());
  EXPECT_TRUE(nettest::eventually([&] { return s.received().size() >= std::size_t{kEach / 2}; }, base::seconds(2)));
}

// Records that never decrypt, always waiting to be read, must not hold a read past its
// deadline. The client's pipe turns into such a flood once established; after a while it
// reports closed, which a read that ignored its deadline would return instead.
class FloodPipe : public net::Pipe {
 public:
  explicit FloodPipe(std::shared_ptr<net::Pipe> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> flooding{false};
  void send(std::span<const std::uint8_t> d) override { inner_->send(d); }
  net::Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) override {
    if (!flooding.load()) return inner_->receive(out, deadline);
    if (start_ == base::TimePoint{}) start_ = base::Steady::now();
    if (base::Steady::now() - start_ > std::chrono::seconds(3)) return net::Wait::Closed;
    out = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 24};
    out.resize(13 + 24, 0x5a);
    return net::Wait::Datagram;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<net::Pipe> inner_;
  base::TimePoint start_{};
};

TEST(Faults, ReadDeadlineHoldsUnderJunk) {
  nettest::EchoServer s;
  auto pipe = std::make_shared<FloodPipe>(*net::udpPipe(s.address(), kPeer));
  auto client = net::Conn::client(clientContext(), pipe, s.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->handshake(base::Steady::now() + kHandshake));
  pipe->flooding = true;
  std::vector<std::uint8_t> buf(64);
  (*client)->setReadDeadline(base::Steady::now() + std::chrono::milliseconds(100));
  auto r = (*client)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), net::ErrTimeout)) << r.error().text();
}

}  // namespace

// A server and clients joined by an in-memory network, no socket: handshakes through lost,
// duplicated and reordered flights, record size limits, restarts from the same address,
// the cookie exchange and the caps.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "net/support/echo.h"
#include "net/support/memnet.h"

namespace {

using nettest::Dir;
using nettest::Fate;
using nettest::MemNet;

// Leaves room for the resends that the fault cases force; a handshake that works ends as soon as
// it is done.
constexpr auto kHandshake = std::chrono::seconds(5);

// One network with an echo server on it. The server's accept function holds a bare pointer to net,
// so net must stay declared first: members are destroyed in reverse order, and the server has to
// go before the network it accepts from.
struct Fixture {
  std::shared_ptr<MemNet> net = MemNet::make(nettest::testCert());
  std::unique_ptr<nettest::EchoServer> server = std::make_unique<nettest::EchoServer>(
      [d = net.get()](std::stop_token s) { return d->demux().accept(s); }, kHandshake);

  // Runs the client's handshake on the calling thread. On failure it returns null and, if err is
  // given, stores the reason there, so a test that expects a refusal can look at the text.
  std::shared_ptr<net::Conn> dial(const net::Address& from, base::Duration within = kHandshake,
                                  std::string* err = nullptr) {
    auto c = net->client(from, nettest::testCert().pem());
    auto r = c->handshake(base::Steady::now() + within);
    if (!r) {
      if (err) *err = r.error().text();
      return nullptr;
    }
    return c;
  }

  // A client from the usual peer and the server's side of it, both established.
  std::pair<std::shared_ptr<net::Conn>, std::shared_ptr<net::Conn>> connected() {
    // The client can finish before the server has listed its side, so established()[0] is valid
    // only after the wait. On failure both pointers are null, and callers check both.
    auto c = dial(nettest::fakeAddress(2, 5000));
    if (!c || !server->waitEstablished(1, base::seconds(2))) return {};
    return {c, server->established()[0]};
  }
};

// Drops, duplicates or holds back the first datagram of one kind in one direction; *hit
// tells whether it happened. OpenSSL sends each flight in one datagram, named by its first
// record ("server_hello" is the whole server flight, "ccs" the server's last one).
MemNet::Filter once(Dir dir, std::string kind, Fate fate, std::shared_ptr<bool> hit) {
  // Capturing by value copies the shared_ptr, not the flag, so the test sees what the filter sets.
  return [=](Dir d, const net::Address&, std::span<const std::uint8_t> dg) {
    // Once the fault has happened everything passes, the resend of the same flight included;
    // otherwise a dropped flight would be dropped again and again and the handshake could not
    // recover.
    if (*hit || d != dir || nettest::kindOf(dg) != kind) return Fate::Pass;
    *hit = true;
    return fate;
  };
}

TEST(Memory, HandshakeSurvivesFaults) {
  struct Case {
    const char* name;
    Dir dir;
    const char* kind;
    Fate fate;
  };
  // A lost last server flight differs from the others: the server has nothing more to wait for, so
  // the client gets through only if its own resent flight makes the server send that last one
  // again.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto hit = std::make_shared<bool>(false);
    // Set before the dial, as the first hello is itself one of the datagrams to be hit.
    f.net->setFilter(once(c.dir, c.kind, c.fate, hit));
    std::string err;
    auto client = f.dial(nettest::fakeAddress(2, 5000), kHandshake, &err);
    ASSERT_TRUE(client) << err;
    EXPECT_EQ(nettest::roundTrip(*client, "ping"), "ping");
    // Without this check a kind that did not turn up, say after a change in how flights are
    // packed, would let the case pass with no fault at all.
    EXPECT_TRUE(*hit);
    EXPECT_TRUE(f.server->waitEstablished(1, base::seconds(2)));
    // The slot must be given back after a disturbed handshake too, or each such peer would use up
    // a part of maxHandshakes.
    EXPECT_EQ(f.net->demux().handshakes(), 0u);
  }
}

TEST(Memory, ReorderedDataArrives) {
  for (Dir dir : {Dir::ToServer, Dir::ToClient}) {
    SCOPED_TRACE(dir == Dir::ToServer ? "to server" : "to client");
    Fixture f;
    auto client = f.dial(nettest::fakeAddress(2, 5000));
    ASSERT_TRUE(client);
    auto hit = std::make_shared<bool>(false);
    // Set after the handshake, so the first "app" datagram in the chosen direction is "one" or its
    // echo, and "two" can overtake it.
    f.net->setFilter(once(dir, "app", Fate::Hold, hit));
    ASSERT_TRUE(client->write(nettest::bytes("one")));
    ASSERT_TRUE(client->write(nettest::bytes("two")));
    // DTLS keeps no order between datagrams, so the test asks that both texts arrive once each, in
    // whichever order.
    std::multiset<std::string> got;
    std::vector<std::uint8_t> buf(64);
    client->setReadDeadline(base::Steady::now() + std::chrono::seconds(2));
    for (int i = 0; i < 2; ++i) {
      auto n = client->read(buf);
      ASSERT_TRUE(n) << n.error().text();
      got.insert(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
    }
    EXPECT_TRUE(*hit);
    EXPECT_EQ(got, (std::multiset<std::string>{"one", "two"}));
  }
}

TEST(Memory, EveryHelloDuplicated) {
  Fixture f;
  // The client sends one hello without a cookie and one with it, and both arrive twice. The second
  // copy of the one with the cookie must find the handshake already begun, not start another.
  f.net->setFilter([](Dir d, const net::Address&, std::span<const std::uint8_t> dg) {
    return d == Dir::ToServer && nettest::kindOf(dg) == "client_hello" ? Fate::Duplicate : Fate::Pass;
  });
  auto client = f.dial(nettest::fakeAddress(2, 5000));
  ASSERT_TRUE(client);
  EXPECT_EQ(nettest::roundTrip(*client, "x"), "x");
  EXPECT_EQ(f.net->demux().connections(), 1u);
}

TEST(Memory, PolicyAndRecordSize) {
  Fixture f;
  auto [client, server] = f.connected();
  ASSERT_TRUE(client && server);
  // Pins the one suite that both sides must settle on, so a change of policy or library that picks
  // another shows up here.
  EXPECT_EQ(client->cipher(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  // The largest packet has to fit into one record, as write refuses what is longer and does not
  // split it.
  EXPECT_GE(client->maxPayload(), net::kMaxPacketBytes);
  EXPECT_EQ(client->maxPayload(), server->maxPayload());

  std::string full(client->maxPayload(), 'a');
  // The different last byte makes a payload that lost or garbled its end unequal to the one sent.
  full.back() = 'z';
  EXPECT_EQ(nettest::roundTrip(*client, full), full);
  // One byte past the limit: a payload of maxPayload() bytes passed above, and one more is
  // refused. The refusal must not harm the session, as the next round trip shows.
  auto tooBig = client->write(nettest::bytes(full + "!"));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(base::is(tooBig.error(), net::ErrTooLarge));
  EXPECT_EQ(nettest::roundTrip(*client, "still fine"), "still fine");
}

TEST(Memory, ReadIntoShortBufferDropsTheDatagram) {
  Fixture f;
  auto client = f.dial(nettest::fakeAddress(2, 5000));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write(nettest::bytes("0123456789")));
  ASSERT_TRUE(client->write(nettest::bytes("ok")));
  // Four bytes are too few for the first echo of ten and enough for the second of two, so a single
  // read tells dropping from truncating: truncation would return "0123".
  std::vector<std::uint8_t> small(4);
  client->setReadDeadline(base::Steady::now() + std::chrono::seconds(2));
  auto n = client->read(small);  // the 10-byte echo is dropped whole; "ok" fits
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(small.begin(), small.begin() + 2), "ok");
  EXPECT_EQ(*n, 2u);
}

TEST(Memory, ClientVerifiesTheServer) {
  // Made for the same host name, so the first case can fail on the certificate alone; the second
  // keeps the right certificate and changes just the name.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto client = f.net->client(nettest::fakeAddress(2, 5000), c.pem, c.host);
    auto r = client->handshake(base::Steady::now() + kHandshake);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
    // The server's side has to end as well and not stay behind as a half-open handshake.
    EXPECT_TRUE(f.server->waitFailures(1, base::seconds(3)));
  }
}

TEST(Memory, PeerCloseEndsRead) {
  Fixture f;
  auto [client, server] = f.connected();
  ASSERT_TRUE(client && server);
  server->close();
  std::vector<std::uint8_t> buf(64);
  client->setReadDeadline(base::Steady::now() + std::chrono::seconds(2));
  auto n = client->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::is(n.error(), net::ErrClosed)) << n.error().text();
  // Checked without waiting: by the time the client has read the alert, the peer must already be
  // out of the table.
  EXPECT_EQ(f.net->demux().connections(), 0u);
}

// Flips a byte of the cookie in every hello from peer that carries one.
MemNet::Filter spoilCookies(const net::Address& peer) {
  return [peer](Dir d, const net::Address& from, std::span<const std::uint8_t> dg) {
    // The record header takes 13 bytes, the handshake header 12, the version 2 and the random 32,
    // so byte 59 is the session id length. With an empty session id, byte 60 is the cookie length
    // and byte 61 the cookie's first byte. A first hello has 0 at byte 60 and is left alone.
    if (d == Dir::ToServer && from == peer && nettest::kindOf(dg) == "client_hello" && dg.size() > 62 && dg[60] > 0)
      const_cast<std::uint8_t&>(dg[61]) ^= 0xff;
    // The datagram was changed in place, so passing it on delivers the spoiled bytes.
    return Fate::Pass;
  };
}

TEST(Memory, RestartFromTheSamePeer) {
  const auto peer = nettest::fakeAddress(2, 5000);
  // A returned cookie proves that the new hello comes from the peer's own address, so it may
  // replace the old session. Without that proof, a hello with a forged source address must not end
  // it.
  for (bool validCookie : {true, false}) {
    SCOPED_TRACE(validCookie ? "valid cookie" : "spoiled cookie");
    Fixture f;
    auto first = f.dial(peer);
    ASSERT_TRUE(first);
    ASSERT_TRUE(f.server->waitEstablished(1, base::seconds(2)));
    auto oldServer = f.server->established()[0];

    // Set after the first dial, so the old session was made with an intact cookie.
    if (!validCookie) f.net->setFilter(spoilCookies(peer));
    std::string err;
    // The spoiled case is expected to run out of time, so it gets 800 ms, enough for several
    // resends.
    auto second = f.dial(peer, validCookie ? kHandshake : std::chrono::milliseconds(800), &err);
    if (validCookie) {
      ASSERT_TRUE(second) << err;
      EXPECT_EQ(nettest::roundTrip(*second, "new"), "new");
      // established() keeps the replaced connection too, hence two here but one in the demux
      // below.
      ASSERT_TRUE(f.server->waitEstablished(2, base::seconds(2)));
      EXPECT_TRUE(oldServer->closed());
      EXPECT_EQ(f.net->demux().connections(), 1u);
    } else {
      ASSERT_FALSE(second);
      EXPECT_NE(err.find("i/o timeout"), std::string::npos) << err;
      // Every spoiled hello was answered with a fresh cookie request and nothing else...
      int cookieRequests = 0;
      for (auto& d : f.net->sentTo(peer)) cookieRequests += nettest::kindOf(d) == "hello_verify";
      EXPECT_GE(cookieRequests, 3);
      // ...and the old session lives on.
      EXPECT_FALSE(oldServer->closed());
      EXPECT_EQ(f.net->demux().connections(), 1u);
      EXPECT_EQ(f.net->demux().handshakes(), 0u);
    }
  }
}

TEST(Memory, ReplayedHelloOfALiveConnectionIsHarmless) {
  Fixture f;
  const auto peer = nettest::fakeAddress(2, 5000);
  std::vector<std::uint8_t> lastHello;
  f.net->setFilter([&](Dir d, const net::Address&, std::span<const std::uint8_t> dg) {
    // Each hello overwrites the one before, so what remains is the last, which carries a valid
    // cookie. The cookie alone would thus allow a restart; the unchanged random must prevent it.
    if (d == Dir::ToServer && nettest::kindOf(dg) == "client_hello") lastHello.assign(dg.begin(), dg.end());
    return Fate::Pass;
  });
  auto client = f.dial(peer);
  ASSERT_TRUE(client);
  // From here on nothing writes lastHello while inject reads it.
  f.net->setFilter(nullptr);
  ASSERT_FALSE(lastHello.empty());
  f.net->inject(peer, lastHello);  // same random: a stray duplicate, not a restart
  EXPECT_EQ(nettest::roundTrip(*client, "alive"), "alive");
  EXPECT_EQ(f.server->established().size(), 1u);
}

TEST(Memory, UnknownPeersCostNothingButACookie) {
  Fixture f;
  // Capture a real first hello to replay from many spoofed addresses.
  std::vector<std::uint8_t> hello;
  f.net->setFilter([&](Dir d, const net::Address&, std::span<const std::uint8_t> dg) {
    // Keeps the first hello, the one without a cookie, and ignores later ones.
    if (d == Dir::ToServer && hello.empty() && nettest::kindOf(dg) == "client_hello")
      hello.assign(dg.begin(), dg.end());
    return Fate::Pass;
  });
  ASSERT_TRUE(f.dial(nettest::fakeAddress(2, 5000)));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool answered;
  };
  // A 13-byte record header of application data in epoch 1 with length 4, then four bytes: well
  // formed, but from a peer without a session.
  std::vector<std::uint8_t> appData = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4};
  // Bytes 0 to 59 end just before the cookie length at byte 60, while the headers still announce
  // the full hello.
  std::vector<std::uint8_t> tiny(hello.begin(), hello.begin() + 60);
  const Case cases[] = {
      {"hello without cookie", hello, true},
      {"application data", appData, false},
      {"a hello cut short", tiny, false},
      {"garbage", std::vector<std::uint8_t>(300, 0x16), false},
  };
  // Incremented before use, so the cases come from hosts 11 to 14 and sentTo counts the answers to
  // one case alone.
  unsigned host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spoofed = nettest::fakeAddress(++host, 6000);
    f.net->inject(spoofed, c.datagram);
    auto answers = f.net->sentTo(spoofed);
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(nettest::kindOf(answers[0]), "hello_verify");
      // The answer goes to an address nobody has proved, so it must be smaller than the request;
      // otherwise forged hellos would send a victim more than they cost to send.
      EXPECT_LT(answers[0].size(), c.datagram.size());
    }
  }
  // The one connection belongs to the client whose hello was captured; the spoofed peers added
  // none.
  EXPECT_EQ(f.net->demux().connections(), 1u);
  EXPECT_EQ(f.net->demux().handshakes(), 0u);
}

TEST(Memory, CapsTurnNewPeersAway) {
  struct Case {
    const char* name;
    net::Limits limits;
  };
  // One cap is 1 and the other 100 in each case, so it is clear which of them turns the second
  // peer away.
  const Case cases[] = {
      {"handshakes", {.maxHandshakes = 1, .maxConnections = 100}},
      {"connections", {.maxHandshakes = 100, .maxConnections = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = MemNet::make(nettest::testCert(), c.limits);
    // Nobody accepts: the first verified peer holds its handshake slot and its table entry.
    auto first = n->client(nettest::fakeAddress(2, 5000), nettest::testCert().pem());
    // The client gets its cookie and returns it, but with no server side running the handshake it
    // can only time out.
    EXPECT_FALSE(first->handshake(base::Steady::now() + std::chrono::milliseconds(300)));
    auto second = nettest::fakeAddress(3, 5000);
    auto blocked = n->client(second, nettest::testCert().pem());
    EXPECT_FALSE(blocked->handshake(base::Steady::now() + std::chrono::milliseconds(300)));
    EXPECT_TRUE(n->sentTo(second).empty());  // not even a cookie
  }
}

}  // namespace

namespace {

// The server's connection used as the game uses it: its reader thread, the tick and snapshot
// threads writing, and a close from yet another thread while all of them run.
TEST(Memory, ReaderWritersAndCloseAtOnce) {
  Fixture f;
  auto [client, server] = f.connected();
  ASSERT_TRUE(client && server);  // the server side is read by its echo loop

  // Three writers with 300 datagrams each make 900 snapshots for the client to receive.
  constexpr int kWriters = 3, kEach = 300;
  std::atomic<int> received{0};
  std::jthread clientReader([&] {
    std::vector<std::uint8_t> buf(2048);
    // One deadline for the whole loop, not for each read, so the thread ends even if the closing
    // alert is lost.
    client->setReadDeadline(base::Steady::now() + std::chrono::seconds(5));
    while (client->read(buf)) ++received;
  });
  std::jthread clientWriter([&] {
    for (int i = 0; i < kEach; ++i) (void)client->write(nettest::bytes("input"));
  });
  {
    // The vector's destructor joins the writers at the closing brace, so all writes are over
    // before the wait below begins.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          if (!server->write(nettest::bytes("snapshot"))) return;
      });
  }
  clientWriter.join();
  // Closing waits until 900 datagrams have arrived or five seconds have passed, while the client's
  // reader goes on reading.
  for (auto end = base::Steady::now() + std::chrono::seconds(5);
       received.load() < kWriters * kEach && base::Steady::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::jthread closer([&] { server->close(); });
  closer.join();
  clientReader.join();  // ends on the closing alert
  // At least, not exactly: the server also echoes the client's 300 inputs, so up to 1200 datagrams
  // may arrive.
  EXPECT_GE(received.load(), kWriters * kEach);
  EXPECT_TRUE(server->closed());
}

}  // namespace

namespace {

// Records that never decrypt, always waiting to be read, must not hold a read past its
// deadline. The client's pipe turns into such a flood once established; after a while it
// reports closed, which a read that ignored its deadline would return instead.
class FloodPipe : public net::Pipe {
 public:
  explicit FloodPipe(std::shared_ptr<net::InboxPipe> inner) : inner_(std::move(inner)) {}
  // Set by the test once the handshake is done; until then the pipe must pass everything on, or
  // there would be no session to flood.
  std::atomic<bool> flooding{false};
  void send(std::span<const std::uint8_t> d) override { inner_->send(d); }
  net::Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) override {
    if (!flooding.load()) return inner_->receive(out, deadline);
    // The zero time means not started: the clock runs from the first receive during the flood, not
    // from the pipe's creation.
    if (start_ == base::TimePoint{}) start_ = base::Steady::now();
    if (base::Steady::now() - start_ > std::chrono::seconds(3)) return net::Wait::Closed;
    // A complete header for application data in epoch 1 with length 24, filled up below to 13 + 24
    // = 37 bytes, so the record gets as far as decryption and fails there.
    out = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 24};
    out.resize(13 + 24, 0x5a);
    // Returns at once and ignores deadline, so the pipe does not report a timeout during the
    // flood; read has to check the time itself between records.
    return net::Wait::Datagram;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<net::InboxPipe> inner_;
  base::TimePoint start_{};
};

TEST(Memory, ReadDeadlineHoldsUnderJunk) {
  Fixture f;
  const auto peer = nettest::fakeAddress(2, 5000);
  // The client is put together by hand here, as the pipe has to be wrapped before the connection
  // takes it.
  auto pipe = std::make_shared<FloodPipe>(f.net->attach(peer));
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  auto client = net::Conn::client(*ctx, pipe, nettest::fakeAddress(1, 4433));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->handshake(base::Steady::now() + kHandshake));
  pipe->flooding = true;
  std::vector<std::uint8_t> buf(64);
  (*client)->setReadDeadline(base::Steady::now() + std::chrono::milliseconds(100));
  auto r = (*client)->read(buf);
  ASSERT_FALSE(r);
  // ErrTimeout after 100 ms is the right end; ErrClosed would mean that the read went on for the
  // flood's full three seconds.
  EXPECT_TRUE(base::is(r.error(), net::ErrTimeout)) << r.error().text();
}

}  // namespace

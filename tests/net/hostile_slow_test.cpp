// The listener under floods and hostile peers, on loopback, with players among them: handshakes
// from two thousand hosts that stall at every step, the same from two thousand ports of one
// host, peers that finish the handshake and then send junk or garbage, peers that vanish,
// datagrams of every size, and a peer that never reads. The players keep their round trips,
// and once the hostile peers are gone nothing of them stays (live handshakes and connections
// fall back to 0).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "net/support/echo.h"
#include "net/support/swarm.h"

namespace {

using namespace std::chrono_literals;
using Act = nettest::Swarm::Act;

constexpr int kPlayers = 20;
constexpr int kFlood = 2000;

// Short timeouts keep the test short; the caps are the listener's defaults.
nettest::EchoOptions hostileOptions() {
  nettest::EchoOptions o;
  o.listen.limits.handshakeTimeout = 1s;
  o.listen.limits.idleTimeout = 1500ms;
  return o;
}

// kPlayers clients from hosts of their own (127.0.200.x), connected before any flood.
std::vector<std::shared_ptr<net::Conn>> players(const nettest::EchoServer& s) {
  std::vector<std::shared_ptr<net::Conn>> out;
  for (int i = 0; i < kPlayers; ++i) {
    auto c = nettest::dialFrom(s.address(), nettest::loopback(200, 1 + i));
    if (!c) ADD_FAILURE() << "player " << i << ": " << c.error().text();
    if (c) out.push_back(*c);
  }
  return out;
}

// Every player round-trips rounds times, a tick apart, each answer within 500 ms: the failures.
int roundTrips(const std::vector<std::shared_ptr<net::Conn>>& ps, int rounds) {
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < ps.size(); ++i) {
      const std::string msg = "player " + std::to_string(i) + " round " + std::to_string(r);
      if (nettest::roundTrip(*ps[i], msg, 500ms) != msg) ++failed;
    }
    std::this_thread::sleep_for(33ms);
  }
  return failed;
}

// Waits up to timeout for pred, the players round-tripping meanwhile so that they stay lively;
// their failed round trips are added to *failed.
template <class Pred>
bool whilePlaying(const std::vector<std::shared_ptr<net::Conn>>& ps, Pred pred, base::Duration timeout, int* failed) {
  for (auto end = base::Steady::now() + timeout; !pred() && base::Steady::now() < end;) *failed += roundTrips(ps, 1);
  return pred();
}

// The swarm driven on a thread of its own until stopped.
struct Driven {
  nettest::Swarm& swarm;
  std::atomic<bool> stop{false};
  std::jthread thread{[this] {
    while (!stop.load()) swarm.run(base::Steady::now() + 20ms);
  }};
  ~Driven() {
    stop = true;
    thread.join();
  }
};

TEST(Hostile, FloodsLeavePlayersAloneAndNothingBehind) {
  struct Case {
    const char* name;
    Act act;
    bool oneHost;  // every flooder on a port of 127.0.100.1, else a host of its own each
  };
  const Case cases[] = {
      {"handshakes stalled from many hosts", Act::Stall, false},
      {"handshakes stalled from many ports of one host", Act::Stall, true},
      {"junk after the handshake", Act::Junk, false},
      {"garbage records after the handshake", Act::Garbage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::EchoServer s(hostileOptions());
    ASSERT_TRUE(s.ok()) << s.listenError();
    auto ps = players(s);
    ASSERT_EQ(ps.size(), std::size_t(kPlayers));
    {
      nettest::Swarm swarm(s.address());
      for (int i = 0; i < kFlood; ++i) {
        const net::Address from = c.oneHost ? nettest::loopback(100, 1, 20000 + i)
                                            : nettest::loopback(100 + i / 250, 1 + i % 250);
        ASSERT_TRUE(swarm.add(from, c.act));
      }
      {
        Driven flood{swarm};
        std::this_thread::sleep_for(300ms);  // the flood is in full swing
        EXPECT_EQ(roundTrips(ps, 10), 0);
        // The flood holds what it can: handshake slots, or connections.
        if (c.act == Act::Stall) {
          EXPECT_GE(s.listener().handshakes(), 32u);
        } else {
          EXPECT_GT(s.listener().connections(), std::size_t(kPlayers) + 100);
        }
        EXPECT_LE(s.listener().handshakes(), net::Limits{}.maxHandshakes);
        if (c.oneHost) {
          // One host holds at most its pending share; a player from elsewhere joins at once.
          EXPECT_LE(s.listener().pending(nettest::loopback(100, 1)), net::Limits{}.pendingPerAddress);
          const auto t0 = base::Steady::now();
          auto late = nettest::dialFrom(s.address(), nettest::loopback(201, 1), 1s);
          ASSERT_TRUE(late) << late.error().text();
          EXPECT_LT(base::Steady::now() - t0, 1s);
          (*late)->close();
        }
      }
      EXPECT_GT(swarm.answered(), 0u);
    }  // the flooders vanish without a word
    int failed = 0;
    EXPECT_TRUE(whilePlaying(ps, [&] { return s.listener().handshakes() == 0; }, 3s, &failed));
    EXPECT_TRUE(whilePlaying(ps, [&] { return s.listener().connections() == std::size_t(kPlayers); }, 4s, &failed))
        << s.listener().connections();
    EXPECT_EQ(failed, 0);
    for (auto& p : ps) p->close();
    EXPECT_TRUE(nettest::eventually([&] { return s.listener().connections() == 0; }, 3s));
  }
}

// Fills the cap of connections with peers that finish their handshake and then wait, never
// joining, from more hosts than the cap has places, and then some more: a cookie-echoing
// flood from many ports of one host on top. Every newcomer past the cap takes the place of
// the oldest peer not yet welcomed, so a real player still joins within a second, and the
// players already in are never the ones to go.
TEST(Hostile, IdlePeersPastTheCapMakeRoomForAPlayer) {
  constexpr int kIdle = 4200, kWave = 200;
  struct Case {
    const char* name;
    bool stallFlood;  // kFlood stalling handshakes from ports of 127.0.99.1 as well
  };
  const Case cases[] = {{"idle handshaken peers", false}, {"and a cookie-echoing flood from one host", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::EchoOptions o;
    o.welcomeOnData = true;  // a player is welcomed at its first datagram; the idle peers never are
    o.listen.limits.idleTimeout = base::Duration::zero();  // making room is what ends them
    nettest::EchoServer s(o);
    ASSERT_TRUE(s.ok()) << s.listenError();
    auto ps = players(s);
    ASSERT_EQ(ps.size(), std::size_t(kPlayers));
    ASSERT_EQ(roundTrips(ps, 1), 0);  // welcomed
    const net::Limits caps;
    nettest::Swarm idle(s.address());
    // In waves, as a handshake cap's worth at a time gets through without resends.
    for (int added = 0; added < kIdle;) {
      for (int k = 0; k < kWave && added < kIdle; ++k, ++added) {
        ASSERT_TRUE(idle.add(nettest::loopback(100 + added / 250, 1 + added % 250), Act::Idle));
      }
      for (auto until = base::Steady::now() + 5s;
           idle.established() < std::size_t(added) && base::Steady::now() < until;)
        idle.run(base::Steady::now() + 10ms);
    }
    ASSERT_EQ(idle.established(), std::size_t(kIdle));
    EXPECT_TRUE(nettest::eventually([&] { return s.listener().connections() == caps.maxConnections; }, 2s))
        << s.listener().connections();
    EXPECT_GE(s.listener().evicted(), std::size_t(kIdle + kPlayers) - caps.maxConnections);

    nettest::Swarm flood(s.address());
    std::optional<Driven> flooding;
    if (c.stallFlood) {
      for (int i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(flood.add(nettest::loopback(99, 1, 20000 + i), Act::Stall));
      }
      flooding.emplace(flood);
      std::this_thread::sleep_for(300ms);
      EXPECT_GT(s.listener().handshakes(), 0u);
      EXPECT_LE(s.listener().pending(nettest::loopback(99, 1)), caps.pendingPerAddress);
    }
    const auto t0 = base::Steady::now();
    auto late = nettest::dialFrom(s.address(), nettest::loopback(201, 1), 1s);
    ASSERT_TRUE(late) << late.error().text();
    EXPECT_EQ(nettest::roundTrip(**late, "late", 1s), "late");
    const auto joinedIn = base::Steady::now() - t0;
    EXPECT_LT(joinedIn, 1s);
    std::printf("%s: a player joined in %lld ms; %zu connections, %zu closed to make room\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(joinedIn).count()),
                s.listener().connections(), s.listener().evicted());
    flooding.reset();
    EXPECT_EQ(roundTrips(ps, 3), 0);  // welcomed players are never the ones to make room
    EXPECT_LE(s.listener().connections(), caps.maxConnections);
    (*late)->close();
  }
}

TEST(Hostile, DatagramsOfEverySize) {
  nettest::EchoServer s(hostileOptions());
  auto ps = players(s);
  ASSERT_FALSE(ps.empty());
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const net::Address from = nettest::loopback(100, 1);
  ASSERT_EQ(::bind(fd, from.sockAddr(), from.length()), 0);
  // Sizes up to and past the largest datagram the listener reads, each shaped once as a
  // hello, once as application data and once as noise.
  std::vector<std::uint8_t> d(70000);
  for (std::size_t n = 0; n < d.size(); n = n < 64 ? n + 1 : n * 5 / 4) {
    for (std::uint8_t type : {std::uint8_t{22}, std::uint8_t{23}, std::uint8_t{0x55}}) {
      for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 131 + n);
      if (n > 0) d[0] = type;
      if (n > 2) d[1] = 0xfe, d[2] = 0xfd;
      if (n > 13) d[13] = 1;
      (void)::sendto(fd, d.data(), std::min<std::size_t>(n, 65507), 0, s.address().sockAddr(), s.address().length());
    }
  }
  EXPECT_EQ(roundTrips(ps, 3), 0);
  ::close(fd);
  EXPECT_EQ(s.listener().handshakes(), 0u);
  EXPECT_EQ(s.listener().connections(), std::size_t(kPlayers));
}

TEST(Hostile, APeerThatNeverReadsCostsABoundedQueue) {
  nettest::EchoServer s(hostileOptions());
  auto ps = players(s);
  ASSERT_FALSE(ps.empty());
  {
    nettest::Swarm deaf(s.address());
    ASSERT_TRUE(deaf.add(nettest::loopback(100, 1), Act::Idle));
    for (auto until = base::Steady::now() + 3s; deaf.established() == 0 && base::Steady::now() < until;)
      deaf.run(base::Steady::now() + 20ms);
    ASSERT_EQ(deaf.established(), 1u);
    ASSERT_TRUE(s.waitEstablished(std::size_t(kPlayers) + 1, 2s));
    auto peer = s.established().back();
    ASSERT_EQ(peer->remote(), nettest::loopback(100, 1, peer->remote().port()));
    // The deaf peer's socket is never read from now on. Between two flushes its queue takes a
    // bounded amount and refuses the rest; every flush sends what was queued, which its
    // kernel drops once the socket is full.
    const std::vector<std::uint8_t> big(1000, 7);
    int refused = 0;
    for (int flush = 0; flush < 30; ++flush) {
      for (int i = 0; i < 100; ++i) refused += peer->write(big) ? 0 : 1;
      s.listener().flush();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(roundTrips(ps, 3), 0);
    EXPECT_FALSE(peer->closed());
  }  // it vanishes: silent, it is closed after the idle timeout
  int failed = 0;
  EXPECT_TRUE(whilePlaying(ps, [&] { return s.listener().connections() == std::size_t(kPlayers); }, 4s, &failed));
  EXPECT_EQ(failed, 0);
}

}  // namespace

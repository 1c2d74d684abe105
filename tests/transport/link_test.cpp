// Two endpoints over a simulated lossy link: thousands of reliable messages each way arrive
// exactly once, in order and byte for byte, across sequence and id wrap-around, and nothing
// stays queued. Set CITY_LINK_SEED to replay a run; the seed is printed on failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>

#include "base/rand.h"
#include "transport/endpoint.h"
#include "transport/support/datagram.h"

namespace {

using namespace std::chrono_literals;
using transport::Endpoint;
using Buf = std::vector<std::uint8_t>;

constexpr double lossShare = 0.20, duplicateShare = 0.05, reorderShare = 0.10;
constexpr auto step = 5ms;      // the simulation's tick
constexpr auto latency = 10ms;  // one-way delay of a datagram that is not reordered
constexpr int messagesEachWay = 2500;
constexpr std::size_t maxMessageBytes = 10000;
constexpr int inFlightMessages = 6;  // the sender's window keeps pieces waiting for a gap bounded

// Message i of one direction, regenerated on arrival instead of being stored.
Buf message(std::uint64_t seed, int dir, int i) {
  base::Pcg g(seed ^ 0x9e3779b97f4a7c15ULL, static_cast<std::uint64_t>(dir) << 32 | static_cast<std::uint32_t>(i));
  Buf b(g.below(maxMessageBytes + 1));
  for (auto& x : b) x = static_cast<std::uint8_t>(g.next());
  return b;
}

struct InAir {
  base::TimePoint at;
  Buf bytes;
};

// One direction of the link.
class Channel {
 public:
  explicit Channel(base::Pcg& rng) : rng_(rng) {}
  void send(base::TimePoint now, transport::Bytes d) {
    if (rng_.uniform() < lossShare) return;
    const int copies = rng_.uniform() < duplicateShare ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      auto at = now + latency;
      if (rng_.uniform() < reorderShare) at += std::chrono::milliseconds(1 + rng_.below(60));
      air_.push_back({at, Buf(d.begin(), d.end())});
    }
  }
  // Datagrams whose time has come, in arrival order.
  std::vector<Buf> arrive(base::TimePoint now) {
    std::vector<Buf> out;
    std::stable_sort(air_.begin(), air_.end(), [](const InAir& a, const InAir& b) { return a.at < b.at; });
    while (!air_.empty() && air_.front().at <= now) {
      out.push_back(std::move(air_.front().bytes));
      air_.pop_front();
    }
    return out;
  }

 private:
  base::Pcg& rng_;
  std::deque<InAir> air_;
};

struct Side {
  Endpoint ep;
  int sent = 0;      // messages queued to the peer
  int received = 0;  // messages delivered from the peer
};

std::uint64_t chooseSeed() {
  if (const char* s = std::getenv("CITY_LINK_SEED")) return std::strtoull(s, nullptr, 10);
  return base::cryptoUint64();
}

TEST(Link, LossyLinkDeliversEverythingOnce) {
  const std::uint64_t seed = chooseSeed();
  SCOPED_TRACE("CITY_LINK_SEED=" + std::to_string(seed));
  base::Pcg rng(seed, 0x11);
  base::TimePoint now = base::TimePoint(1h);
  Side side[2] = {Side{Endpoint(now)}, Side{Endpoint(now)}};

  // Bring sequences and reliable ids close to their wrap over a perfect link.
  constexpr int warmDatagrams = 64800, warmMessages = 64000;
  int warmDelivered = 0;
  for (int i = 0; i < warmDatagrams; ++i) {
    if (i < warmMessages) {
      ASSERT_TRUE(side[0].ep.SendReliable(Buf{}));
    }
    for (int s = 0; s < 2; ++s) {
      auto r = side[1 - s].ep.Receive(now, side[s].ep.Build(now));
      ASSERT_TRUE(r);
      warmDelivered += static_cast<int>(r->Reliable.size());
    }
  }
  ASSERT_EQ(warmDelivered, warmMessages);
  ASSERT_FALSE(side[0].ep.Due(now + 1h));
  long builds = warmDatagrams, pieces = warmMessages;  // of side 0

  Channel link[2] = {Channel(rng), Channel(rng)};
  const int maxSteps = 400000;
  int steps = 0;
  auto done = [&] {
    for (auto& s : side) {
      if (s.received < messagesEachWay || s.ep.Due(now + 1h)) return false;
    }
    return true;
  };
  for (; steps < maxSteps && !done(); ++steps) {
    now += step;
    for (int s = 0; s < 2; ++s) {
      Side& me = side[s];
      const Side& peer = side[1 - s];
      while (me.sent < messagesEachWay && me.sent - peer.received < inFlightMessages && rng.below(4) == 0) {
        const Buf m = message(seed, s, me.sent);
        ASSERT_TRUE(me.ep.SendReliable(m));
        if (s == 0)
          pieces += std::max<long>(1, static_cast<long>((m.size() + transport::maxPiece - 1) / transport::maxPiece));
        ++me.sent;
      }
      // An unreliable message rides along, as inputs and snapshots do.
      const Buf extra = {static_cast<std::uint8_t>(steps)};
      const transport::Message un[] = {{s == 0 ? transport::TypeSnapshot : transport::TypeInput, extra}};
      link[s].send(now, me.ep.Build(now, un));
      builds += s == 0;
      while (me.ep.Due(now)) {
        link[s].send(now, me.ep.Build(now));
        builds += s == 0;
      }
    }
    for (int s = 0; s < 2; ++s) {
      Side& me = side[s];
      for (const Buf& d : link[1 - s].arrive(now)) {
        auto r = me.ep.Receive(now, d);
        ASSERT_TRUE(r) << "step " << steps;
        for (auto m : r->Reliable) {
          ASSERT_LT(me.received, messagesEachWay) << "more messages than were sent";
          ASSERT_EQ(Buf(m.begin(), m.end()), message(seed, 1 - s, me.received))
              << "message " << me.received << " to side " << s;
          ++me.received;
        }
      }
    }
  }
  ASSERT_LT(steps, maxSteps) << "the link did not settle";
  for (auto& s : side) {
    EXPECT_EQ(s.received, messagesEachWay);
    EXPECT_FALSE(s.ep.Due(now + 1h)) << "pieces still queued";
  }
  // The run crossed the wrap of datagram sequences and of reliable ids.
  EXPECT_GT(builds, 65536 + 500);
  EXPECT_GT(pieces, 65536 + 500);
}

}  // namespace

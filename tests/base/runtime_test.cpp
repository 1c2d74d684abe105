// Randomness, clocks and the bounded queues, with real threads where threads matter.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"
#include "base/rand.h"

namespace {

// Pins the exact output for given seeds, so a change to the generator that alters its sequence
// fails here.
TEST(Pcg, Vectors) {
  base::Pcg g(1, 2);
  EXPECT_EQ(g.next(), 0xc4f5a58656eef510ULL);
  EXPECT_EQ(g.next(), 0x9dcec3ad077dec6cULL);
  EXPECT_EQ(g.next(), 0xc8d04605312f8088ULL);

  base::Pcg b(1, 2);
  // Skips one output. The draws then share one generator, so the expected values hold only for
  // this order of bounds.
  b.next();
  const std::uint64_t bounds[] = {2, 3, 10, 1000, 1ULL << 40, (1ULL << 63) - 1};
  const std::uint64_t want[] = {0, 2, 7, 234, 547831175868ULL, 4610872105503713596ULL};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.below(bounds[i]), want[i]) << "below " << bounds[i];

  EXPECT_EQ(base::Pcg(1, 23).next(), 1743018810925629321ULL);
}

TEST(Pcg, UniformAndBounds) {
  base::Pcg g(7, 9);
  for (int i = 0; i < 10000; ++i) {
    double u = g.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_LT(g.below(7), 7u);
    ASSERT_EQ(g.below(1), 0u);
  }
  // Bounds of zero or less give 0 instead of a draw.
  EXPECT_EQ(g.intn(0), 0);
  EXPECT_EQ(g.intn(-5), 0);
}

// Two equal 64-bit draws are possible, but at odds of 1 in 2^64.
TEST(Crypto, Random) { EXPECT_NE(base::cryptoUint64(), base::cryptoUint64()); }

TEST(Clock, Seconds) {
  struct Case {
    double x;
    std::int64_t ns;
  };
  // The edges are the point: a tenth of a nanosecond becomes 0 with either sign, NaN becomes 0,
  // and values beyond the int64 range stop at its limits.
  const Case cases[] = {{0, 0},
                        {1.5, 1500000000},
                        {0.1, 100000000},
                        {-0.5, -500000000},
                        {1e-10, 0},
                        {-1e-10, 0},
                        {std::nan(""), 0},
                        {1e300, std::numeric_limits<std::int64_t>::max()},
                        {-INFINITY, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(base::seconds(c.x).count(), c.ns) << c.x;
}

TEST(Clock, ManualAndSleep) {
  base::ManualClock c;
  // Only differences are compared, so the test does not depend on where the manual clock starts.
  auto t0 = c.now();
  auto w0 = c.unixNano();
  c.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(c.now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(c.unixNano() - w0, 250000000);

  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // False reports a sleep cut short. The stop comes after about 20 ms, so the 10 second limit
  // below separates waking on the stop from sleeping the full 30 seconds, with ample room for a
  // slow machine.
  EXPECT_FALSE(base::sleepFor(std::chrono::seconds(30), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  t.join();
  // A default stop_token can never be stopped, so this sleep runs its course and returns true.
  EXPECT_TRUE(base::sleepFor(std::chrono::milliseconds(1), std::stop_token{}));
}

TEST(Queue, OfferRespectsCapacity) {
  base::BoundedQueue<int> q(4096);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(q.offer(i));
  EXPECT_FALSE(q.offer(4096));
  EXPECT_EQ(q.size(), 4096u);
  std::vector<int> out;
  EXPECT_EQ(q.drain(out), 4096u);
  // Items leave in the order they were offered.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(q.tryPop());
}

TEST(Queue, PushWaitsWhileFullAndEndsOnStop) {
  base::BoundedQueue<int> q(2);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(3);
    pushed = true;
  });
  // Gives the producer time to reach the full queue. Should it start late, pushed is still false,
  // so slowness cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(pushed);  // still waiting: the queue is full
  // Taking 1 frees the place that push(3) waits for; without it the join would hang.
  EXPECT_EQ(q.tryPop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);

  std::stop_source stop;
  // The queue is full again, with 2 and 3. Whether the stop arrives before or during the wait,
  // push has to return false.
  std::thread blocked([&] { EXPECT_FALSE(q.push(4, stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  blocked.join();
  // The abandoned 4 was not stored.
  EXPECT_EQ(q.size(), 2u);
}

TEST(Queue, ManyProducersOneConsumerKeepEachOrder) {
  // 64 places for 16000 items, so producers can run into the full queue and wait.
  base::BoundedQueue<std::pair<int, int>> q(64);
  constexpr int producers = 8, each = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) q.push({p, i});
    });
  // Starts at -1 so that the first item expected from a producer is 0.
  std::vector<int> last(producers, -1);
  int got = 0;
  while (got < producers * each) {
    auto item = q.pop();
    ASSERT_TRUE(item);
    // Order is required only within one producer; items of different producers may interleave
    // freely. A lost or doubled item breaks the sequence as well.
    ASSERT_EQ(item->second, last[static_cast<std::size_t>(item->first)] + 1);
    last[static_cast<std::size_t>(item->first)] = item->second;
    ++got;
  }
  for (auto& t : threads) t.join();
  std::stop_source stop;
  stop.request_stop();
  // The queue is empty and the stop already requested, so pop returns nothing instead of waiting.
  EXPECT_FALSE(q.pop(stop.get_token()));
}

}  // namespace

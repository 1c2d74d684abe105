/*
 * Tests a thread pool whose run hands out task indices and returns once they are done. The tests
 * cover how often a task runs, which thread gets it, whether tasks overlap in time, and what a
 * throwing task does to the rest.
 */
#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Pool, RunsEveryTaskExactlyOnceForEveryShape) {
  const std::size_t threads[] = {0, 1, 2, 8};
  const std::size_t tasks[] = {0, 1, 3, 8, 100};
  for (std::size_t t : threads) {
    base::Pool pool(t);
    // A request for 0 threads counts as 1.
    EXPECT_EQ(pool.threads(), t == 0 ? 1u : t);
    for (std::size_t n : tasks) {
      // Sized at construction because atomics can be neither copied nor moved, which rules out
      // growing the vector.
      std::vector<std::atomic<int>> hits(n);
      pool.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(hits[i].load(), 1) << "threads " << t << " tasks " << n << " i " << i;
    }
  }
}

TEST(Pool, ManyRunsInARowEachSeeTheirOwnTasks) {
  base::Pool pool(4);
  std::vector<long> sums(8);
  for (int run = 0; run < 2000; ++run) {
    // Plain longs suffice: within a run one task touches each element, and the next run starts
    // only after this one has returned. An early return would show up as a wrong sum.
    pool.run(sums.size(), [&](std::size_t i) { sums[i] += run; });
  }
  // 0 + 1 + ... + 1999 = 1999000.
  for (long s : sums) EXPECT_EQ(s, 1999L * 2000 / 2);
}

TEST(Pool, ATaskIndexKeepsItsThreadFromRunToRun) {
  // Task i runs on thread i mod threads, the caller's being thread 0, whatever the run's size.
  for (std::size_t t : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    base::Pool pool(t);
    std::vector<std::thread::id> owner(t);
    owner[0] = std::this_thread::get_id();
    std::vector<std::thread::id> ran(20);
    for (std::size_t n : {std::size_t{20}, std::size_t{1}, std::size_t{7}, std::size_t{20}}) {
      for (int run = 0; run < 50; ++run) {
        pool.run(n, [&](std::size_t i) { ran[i] = std::this_thread::get_id(); });
        for (std::size_t i = 0; i < n; ++i) {
          std::thread::id& o = owner[i % t];
          // A default id marks a thread not seen yet. The first size, 20, exceeds the largest t,
          // so the first run fills in all owners and later runs are held to them.
          if (o == std::thread::id{}) o = ran[i];
          EXPECT_EQ(ran[i], o) << "threads " << t << " tasks " << n << " task " << i;
        }
      }
    }
    // Without this check, a pool that ran everything on the caller would pass.
    for (std::size_t a = 0; a < t; ++a)
      for (std::size_t b = a + 1; b < t; ++b) EXPECT_NE(owner[a], owner[b]) << "threads " << t;
  }
}

TEST(Pool, TasksRunInParallelOnTheWorkers) {
  // Four tasks that each wait for all four to have started can only end if four threads run them.
  base::Pool pool(4);
  std::atomic<int> started{0};
  pool.run(4, [&](std::size_t) {
    started.fetch_add(1);
    while (started.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(started.load(), 4);
}

TEST(Pool, AThrowingTaskLetsTheOthersEndAndRethrowsOnTheCaller) {
  for (std::size_t t : {std::size_t{1}, std::size_t{4}}) {
    base::Pool pool(t);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(10,
                          [&](std::size_t i) {
                            ran.fetch_add(1);
                            if (i == 3) throw std::runtime_error("task 3");
                          }),
                 std::runtime_error);
    // All 10 tasks run although task 3 throws, even with a single thread, where the tasks after it
    // come later on the same thread.
    EXPECT_EQ(ran.load(), 10);
    // The pool is still usable afterwards.
    std::atomic<int> again{0};
    pool.run(5, [&](std::size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 5);
  }
}

}  // namespace

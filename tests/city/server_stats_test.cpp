// Statistics: percentiles, rounding, the window's report and its one log line.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace {

using ns = std::chrono::nanoseconds;

// The expected values fit the sorted list's element at index q * n rounded down, held at the last
// one. For n = 2, 0.95 gives 1.9, so index 1; q = 1 gives 2, which is held at 1. An empty list
// yields 0.
TEST(Stats, Percentiles) {
  struct tc {
    std::vector<std::int64_t> d;
    double q;
    std::int64_t want;
  };
  const tc cases[] = {
      {{}, 0.5, 0},
      {{1000000, 3000000}, 0.5, 3000000},  // index 1 of 2
      {{3000000, 1000000}, 0.95, 3000000},
      {{3000000, 1000000}, 1, 3000000},
      {{5, 1, 4, 2, 3}, 0.5, 3},
  };
  for (const auto& t : cases) {
    std::vector<base::Duration> d;
    for (auto v : t.d) d.push_back(ns(v));
    const auto before = d;
    EXPECT_EQ(city::pct(d, t.q).count(), t.want);
    EXPECT_EQ(d, before);  // the list itself is not reordered
  }
}

TEST(Stats, Milliseconds) {
  EXPECT_DOUBLE_EQ(city::ms(ns(1234567)), 1.23);
  EXPECT_DOUBLE_EQ(city::ms(ns(1235999)), 1.24);
  EXPECT_DOUBLE_EQ(city::ms(ns(0)), 0);
  // 0.125 has an exact binary form, so this is a true tie, and it is rounded up.
  EXPECT_DOUBLE_EQ(city::round2(0.125), 0.13);
}

TEST(Stats, WindowReportAndReset) {
  city::stats st;
  const base::TimePoint t0{};
  st.since = t0;
  st.ticks = {ns(16666666), ns(1000000)};
  st.bytesIn = 1000;
  st.bytesOut = 2000;
  st.entitiesSent = 30;
  st.snapshotsSent = 10;
  // Whole-number division gives 33333333 ns. The 95th percentile of the two ticks is the larger,
  // 16666666 ns, which is half of that budget.
  const base::Duration period = ns(1000000000 / 30);
  const city::Report r = city::closeWindow(st, t0 + std::chrono::seconds(2), 2, 0, 7, period);
  EXPECT_EQ(r.Ticks, 2);
  EXPECT_EQ(r.People, 7);
  EXPECT_DOUBLE_EQ(r.BudgetP95, 16666666.0 / 33333333.0);
  // 1000 bytes in 2 s are 8000 bits / 2 s = 4 kbit/s. The 2000 bytes out make 8, or 4 for each of
  // the 2 players.
  EXPECT_DOUBLE_EQ(r.InKbps, 4);
  EXPECT_DOUBLE_EQ(r.OutKbps, 8);
  EXPECT_DOUBLE_EQ(r.OutKbpsPerPlayer, 4);
  EXPECT_DOUBLE_EQ(r.EntitiesPerSnapshot, 3);
  EXPECT_TRUE(st.ticks.empty());
  EXPECT_EQ(st.bytesIn.load(), 0);
  EXPECT_EQ(st.bytesOut, 0);
  // The next window starts where this one ended, so no time is lost or counted twice.
  EXPECT_EQ(st.since, t0 + std::chrono::seconds(2));
  // An empty window of no time counts as one second and divides nothing by zero.
  const city::Report e = city::closeWindow(st, st.since, 0, 0, 0, period);
  EXPECT_EQ(e.TickMax.count(), 0);
  EXPECT_EQ(e.OutKbpsPerPlayer, 0);
  EXPECT_EQ(e.EntitiesPerSnapshot, 0);
}

TEST(Stats, OneLineWithItsKeysInOrder) {
  servertest::fixture fx;
  city::Report r;
  r.Players = 1;
  r.TickMax = ns(1234567);
  r.BudgetP95 = 0.5;
  fx.srv->logReport(r);
  const auto lines = fx.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // The whole run of keys is matched as one string, which fixes their order, the rounding to 1.23
  // and the plain 0 for empty values. Whatever the logger puts around it is left open.
  EXPECT_NE(l.find("msg=stats players=1 npc_cars=0 people=0 ticks=0 tick_p50_ms=0 tick_p95_ms=0 tick_max_ms=1.23 "
                   "zones_p95_ms=0 snapshots_p95_ms=0 budget_p95=0.5 in_kbps=0 out_kbps=0 out_kbps_per_player=0 "
                   "entities_per_snapshot=0"),
            std::string::npos)
      << l;
}

}  // namespace

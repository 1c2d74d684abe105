// A server killed without warning and restarted on the same journal: the start cash of a
// player is credited exactly once.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

TEST(Restart, StartCashIsCreditedOnceAcrossAKill) {
  const std::string dir = e2e::tempDir();
  const std::string journal = dir + "/ledger.jsonl";
  std::int64_t cash[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    e2e::Server s({"-ledger", journal}, dir);
    auto r = e2e::runBot(s, {"-duration", "2", "-name", "kim"}, 30s);
    ASSERT_EQ(r.summaries.size(), 1u) << r.events;
    ASSERT_TRUE(r.summaries[0]["welcomed"].get<bool>()) << r.events;
    cash[run] = r.summaries[0]["cash"].get<std::int64_t>();
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_EQ(cash[0], 500);  // data/economy.json start_cash
  EXPECT_EQ(cash[1], cash[0]);
}

}  // namespace

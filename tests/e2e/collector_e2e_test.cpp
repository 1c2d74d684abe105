// The cash van through the real binary: with a van file whose first run comes at once and
// whose drive is short, a player hears the van set out and then reach the bank.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);
const std::string scripts = source + "/tools/bot/scripts/";

TEST(Collector, TheVanIsAnnouncedAndReachesTheBank) {
  const std::string dir = e2e::tempDir();
  std::filesystem::copy_file(source + "/data/gangs.json", dir + "/gangs.json");
  ASSERT_TRUE(base::writeFile(dir + "/collector.json",
                              R"({"every":3,"first":1,"drive":5,"money":[1000,2000],"bags":4,)"
                              R"("stop_share":0.3,"model":"cashvan","guard_radius":25})"));
  e2e::Server s({"-gangs", dir + "/gangs.json"}, dir);
  auto r = e2e::runBot(s, {"-name", "watcher", "-duration", "60", "-script", scripts + "cash-van.txt"}, 80s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  EXPECT_EQ(r.summaries[0]["script"].get<std::string>(), "passed") << r.events << s.log();
  EXPECT_EQ(r.status, 0) << r.events;
}

}  // namespace

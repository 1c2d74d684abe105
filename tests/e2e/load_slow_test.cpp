// Load: 200 bots drive on the bundled city for a minute. Every one stays, every one gets its
// snapshots at the configured rate, and the statistics lines report the tick time. The
// figures are printed for the record; no time is asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>

#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

constexpr int bots = 200;
constexpr double playSeconds = 60;

double field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + key + "=([-0-9.e+]+)"))) return -1;
  return std::stod(m[1]);
}

TEST(Load, TwoHundredBotsForAMinute) {
  e2e::Server s({"-max-players", "256"});
  auto r = e2e::runBot(
      s, {"-clients", std::to_string(bots), "-duration", std::to_string(playSeconds), "-drive", "random"}, 180s);
  const std::string log = s.log();
  ASSERT_EQ(r.summaries.size(), static_cast<std::size_t>(bots)) << r.events;
  // 30 ticks per second, one snapshot every 3 ticks; joins and the first round trip take a little.
  const double expected = playSeconds * 30 / 3;
  int welcomed = 0;
  std::uint64_t fewest = ~0ull;
  for (const auto& sum : r.summaries) {
    welcomed += sum["welcomed"].get<bool>() ? 1 : 0;
    fewest = std::min<std::uint64_t>(fewest, sum["snapshots"].get<std::uint64_t>());
  }
  EXPECT_EQ(welcomed, bots);
  EXPECT_GE(static_cast<double>(fewest), 0.85 * expected);

  std::vector<double> p50, maxes, perPlayer;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("msg=stats") == std::string::npos || field(line, "players") < bots) continue;
    p50.push_back(field(line, "tick_p50_ms"));
    maxes.push_back(field(line, "tick_max_ms"));
    perPlayer.push_back(field(line, "out_kbps_per_player"));
  }
  ASSERT_FALSE(p50.empty()) << "no statistics line with every bot on";
  // Nobody left while the bots were still playing: the first departure comes with the end.
  const auto firstLeft = log.find("player left");
  const auto lastFullStats = log.rfind("msg=stats players=" + std::to_string(bots));
  EXPECT_TRUE(firstLeft == std::string::npos || firstLeft > lastFullStats) << log.substr(0, 4000);

  std::sort(p50.begin(), p50.end());
  const double budgetMs = 1000.0 / 30;
  const double worst = *std::max_element(maxes.begin(), maxes.end());
  const double median = p50[p50.size() / 2];
  const double kbps = *std::max_element(perPlayer.begin(), perPlayer.end());
  std::cout << "load: " << bots << " bots, " << p50.size() << " full windows; median tick " << median << " ms ("
            << median / budgetMs << " of the budget), worst tick " << worst << " ms (" << worst / budgetMs
            << " of the budget), snapshot traffic " << kbps * 1000 / 8 << " bytes per client per second" << std::endl;
  RecordProperty("median_tick_share", std::to_string(median / budgetMs));
  RecordProperty("worst_tick_share", std::to_string(worst / budgetMs));
}

}  // namespace

// A hitch ride through the real binary: a driver bot stands in its car, a second bot walks up
// on foot, asks, is let in, rides with its snapshots centred on the car, gets out and is on
// foot again. The bots play the example scripts of tools/bot.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string scripts = std::string(CITY_SOURCE_DIR) + "/tools/bot/scripts/";

std::string outcome(const std::vector<base::json::Value>& summaries) {
  if (summaries.empty()) return "no summary";
  const auto& s = summaries[0];
  return s["script"].get<std::string>() + " " + s["why"].get<std::string>();
}

std::vector<base::json::Value> summariesIn(const std::string& out) {
  std::vector<base::json::Value> v;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (auto j = base::json::parse(line)) v.push_back(*j);
  return v;
}

TEST(Ride, APlayerOnFootRidesAlongWithADriverAndGetsOutAgain) {
  e2e::Server s;
  e2e::Spawned driver = e2e::spawn({"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-json", "-name",
                                    "dan", "-duration", "90", "-script", scripts + "hitch-driver.txt"});
  ASSERT_TRUE(e2e::waitFor(driver.err, "welcome entity=", 20s)) << s.log();
  std::smatch m;
  const std::string welcome = e2e::readAll(driver.err);
  ASSERT_TRUE(std::regex_search(welcome, m, std::regex("welcome entity=(\\d+) .*spawn=([-0-9.e+]+),([-0-9.e+]+)")))
      << welcome;

  // The passenger's script names the driver's car and where it stands.
  auto text = base::readFile(scripts + "hitch-passenger.txt");
  ASSERT_TRUE(text);
  std::string steps = std::regex_replace(*text, std::regex("CARX"), m[2].str());
  steps = std::regex_replace(steps, std::regex("CARY"), m[3].str());
  steps = std::regex_replace(steps, std::regex("CAR"), m[1].str());
  const std::string script = e2e::tempDir() + "/ride.txt";
  ASSERT_TRUE(base::writeFile(script, steps));
  auto passenger = e2e::runBot(s, {"-name", "ann", "-on-foot", "-duration", "80", "-script", script}, 100s);

  const int driven = e2e::waitExit(driver, 100s);
  const std::string events = passenger.events + "\ndriver:\n" + e2e::readAll(driver.err);
  EXPECT_EQ(passenger.status, 0) << events;
  EXPECT_EQ(outcome(passenger.summaries), "passed ") << events;
  // Out by the passenger's own key, not because the driver left.
  EXPECT_EQ(passenger.events.find("The driver got out"), std::string::npos) << events;
  EXPECT_EQ(driven, 0) << events;
  EXPECT_EQ(outcome(summariesIn(e2e::readAll(driver.out))), "passed ") << events;
}

}  // namespace

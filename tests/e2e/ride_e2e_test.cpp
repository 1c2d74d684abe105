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

// One hitch ride on a new server: the passenger's and the driver's runs.
struct hitch {
  e2e::BotRun passenger;
  int driven = -1;
  std::vector<base::json::Value> driver;
  std::string events;
};

hitch playHitch() {
  hitch h;
  e2e::Server s;
  e2e::Spawned driver = e2e::spawn({"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-json", "-name",
                                    "dan", "-duration", "90", "-script", scripts + "hitch-driver.txt"});
  std::smatch m;
  const bool welcomed = e2e::waitFor(driver.err, "welcome entity=", 20s);
  const std::string welcome = e2e::readAll(driver.err);
  if (welcomed &&
      std::regex_search(welcome, m, std::regex("welcome entity=(\\d+) .*spawn=([-0-9.e+]+),([-0-9.e+]+)"))) {
    // The passenger's script names the driver's car and where it stands.
    const std::string text = base::readFile(scripts + "hitch-passenger.txt").value_or("");
    std::string steps = std::regex_replace(text, std::regex("CARX"), m[2].str());
    steps = std::regex_replace(steps, std::regex("CARY"), m[3].str());
    steps = std::regex_replace(steps, std::regex("CAR"), m[1].str());
    const std::string script = e2e::tempDir() + "/ride.txt";
    EXPECT_TRUE(base::writeFile(script, steps));
    h.passenger = e2e::runBot(s, {"-name", "ann", "-on-foot", "-duration", "80", "-script", script}, 100s);
  }
  // A driver still waiting for an ask that will not come is stopped.
  if (outcome(h.passenger.summaries) != "passed ") kill(driver.pid, SIGTERM);
  h.driven = e2e::waitExit(driver, 100s);
  h.driver = summariesIn(e2e::readAll(driver.out));
  h.events = h.passenger.events + "\ndriver:\n" + e2e::readAll(driver.err) + "\nserver:\n" + s.log();
  return h;
}

TEST(Ride, APlayerOnFootRidesAlongWithADriverAndGetsOutAgain) {
  // The test client walks straight at the car: when something stands between them it gets
  // stuck, which says nothing about the server. Such a run starts over on a new server.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const hitch h = playHitch();
    const std::string got = outcome(h.passenger.summaries);
    if (attempt < 3 && got.find("blocks away") != std::string::npos) continue;
    EXPECT_EQ(h.passenger.status, 0) << h.events;
    EXPECT_EQ(got, "passed ") << h.events;
    // Out by the passenger's own key, not because the driver left.
    EXPECT_EQ(h.passenger.events.find("The driver got out"), std::string::npos) << h.events;
    EXPECT_EQ(h.driven, 0) << h.events;
    EXPECT_EQ(outcome(h.driver), "passed ") << h.events;
    break;
  }
}

}  // namespace

// The first-visit tour through the real binary: a fresh player on foot meets the tour and its
// training car, cancels it and meets the tutorial; a server killed mid-tour loses no booked second.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "base/file.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);
const std::string scripts = source + "/tools/bot/scripts/";

TEST(Tour, AFreshPlayerCancelsTheTourAndMeetsTheTutorial) {
  e2e::Server s;
  auto r =
      e2e::runBot(s, {"-name", "newcomer", "-on-foot", "-duration", "30", "-script", scripts + "city-tour.txt"}, 50s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  EXPECT_EQ(r.summaries[0]["script"].get<std::string>(), "passed") << r.events << s.log();
  EXPECT_EQ(r.status, 0) << r.events;
}

// The seconds left that the first tour message of a bot's output named (the welcome's); -1 for none.
long secondsLeft(const std::string& events) {
  static const std::regex re("tour active: true seconds_left: ([0-9]+)");
  std::smatch m;
  return std::regex_search(events, m, re) ? std::stol(m[1]) : -1;
}

// The largest running total among the journal's tour bookings of kim.
long bookedTotal(const std::string& journal) {
  static const std::regex re("\"key\":\"tour:[^\"]*kim:([0-9]+)\"");
  const std::string text = e2e::readAll(journal);
  long most = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    most = std::max(most, std::stol((*it)[1]));
  return most;
}

TEST(Tour, AKillMidTourResumesFromTheBookedSeconds) {
  // A data directory of its own whose tour lasts a minute and books every second.
  const std::string dir = e2e::tempDir();
  std::filesystem::copy_file(source + "/data/gangs.json", dir + "/gangs.json");
  ASSERT_TRUE(base::writeFile(dir + "/tour.json", R"({"minutes":1,"save_every":1,"car_model":"hatch","car_near":40})"));
  const std::string journal = dir + "/ledger.jsonl";
  const std::vector<std::string> flags = {"-ledger", journal, "-gangs", dir + "/gangs.json"};
  {
    e2e::Server s(flags, dir);
    e2e::Spawned bot = e2e::spawn({"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-name", "kim",
                                   "-on-foot", "-duration", "30", "-steps", "wait 30"});
    ASSERT_TRUE(e2e::waitFor(s.proc.err, "player joined", 20s)) << s.log();
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
    kill(bot.pid, SIGKILL);
    e2e::waitExit(bot, 5s);
  }
  const long booked = bookedTotal(journal);
  ASSERT_GE(booked, 2) << e2e::readAll(journal);
  ASSERT_LT(booked, 60);
  e2e::Server s(flags, dir);
  auto r = e2e::runBot(s, {"-name", "kim", "-on-foot", "-duration", "2"}, 30s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  EXPECT_EQ(secondsLeft(r.events), 60 - booked) << r.events;
}

}  // namespace

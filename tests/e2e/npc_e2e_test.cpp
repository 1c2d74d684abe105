// The living city through the real binary: a bot at its spawn sees the NPC traffic and the
// pedestrians arrive, the statistics count them and count nothing once the bot has left, and
// a honking bot hears a driver answer. The bots play the example scripts of tools/bot.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string scripts = std::string(CITY_SOURCE_DIR) + "/tools/bot/scripts/";

// The bundled city.json with some settings changed, written into dir; returns its path.
std::string cityConfig(const std::string& dir, const std::function<void(base::json::Value&)>& change) {
  auto text = base::readFile(std::string(CITY_SOURCE_DIR) + "/data/server/city.json");
  EXPECT_TRUE(text);
  auto v = base::json::parse(text ? *text : "{}");
  EXPECT_TRUE(v);
  change(*v);
  const std::string path = dir + "/city.json";
  EXPECT_TRUE(base::writeFile(path, base::json::dump(*v)));
  return path;
}

struct statsLine {
  long players = -1, cars = -1, people = -1;
};

std::vector<statsLine> statsOf(const std::string& log) {
  std::vector<statsLine> out;
  std::istringstream lines(log);
  const std::regex re("msg=stats players=(\\d+) npc_cars=(\\d+) people=(\\d+) ");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re)) out.push_back({std::stol(m[1]), std::stol(m[2]), std::stol(m[3])});
  }
  return out;
}

std::string scriptOutcome(const e2e::BotRun& r) {
  if (r.summaries.empty()) return "no summary";
  const auto& s = r.summaries[0];
  return s["script"].get<std::string>() + " " + s["why"].get<std::string>();
}

TEST(LivingCity, TheStreetsFillAroundABotAndEmptyWhenItLeaves) {
  // The bundled settings, with a statistics line every second.
  const std::string dir = e2e::tempDir();
  const std::string config = cityConfig(dir, [](base::json::Value& v) { v["stats_every"] = 1; });
  e2e::Server s({"-config", config}, dir);
  auto r = e2e::runBot(s, {"-duration", "40", "-script", scripts + "living-city.txt"}, 60s);
  EXPECT_EQ(r.status, 0) << r.events;
  EXPECT_EQ(scriptOutcome(r), "passed ") << r.events;

  ASSERT_TRUE(e2e::waitFor(s.proc.err, "msg=\"player left\"", 10s));
  const std::size_t left = s.log().find("msg=\"player left\"");
  // Within two more windows the count falls to nothing, and stays there.
  ASSERT_TRUE(e2e::waitFor(s.proc.err, "players=0 npc_cars=0 people=0", 5s)) << s.log();
  std::this_thread::sleep_for(1500ms);
  const std::string log = s.log();
  long most = 0, mostPeople = 0;
  for (const statsLine& l : statsOf(log.substr(0, left))) {
    EXPECT_LE(l.cars, 160);
    EXPECT_LE(l.people, 400);
    most = std::max(most, l.cars);
    mostPeople = std::max(mostPeople, l.people);
  }
  EXPECT_GT(most, 0) << log;
  EXPECT_GT(mostPeople, 0) << log;
  const std::vector<statsLine> after = statsOf(log.substr(log.find("players=0 npc_cars=0 people=0")));
  ASSERT_FALSE(after.empty());
  for (const statsLine& l : after) {
    EXPECT_EQ(l.cars, 0);
    EXPECT_EQ(l.people, 0);
  }
}

TEST(LivingCity, AHonkingBotHearsADriverAnswerInItsLanguage) {
  // Standing traffic, and a horn that reaches every car ahead on the map and is always
  // answered with a line heard everywhere.
  const std::string dir = e2e::tempDir();
  const std::string config = cityConfig(dir, [](base::json::Value& v) {
    v["traffic"]["driver"]["cruise_share"] = 0;
    v["signals"]["reach"] = 2000;
    v["signals"]["wide"] = 2000;
    v["signals"]["yield_share"] = 0;
    v["chat"]["hear_radius"] = 4000;
  });
  e2e::Server s({"-config", config}, dir);
  auto r = e2e::runBot(s, {"-duration", "40", "-lang", "ru", "-script", scripts + "honk.txt"}, 60s);
  EXPECT_EQ(r.status, 0) << r.events;
  EXPECT_EQ(scriptOutcome(r), "passed ") << r.events;
  auto words = base::readFile(std::string(CITY_SOURCE_DIR) + "/data/i18n/ru.json");
  ASSERT_TRUE(words);
  auto table = base::json::parse(*words);
  ASSERT_TRUE(table);
  bool russian = false;
  for (const char* emote : {"Hey!", "What's your problem?", "Easy there!", "I'm going, I'm going"}) {
    ASSERT_TRUE(table->contains(emote)) << emote;
    const std::string line = "text: \"" + (*table)[emote].get<std::string>() + "\"";
    russian |= r.events.find(line) != std::string::npos;
  }
  EXPECT_TRUE(russian) << r.events;
}

}  // namespace

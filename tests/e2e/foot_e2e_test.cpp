// On foot through the real binary: an on-foot start beside the parked car, in and out, a use
// at speed that does nothing, taking a standing NPC car, and a death in a wrecked car with
// the respawn at a hospital whose bill survives a kill and a restart exactly once. The bots
// play the example scripts of tools/bot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);
const std::string scripts = source + "/tools/bot/scripts/";

// A bundled JSON data file (a path under data/) with some values changed, written into dir.
std::string changedData(const std::string& dir, const std::string& file,
                        const std::function<void(base::json::Value&)>& change) {
  return e2e::changedJSON(source + "/data/" + file, dir, change);
}

std::int64_t number(const std::string& file, const std::string& key) {
  auto text = base::readFile(source + "/data/" + file);
  auto v = base::json::parse(text ? *text : "{}");
  return v && v->contains(key) ? (*v)[key].get<std::int64_t>() : -1;
}

TEST(OnFoot, AnOnFootStartGetsInDrivesAndGetsOut) {
  e2e::Server s;
  auto r = e2e::runBot(s, {"-on-foot", "-duration", "40", "-script", scripts + "on-foot.txt"}, 60s);
  EXPECT_EQ(r.status, 0) << r.events;
  EXPECT_EQ(outcome(r), "passed ") << r.events;
  EXPECT_NE(s.log().find("on_foot=true"), std::string::npos) << s.log();
}

TEST(OnFoot, APlayerTakesAStandingNPCCarAndItsDriverGetsOut) {
  // Standing traffic close to the player, and no pedestrians but the drivers let out.
  const std::string dir = e2e::tempDir();
  const std::string config = changedData(dir, "server/city.json", [](base::json::Value& v) {
    v["traffic"]["driver"]["cruise_share"] = 0;
    v["traffic"]["spawn_min"] = 6;
    v["traffic"]["spawn_max"] = 30;
    v["people"]["per_player"] = 0;
  });
  // The test client walks straight at the car: when a building stands between them it gets
  // stuck, and when the car stands at a metro entrance the use key opens the station instead
  // (as it should); neither says anything about taking the car. Such a run starts over on a
  // new server, whose traffic stands elsewhere.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    e2e::Server s({"-config", config}, dir);
    auto r = e2e::runBot(s, {"-duration", "60", "-script", scripts + "take-car.txt"}, 80s);
    const std::string got = outcome(r);
    const bool station = r.events.find("metro open") != std::string::npos;
    if (attempt < 3 && (got.find("blocks away") != std::string::npos || station)) continue;
    EXPECT_EQ(r.status, 0) << r.events;
    EXPECT_EQ(got, "passed ") << r.events;
    break;
  }
}

// The x and y of every "player respawned" line.
std::vector<std::pair<double, double>> respawnsIn(const std::string& log) {
  std::vector<std::pair<double, double>> out;
  std::istringstream lines(log);
  const std::regex re("msg=\"player respawned\" entity=\\d+ x=([-0-9.e+]+) y=([-0-9.e+]+)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re)) out.emplace_back(std::stod(m[1]), std::stod(m[2]));
  }
  return out;
}

TEST(OnFoot, ADeathInAWreckRespawnsAtAHospitalAndTheBillSurvivesARestart) {
  const std::string dir = e2e::tempDir();
  const std::string journal = dir + "/ledger.jsonl";
  // The players' default model breaks at the first knock.
  const std::string vehicles = dir + "/vehicles";
  std::filesystem::copy(source + "/data/vehicles", vehicles);
  auto index = base::json::parse(*base::readFile(vehicles + "/index.json"));
  ASSERT_TRUE(index);
  const std::string model = (*index)["player_default"].get<std::string>();
  auto car = base::json::parse(*base::readFile(vehicles + "/" + model + ".json"));
  ASSERT_TRUE(car);
  (*car)["durability"] = 1;
  ASSERT_TRUE(base::writeFile(vehicles + "/" + model + ".json", base::json::dump(*car)));

  const std::int64_t start = number("economy.json", "start_cash"), bill = number("economy.json", "heal_cost");
  const std::int64_t kept = number("economy.json", "protected_cash");
  ASSERT_GT(bill, 0);
  ASSERT_GT(start, kept);
  // The death drops the cash above the protected amount; the bill comes out of what is left.
  const std::int64_t left = kept - std::min(kept, bill);
  {
    e2e::Server s({"-vehicles", vehicles, "-ledger", journal}, dir);
    auto r = e2e::runBot(s, {"-name", "kim", "-duration", "60", "-script", scripts + "die.txt"}, 80s);
    EXPECT_EQ(r.status, 0) << r.events;
    ASSERT_EQ(outcome(r), "passed ") << r.events;
    EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), left);
    const auto spots = respawnsIn(s.log());
    ASSERT_EQ(spots.size(), 1u) << s.log();
    // At a hospital's sidewalk: within a few blocks of one of the map's hospitals.
    auto places = base::json::parse(*base::readFile(source + "/data/map/places.json"));
    ASSERT_TRUE(places);
    double nearest = INFINITY;
    for (const auto& h : (*places)["hospitals"])
      nearest =
          std::min(nearest, std::hypot(h["x"].get<double>() - spots[0].first, h["y"].get<double>() - spots[0].second));
    EXPECT_LT(nearest, 3) << s.log();
    // The bot stood still after the respawn: its last position is the spot.
    EXPECT_LT(std::hypot(r.summaries[0]["x"].get<double>() - spots[0].first,
                         r.summaries[0]["y"].get<double>() - spots[0].second),
              0.5);
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
  }
  e2e::Server again({"-vehicles", vehicles, "-ledger", journal}, dir);
  auto r = e2e::runBot(again, {"-name", "kim", "-duration", "2"}, 30s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), left);
  const std::string lines = *base::readFile(journal);
  std::size_t hospital = 0;
  for (std::size_t at = lines.find("\"reason\":\"hospital\""); at != std::string::npos;
       at = lines.find("\"reason\":\"hospital\"", at + 1))
    ++hospital;
  EXPECT_EQ(hospital, 1u) << lines;
}

}  // namespace

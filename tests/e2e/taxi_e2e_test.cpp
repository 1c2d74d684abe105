// Taxis through the real binary: a player in a taxi goes on duty, stands until a hailing
// pedestrian is picked up, drives the fare to its target and is paid, as the example script
// of tools/bot plays it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);

struct pose {
  double x = 0, y = 0, dx = 1, dy = 0;
};

// Where the first player's taxi spawns and which way it faces: the "player joined" line gives
// the spawn, a short drive straight ahead the direction.
pose taxiSpawn(const std::string& config) {
  e2e::Server s({"-config", config});
  auto r = e2e::runBot(s, {"-vehicle", "taxi", "-duration", "4", "-steps", "drive 0.6 0 2; press brake 1"}, 30s);
  pose at;
  EXPECT_EQ(r.summaries.size(), 1u) << r.events;
  std::smatch m;
  const std::string log = s.log();
  const std::regex re("msg=\"player joined\".* x=([-0-9.e+]+) y=([-0-9.e+]+)");
  EXPECT_TRUE(std::regex_search(log, m, re)) << log;
  if (r.summaries.empty() || m.empty()) return at;
  at.x = std::stod(m[1]), at.y = std::stod(m[2]);
  const double vx = r.summaries[0]["x"].get<double>() - at.x, vy = r.summaries[0]["y"].get<double>() - at.y;
  const double n = std::hypot(vx, vy);
  EXPECT_GT(n, 1) << "the probe drove ahead";
  if (n > 0) at.dx = vx / n, at.dy = vy / n;
  return at;
}

// A config copy with pedestrians spawned near the players and no NPC cars on the way, a map
// copy whose only address lies 20 blocks ahead of the spawn, and a jobs copy whose only kind
// is the fare, paying $40 without tip or damage penalty.
struct taxiWorld {
  std::string dir = e2e::tempDir();
  std::vector<std::string> flags;
  taxiWorld() {
    auto cfg = base::json::parse(*base::readFile(source + "/data/server/city.json"));
    EXPECT_TRUE(cfg);
    (*cfg)["people"]["spawn_spread"] = 0;
    (*cfg)["people"]["spawn_min"] = 8;
    (*cfg)["people"]["spawn_max"] = 25;
    (*cfg)["traffic"]["cars_per_player"] = 0;
    const std::string config = dir + "/city.json";
    EXPECT_TRUE(base::writeFile(config, base::json::dump(*cfg)));
    const pose at = taxiSpawn(config);
    const std::string map = dir + "/map";
    std::filesystem::copy(source + "/data/map", map, std::filesystem::copy_options::recursive);
    auto places = base::json::parse(*base::readFile(map + "/places.json"));
    EXPECT_TRUE(places);
    (*places)["addresses"] = base::json::Value::array(
        {{{"x", at.x + 20 * at.dx}, {"y", at.y + 20 * at.dy}, {"a", "ул. Речная, 1"}, {"a_en", "1 River St"}}});
    EXPECT_TRUE(base::writeFile(map + "/places.json", base::json::dump(*places)));
    auto jobs = base::json::parse(*base::readFile(source + "/data/jobs.json"));
    EXPECT_TRUE(jobs);
    (*jobs)["jobs"] = base::json::Value::array({{{"id", "taxi"},
                                                 {"giver", ""},
                                                 {"min_dist", 0},
                                                 {"max_dist", 200},
                                                 {"time_base", 60},
                                                 {"pay_base", 40},
                                                 {"text", "Take the passenger to {address}."},
                                                 {"goal", "taxi"}}});
    (*jobs)["taxi"]["pickup_radius"] = 30;
    (*jobs)["taxi"]["hail_radius"] = 30;
    (*jobs)["taxi"]["hailers"] = 3;
    (*jobs)["taxi"]["tip_share"] = 0;
    (*jobs)["taxi"]["damage_penalty"] = 0;
    EXPECT_TRUE(base::writeFile(dir + "/jobs.json", base::json::dump(*jobs)));
    flags = {"-config", config, "-map", map, "-jobs", dir + "/jobs.json"};
  }
};

TEST(Taxi, AFareIsPickedUpDrivenAndPaid) {
  taxiWorld world;
  e2e::Server s(world.flags, world.dir);
  auto r =
      e2e::runBot(s, {"-vehicle", "taxi", "-duration", "90", "-script", source + "/tools/bot/scripts/taxi.txt"}, 110s);
  EXPECT_EQ(r.status, 0) << r.events << s.log();
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  ASSERT_EQ(r.summaries[0]["script"].get<std::string>(), "passed") << r.summaries[0]["why"].get<std::string>() << "\n"
                                                                   << r.events;
  auto economy = base::json::parse(*base::readFile(source + "/data/economy.json"));
  ASSERT_TRUE(economy);
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), (*economy)["start_cash"].get<std::int64_t>() + 40);
}

}  // namespace

// Jobs through the real binary: an on-foot player skips the tutorial, takes a courier job at
// the post office where it stands, walks to the target and is paid; the same job left to its
// deadline fails, and cancelled it ends; a tutorial (walk somewhere, punch a player standing
// still, get into a car) finished right before a kill -9 is paid once over the restart and a
// second finish. The bots play the example scripts of tools/bot.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);
const std::string scripts = source + "/tools/bot/scripts/";

struct spawnAt {
  double carX = 0, carY = 0, x = 0, y = 0;
};

// A server config whose first player spawns where every first player does: on the lane spot
// nearest the map's centre that a sedan fits, not somewhere around it. Without passers-by the
// only people about are the players.
std::string fixedSpawn(const std::string& dir, bool passersBy) {
  auto cfg = base::json::parse(*base::readFile(source + "/data/server/city.json"));
  EXPECT_TRUE(cfg);
  (*cfg)["people"]["spawn_spread"] = 0;
  if (!passersBy) (*cfg)["people"]["per_player"] = 0;
  const std::string path = dir + "/city.json";
  EXPECT_TRUE(base::writeFile(path, base::json::dump(*cfg)));
  return path;
}

// Where the first on-foot player stands, and its parked car.
spawnAt firstSpawn(const std::string& config) {
  e2e::Server s({"-config", config});
  auto r = e2e::runBot(s, {"-on-foot", "-vehicle", "sedan", "-duration", "2"}, 30s);
  EXPECT_EQ(r.summaries.size(), 1u) << r.events;
  spawnAt at;
  if (r.summaries.empty()) return at;
  at.x = r.summaries[0]["x"].get<double>();
  at.y = r.summaries[0]["y"].get<double>();
  std::smatch m;
  const std::string log = s.log();
  const std::regex re("msg=\"player joined\".* x=([-0-9.e+]+) y=([-0-9.e+]+)");
  EXPECT_TRUE(std::regex_search(log, m, re)) << log;
  if (!m.empty()) at.carX = std::stod(m[1]), at.carY = std::stod(m[2]);
  return at;
}

// A copy of data/map in dir, its places, and where the first on-foot player stands on it with
// the unit vector from its car to it (the lane runs across that vector).
struct laneCopy {
  std::string map;
  base::json::Value places;
  double x = 0, y = 0, vx = 0, vy = 0;
  laneCopy(const std::string& dir, const std::string& config) : map(dir + "/map") {
    const spawnAt at = firstSpawn(config);
    std::filesystem::copy(source + "/data/map", map, std::filesystem::copy_options::recursive);
    auto p = base::json::parse(*base::readFile(map + "/places.json"));
    EXPECT_TRUE(p);
    if (p) places = *p;
    x = at.x, y = at.y, vx = at.x - at.carX, vy = at.y - at.carY;
    const double n = std::hypot(vx, vy);
    EXPECT_GT(n, 0.1);
    vx /= n, vy /= n;
  }
  // An address d blocks along the lane from the player.
  base::json::Value address(double d, const std::string& ru, const std::string& en) const {
    return {{"x", x - d * vy}, {"y", y + d * vx}, {"a", ru}, {"a_en", en}};
  }
  void save() const { EXPECT_TRUE(base::writeFile(map + "/places.json", base::json::dump(places))); }
};

// A map copy whose only post office is where the player stands and whose only address lies
// six blocks along the lane; a jobs copy of one courier kind paying $40.
struct jobsWorld {
  std::string dir = e2e::tempDir();
  std::vector<std::string> flags;
  explicit jobsWorld(double timeBase, bool passersBy = true) {
    const std::string config = fixedSpawn(dir, passersBy);
    laneCopy lane(dir, config);
    lane.places["post"] = base::json::Value::array({{{"x", lane.x}, {"y", lane.y}}});
    lane.places["addresses"] = base::json::Value::array({lane.address(6, "ул. Речная, 1", "1 River St")});
    lane.save();
    auto jobs = base::json::parse(*base::readFile(source + "/data/jobs.json"));
    EXPECT_TRUE(jobs);
    (*jobs)["giver_cooldown"] = 1;
    (*jobs)["jobs"] = base::json::Value::array({{{"id", "courier"},
                                                 {"giver", "post"},
                                                 {"legal", true},
                                                 {"min_dist", 3},
                                                 {"max_dist", 20},
                                                 {"time_base", timeBase},
                                                 {"pay_base", 40},
                                                 {"text", "Take this parcel to {address}."},
                                                 {"goal", "deliver"}}});
    EXPECT_TRUE(base::writeFile(dir + "/jobs.json", base::json::dump(*jobs)));
    const base::json::Value tutorial = {
        {"reward", 200},
        {"steps", base::json::Value::array(
                      {{{"kind", "drive_to"}, {"text", "Walk to {address}."}, {"min_dist", 3}, {"max_dist", 20}},
                       {{"kind", "punch"}, {"text", "Punch someone."}},
                       {{"kind", "enter_car"}, {"text", "Get into a car."}}})}};
    EXPECT_TRUE(base::writeFile(dir + "/tutorial.json", base::json::dump(tutorial)));
    // A data directory without tour.json: the players meet the tutorial and the jobs at once.
    std::filesystem::copy_file(source + "/data/gangs.json", dir + "/gangs.json");
    flags = {"-config",   config,
             "-map",      lane.map,
             "-jobs",     dir + "/jobs.json",
             "-tutorial", dir + "/tutorial.json",
             "-gangs",    dir + "/gangs.json"};
  }
};

TEST(Jobs, ACourierJobIsTakenWalkedAndPaid) {
  jobsWorld world(60);
  e2e::Server s(world.flags, world.dir);
  auto r =
      e2e::runBot(s, {"-on-foot", "-vehicle", "sedan", "-duration", "60", "-script", scripts + "courier.txt"}, 80s);
  EXPECT_EQ(r.status, 0) << r.events << s.log();
  ASSERT_EQ(outcome(r), "passed ") << r.events;
  auto economy = base::json::parse(*base::readFile(source + "/data/economy.json"));
  ASSERT_TRUE(economy);
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), (*economy)["start_cash"].get<std::int64_t>() + 40);
}

TEST(Jobs, AJobLeftToItsDeadlineFailsAndACancelledOneEnds) {
  struct tc {
    const char* script;
    double timeBase;
  };
  for (const tc& c : {tc{"job-late.txt", 3}, tc{"job-cancel.txt", 60}}) {
    SCOPED_TRACE(c.script);
    jobsWorld world(c.timeBase);
    e2e::Server s(world.flags, world.dir);
    auto r = e2e::runBot(s, {"-on-foot", "-vehicle", "sedan", "-duration", "40", "-script", scripts + c.script}, 60s);
    EXPECT_EQ(r.status, 0) << r.events;
    EXPECT_EQ(outcome(r), "passed ") << r.events;
  }
}

// Plays the tutorial bot with a second player joined right after it, standing still where it
// spawned for the first to punch.
e2e::BotRun withVictim(const e2e::Server& s, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  e2e::Spawned player = e2e::spawn(argv);
  e2e::BotRun r;
  if (!e2e::waitFor(s.proc.err, "player joined", 20s)) {
    r.status = e2e::waitExit(player, 1ms);
    r.events = e2e::readAll(player.err);
    return r;
  }
  e2e::Spawned victim = e2e::spawn({"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-name", "vic",
                                    "-on-foot", "-vehicle", "sedan", "-duration", "70", "-steps", "wait 60"});
  r.status = e2e::waitExit(player, 80s);
  kill(victim.pid, SIGTERM);
  e2e::waitExit(victim, 5s);
  std::istringstream lines(e2e::readAll(player.out));
  for (std::string line; std::getline(lines, line);) {
    auto v = base::json::parse(line);
    if (v) r.summaries.push_back(*v);
  }
  r.events = e2e::readAll(player.err) + "\nvictim:\n" + e2e::readAll(victim.err);
  return r;
}

TEST(Jobs, ATutorialFinishedBeforeAKillIsPaidOnceOverTwoJoins) {
  jobsWorld world(60, false);
  const std::string journal = world.dir + "/ledger.jsonl";
  std::vector<std::string> flags = world.flags;
  flags.insert(flags.end(), {"-ledger", journal});
  auto economy = base::json::parse(*base::readFile(source + "/data/economy.json"));
  ASSERT_TRUE(economy);
  const std::int64_t start = (*economy)["start_cash"].get<std::int64_t>();
  const std::vector<std::string> bot = {
      "-name", "tia", "-on-foot", "-vehicle", "sedan", "-duration", "60", "-script", scripts + "tutorial.txt"};
  {
    e2e::Server s(flags, world.dir);
    auto r = withVictim(s, bot);
    ASSERT_EQ(outcome(r), "passed ") << r.events << s.log();
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
  }
  {
    // Learned: no tutorial of its own at the next join, and the reward is in the cash.
    e2e::Server s(flags, world.dir);
    auto r = e2e::runBot(s, {"-name", "tia", "-on-foot", "-vehicle", "sedan", "-duration", "3"}, 30s);
    ASSERT_EQ(r.summaries.size(), 1u) << r.events;
    EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), start + 200);
    EXPECT_EQ(r.events.find("Walk to"), std::string::npos) << r.events;
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
  }
  // Asked for again and finished: the notice again, the money not.
  e2e::Server s(flags, world.dir);
  std::vector<std::string> again = bot;
  again.push_back("-tutorial");
  auto r = withVictim(s, again);
  ASSERT_EQ(outcome(r), "passed ") << r.events << s.log();
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), start + 200);
  const std::string lines = *base::readFile(journal);
  std::size_t rewards = 0;
  for (auto at = lines.find("\"reason\":\"tutorial\""); at != std::string::npos;
       at = lines.find("\"reason\":\"tutorial\"", at + 1))
    ++rewards;
  EXPECT_EQ(rewards, 1u) << lines;
}

// A campaign of two missions whose first is given at the only phone, where the player
// stands; the phones hold no gang, so the mission's gang is "". The server dies right after
// the mission is paid: after the restart the pay and the campaign's step are both there.
TEST(Jobs, ACampaignMissionIsGivenPaidAndRememberedOverAKill) {
  jobsWorld world(60, false);
  const std::string places = world.dir + "/map/places.json";
  auto p = base::json::parse(*base::readFile(places));
  ASSERT_TRUE(p);
  (*p)["phones"] = (*p)["post"];
  (*p)["post"] = base::json::Value::array();
  ASSERT_TRUE(base::writeFile(places, base::json::dump(*p)));
  const base::json::Value mission = {{"gang", ""},
                                     {"briefing", base::json::Value::array({"Take this to the river."})},
                                     {"job",
                                      {{"id", "story"},
                                       {"min_dist", 3},
                                       {"max_dist", 20},
                                       {"time_base", 60},
                                       {"pay_base", 40},
                                       {"text", "Take it to {address}."},
                                       {"goal", "deliver"}}},
                                     {"after", base::json::Value::array({"Well done."})}};
  const base::json::Value campaign = {{"missions", base::json::Value::array({mission, mission})},
                                      {"ending", base::json::Value::array({"The end."})}};
  ASSERT_TRUE(base::writeFile(world.dir + "/campaign.json", base::json::dump(campaign)));
  std::vector<std::string> flags = world.flags;
  flags.insert(flags.end(), {"-ledger", world.dir + "/ledger.jsonl", "-campaign", world.dir + "/campaign.json"});
  auto economy = base::json::parse(*base::readFile(source + "/data/economy.json"));
  ASSERT_TRUE(economy);
  const std::int64_t start = (*economy)["start_cash"].get<std::int64_t>();
  const std::vector<std::string> bot = {"-name", "cam", "-on-foot", "-vehicle", "sedan", "-campaign"};
  {
    e2e::Server s(flags, world.dir);
    std::vector<std::string> argv = bot;
    argv.insert(argv.end(), {"-duration", "60", "-script", scripts + "campaign.txt"});
    auto r = e2e::runBot(s, argv, 80s);
    ASSERT_EQ(outcome(r), "passed ") << r.events << s.log();
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
  }
  e2e::Server s(flags, world.dir);
  std::vector<std::string> argv = bot;
  argv.insert(argv.end(), {"-duration", "15", "-script", scripts + "campaign-rejoin.txt"});
  auto r = e2e::runBot(s, argv, 30s);
  ASSERT_EQ(outcome(r), "passed ") << r.events << s.log();
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), start + 40);
}

}  // namespace

// Two bots race: the start is where the first player stands, the finish six blocks along the
// lane; the first race is announced soon after both have joined. Fee 100, bonus 100, prizes of
// 60 % and 40 % of the pool of 300: the winner ends with 80 more than it began with, the
// other with 20 more.
TEST(Race, TwoBotsRaceToThePrizeInCash) {
  const std::string dir = e2e::tempDir();
  const std::string config = fixedSpawn(dir, false);
  laneCopy lane(dir, config);
  lane.places["post"] = base::json::Value::array();
  lane.places["addresses"] = base::json::Value::array(
      {lane.address(0, "ул. Речная, 1", "1 River St"), lane.address(6, "ул. Речная, 7", "7 River St")});
  lane.save();
  const std::string& map = lane.map;
  std::filesystem::copy(source + "/data/gangs.json", dir + "/gangs.json");
  const base::json::Value race = {{"every", 600},
                                  {"first", 8},
                                  {"gather", 15},
                                  {"limit", 60},
                                  {"fee", 100},
                                  {"bonus", 100},
                                  {"prizes", base::json::Value::array({0.6, 0.4})},
                                  {"min_racers", 2},
                                  {"radius", 4},
                                  {"start_from", base::json::Value::array({0, 3})},
                                  {"length", base::json::Value::array({4, 10})}};
  ASSERT_TRUE(base::writeFile(dir + "/race.json", base::json::dump(race)));
  e2e::Server s({"-config", config, "-map", map, "-gangs", dir + "/gangs.json"}, dir);
  auto r = e2e::runBot(
      s, {"-on-foot", "-vehicle", "sedan", "-clients", "2", "-duration", "90", "-script", scripts + "race.txt"}, 110s);
  EXPECT_EQ(r.status, 0) << r.events << s.log();
  ASSERT_EQ(r.summaries.size(), 2u) << r.events;
  std::vector<std::int64_t> cash;
  for (const auto& sum : r.summaries) {
    EXPECT_EQ(sum["script"].get<std::string>() + " " + sum["why"].get<std::string>(), "passed ") << r.events;
    cash.push_back(sum["cash"].get<std::int64_t>());
  }
  std::sort(cash.begin(), cash.end());
  auto economy = base::json::parse(*base::readFile(source + "/data/economy.json"));
  ASSERT_TRUE(economy);
  const std::int64_t start = (*economy)["start_cash"].get<std::int64_t>();
  EXPECT_EQ(cash, (std::vector<std::int64_t>{start + 20, start + 80})) << r.events;
}

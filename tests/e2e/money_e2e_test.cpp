// Money in play through the real binary: a player robs a passer-by as its tutorial's one step
// and is paid the loot and the reward once each; a player robs another, who sees the robbery in
// its own block and loses a share of its unprotected cash to the robber; money left on the
// ground by the last run is written off once at the next start. The bots play the example
// scripts of tools/bot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);
const std::string scripts = source + "/tools/bot/scripts/";

std::string outcome(const base::json::Value& s) {
  return s["script"].get<std::string>() + " " + s["why"].get<std::string>();
}

base::json::Value data(const std::string& file) {
  auto v = base::json::parse(*base::readFile(source + "/data/" + file));
  EXPECT_TRUE(v) << file;
  return v ? *v : base::json::Value::object();
}

std::string write(const std::string& dir, const std::string& name, const base::json::Value& v) {
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(base::writeFile(path, base::json::dump(v)));
  return path;
}

// The journal's entries with this reason.
std::vector<base::json::Value> entries(const std::string& journal, const std::string& reason) {
  std::vector<base::json::Value> out;
  std::istringstream lines(*base::readFile(journal));
  for (std::string line; std::getline(lines, line);) {
    auto v = base::json::parse(line);
    if (v && (*v)["reason"].get<std::string>() == reason) out.push_back(*v);
  }
  return out;
}

// What the entry paid into accounts beginning with prefix.
std::int64_t paidTo(const base::json::Value& entry, const std::string& prefix) {
  std::int64_t n = 0;
  for (const auto& p : entry["postings"])
    if (p["account"].get<std::string>().starts_with(prefix)) n += p["amount"].get<std::int64_t>();
  return n;
}

// The flags that make dir the directory of the optional rule files, so the bundled tour.json is
// not read: the players meet the tutorial and each other at once.
std::vector<std::string> untoured(const std::string& dir) {
  std::filesystem::copy_file(source + "/data/gangs.json", dir + "/gangs.json");
  return {"-gangs", dir + "/gangs.json"};
}

std::int64_t startCash() { return data("economy.json")["start_cash"].get<std::int64_t>(); }

TEST(Money, ATutorialRobberyOfAPasserByPaysTheLootAndTheRewardOnce) {
  const std::string dir = e2e::tempDir();
  const std::string journal = dir + "/ledger.jsonl";
  // Every passer-by carries something, so the loot is never 0.
  base::json::Value eco = data("economy.json");
  eco["npc_empty_share"] = 0;
  const base::json::Value tutorial = {
      {"reward", 200}, {"steps", base::json::Value::array({{{"kind", "rob"}, {"text", "Rob a passer-by."}}})}};
  // Passers-by are made near the player, not beyond the bundled 45 blocks, so one is soon in
  // reach.
  const std::string config = e2e::changedJSON(source + "/data/server/city.json", dir, [](base::json::Value& v) {
    v["people"]["spawn_min"] = 8;
    v["people"]["spawn_max"] = 30;
  });
  const std::vector<std::string> flags = {"-economy",  write(dir, "economy.json", eco),
                                          "-tutorial", write(dir, "tutorial.json", tutorial),
                                          "-ledger",   journal,
                                          "-config",   config};
  // A passer-by that walks off before the key is held leaves the run short of a robbery; such
  // a run starts over on a new journal.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::remove(journal.c_str());
    e2e::Server s(flags, dir);
    auto r =
        e2e::runBot(s, {"-name", "tia", "-on-foot", "-duration", "50", "-script", scripts + "rob-passer-by.txt"}, 70s);
    ASSERT_EQ(r.summaries.size(), 1u) << r.events;
    const std::string got = outcome(r.summaries[0]);
    if (attempt < 3 && got != "passed ") continue;
    ASSERT_EQ(got, "passed ") << r.events << s.log();
    const auto loot = entries(journal, "robbed a pedestrian");
    const auto reward = entries(journal, "tutorial");
    ASSERT_EQ(loot.size(), 1u);
    ASSERT_EQ(reward.size(), 1u);
    const std::int64_t took = paidTo(loot[0], "cash:");
    EXPECT_GE(took, 1);
    EXPECT_EQ(paidTo(loot[0], "sys:npc"), -took);
    EXPECT_EQ(paidTo(reward[0], "cash:"), 200);
    EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), startCash() + took + 200);
    break;
  }
}

// Runs the robber's script, then a victim that joins right after it and stands still until it
// has seen itself robbed and the robbery over.
struct pair {
  base::json::Value robber, victim;
  std::string events;
  int status = 0;
};
pair robAPlayer(const e2e::Server& s) {
  auto bot = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return e2e::spawn(argv);
  };
  auto summary = [](const e2e::Spawned& p) {
    auto v = base::json::parse(e2e::readAll(p.out));
    return v ? *v : base::json::Value::object();
  };
  pair out;
  e2e::Spawned robber = bot({"-name", "rob", "-on-foot", "-duration", "40", "-script", scripts + "rob-player.txt"});
  if (!e2e::waitFor(s.proc.err, "player joined", 20s)) {
    out.status = e2e::waitExit(robber, 1ms);
    out.events = e2e::readAll(robber.err);
    return out;
  }
  e2e::Spawned victim = bot({"-name", "vic", "-on-foot", "-duration", "50", "-steps",
                             "expect own robbed = 1 within 40; expect own robbed = 0 within 10; wait 2"});
  out.status = e2e::waitExit(robber, 60s);
  const int v = e2e::waitExit(victim, 20s);
  if (out.status == 0) out.status = v;
  out.robber = summary(robber);
  out.victim = summary(victim);
  out.events = e2e::readAll(robber.err) + "\nvictim:\n" + e2e::readAll(victim.err);
  return out;
}

TEST(Money, APlayerRobbedSeesItAndLosesAShareOfItsUnprotectedCashToTheRobber) {
  const std::string dir = e2e::tempDir();
  // Nobody about but the two players.
  base::json::Value cfg = data("server/city.json");
  cfg["people"]["spawn_spread"] = 0;
  cfg["people"]["per_player"] = 0;
  std::vector<std::string> flags = {"-config", write(dir, "city.json", cfg), "-ledger", dir + "/ledger.jsonl"};
  std::ranges::copy(untoured(dir), std::back_inserter(flags));
  const base::json::Value eco = data("economy.json");
  const std::int64_t open = startCash() - eco["protected_cash"].get<std::int64_t>();
  e2e::Server s(flags, dir);
  const pair r = robAPlayer(s);
  EXPECT_EQ(r.status, 0) << r.events << s.log();
  ASSERT_TRUE(r.robber.contains("cash") && r.victim.contains("cash")) << r.events;
  EXPECT_EQ(outcome(r.robber), "passed ") << r.events;
  EXPECT_EQ(outcome(r.victim), "passed ") << r.events;
  const std::int64_t lost = startCash() - r.victim["cash"].get<std::int64_t>();
  EXPECT_GE(lost, static_cast<std::int64_t>(eco["rob_min"].get<double>() * static_cast<double>(open)));
  EXPECT_LE(lost, static_cast<std::int64_t>(eco["rob_max"].get<double>() * static_cast<double>(open)));
  EXPECT_EQ(r.robber["cash"].get<std::int64_t>(), startCash() + lost);
  EXPECT_EQ(entries(dir + "/ledger.jsonl", "robbed a player").size(), 1u);
}

TEST(Money, MoneyLeftOnTheGroundIsWrittenOffOnceAtTheNextStart) {
  const std::string dir = e2e::tempDir();
  const std::string journal = dir + "/ledger.jsonl";
  const std::string map = data("map/manifest.json")["id"].get<std::string>();
  // The last run ended with a dead passer-by's 70 dollars lying on the ground.
  ASSERT_TRUE(base::writeFile(journal, R"({"key":"drop:000000000000000000000001","reason":"pedestrian died",)"
                                       R"("postings":[{"account":"sys:npc","amount":-70},{"account":"ground:)" +
                                           map + R"(","amount":70}]})" + "\n"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    e2e::Server s({"-ledger", journal}, dir);
    // A player in and out: the start's jobs ran before its welcome.
    auto r = e2e::runBot(s, {"-duration", "1"}, 30s);
    ASSERT_EQ(r.summaries.size(), 1u) << r.events;
    EXPECT_EQ(s.stop(SIGTERM), 0);
    const auto lost = entries(journal, "money on the ground at restart");
    ASSERT_EQ(lost.size(), 1u) << *base::readFile(journal);
    EXPECT_EQ(paidTo(lost[0], "sys:lost"), 70);
    EXPECT_EQ(paidTo(lost[0], "ground:"), -70);
  }
}

}  // namespace

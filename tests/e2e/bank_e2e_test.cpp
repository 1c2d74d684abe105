// Banking through the real binary: a bot on foot at a branch opens the bank panel, deposits
// and withdraws; the server is killed without warning in the middle, restarted on the same
// journal, and the bot joins again. Every move the panel acknowledged is applied exactly once,
// cash and accounts still add up to the start cash, and the journal tool's check finds every
// line balanced, no key twice, and per account the balances the player is shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);

// The bank of bank place 0 with the bundled banks.json on the bundled map (the first draw of
// the assignment falls on the first bank in id order).
const std::string branchBank = "citybank";

// The bundled map with bank place 0 moved to (x, y): every file linked but places.json.
std::string mapWithBranchAt(const std::string& dir, double x, double y) {
  const std::string from = source + "/data/map", to = dir + "/map";
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from))
    if (e.path().filename() != "places.json") std::filesystem::create_symlink(e.path(), to / e.path().filename());
  e2e::changedJSON(from + "/places.json", to, [x, y](base::json::Value& v) {
    v["banks"][0]["x"] = x;
    v["banks"][0]["y"] = y;
  });
  return to;
}

// A bank panel as the bot prints it.
const std::regex panel(R"re(^bot \d+: bank )re");

// The amounts of the last bank panel a bot printed: bank id -> amount.
std::map<std::string, std::int64_t> lastPanel(const std::string& events) {
  std::map<std::string, std::int64_t> out;
  std::istringstream lines(events);
  static const std::regex account(R"re(accounts \{ bank: "([^"]+)" amount: (-?\d+) \})re");
  static const std::regex bare(R"re(accounts \{ bank: "([^"]+)" \})re");
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, panel)) continue;
    out.clear();
    for (std::sregex_iterator m(line.begin(), line.end(), account), end; m != end; ++m)
      out[(*m)[1]] = std::stoll((*m)[2]);
    for (std::sregex_iterator m(line.begin(), line.end(), bare), end; m != end; ++m) out[(*m)[1]] = 0;
  }
  return out;
}

int panelsIn(const std::string& events) {
  int n = 0;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) n += std::regex_search(line, panel);
  return n;
}

// The deposits and withdrawals in the journal.
int movesIn(const std::string& journal) {
  int n = 0;
  std::istringstream lines(*base::readFile(journal));
  for (std::string line; std::getline(lines, line);) {
    auto v = base::json::parse(line);
    if (!v) continue;  // the journal tool's check names it
    const std::string reason = (*v)["reason"].get<std::string>();
    n += reason == "bank deposit" || reason == "bank withdrawal";
  }
  return n;
}

// The journal tool's check: every line applies (balanced, valid) and no key stands twice;
// then every account's balance.
std::map<std::string, std::int64_t> checkedBalances(const std::string& journal) {
  e2e::Spawned tool = e2e::spawn({"./ledgertool", "-ledger", journal, "check"});
  EXPECT_EQ(e2e::waitExit(tool, 20s), 0) << e2e::readAll(tool.out) << e2e::readAll(tool.err);
  std::map<std::string, std::int64_t> out;
  std::istringstream lines(e2e::readAll(tool.out));
  std::string line;
  std::getline(lines, line);  // what it found: entries, balanced, no key twice
  EXPECT_NE(line.find("every line balanced, no key twice"), std::string::npos) << line;
  std::string account;
  std::int64_t amount = 0;
  while (lines >> account >> amount) out[account] = amount;
  return out;
}

TEST(Bank, MovesSurviveAKillExactlyOnce) {
  const std::string dir = e2e::tempDir();
  // Every start puts the player at the same spot: the lane point nearest the map's centre.
  const std::string config = e2e::changedJSON(source + "/data/server/city.json", dir,
                                              [](base::json::Value& v) { v["people"]["spawn_spread"] = 0; });
  double x = 0, y = 0;
  {
    e2e::Server s({"-config", config}, dir);
    auto r = e2e::runBot(s, {"-on-foot", "-name", "ida", "-duration", "3", "-steps", "wait 1"}, 30s);
    ASSERT_EQ(r.summaries.size(), 1u) << r.events;
    x = r.summaries[0]["x"].get<double>();
    y = r.summaries[0]["y"].get<double>();
  }
  const std::string map = mapWithBranchAt(dir, x, y);
  const std::string journal = dir + "/ledger.jsonl";
  const std::vector<std::string> flags = {"-config", config, "-map", map, "-ledger", journal};

  // Deposits of 40 and withdrawals of 30 in turn, each waiting for the panel that shows it;
  // the server dies after a few of them.
  std::string script = "walk-to branch 0 within 10\npress use\nexpect message bank open=" + branchBank + " within 5\n";
  std::int64_t shown = 0;
  for (int i = 0; i < 40; ++i) {
    const bool in = i % 2 == 0;
    shown += in ? 40 : -30;
    script += "send bank open: \"" + branchBank + "\" " + (in ? "deposit: 40" : "withdraw: 30") + "\n";
    script += "expect message bank accounts[0].amount=" + std::to_string(shown) + " within 5\n";
  }
  const std::string scriptFile = dir + "/moves.txt";
  ASSERT_TRUE(base::writeFile(scriptFile, script));
  std::map<std::string, std::int64_t> acked;
  int ackedMoves = 0;
  {
    e2e::Server s(flags, dir);
    e2e::Spawned bot = e2e::spawn({"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-json", "-on-foot",
                                   "-name", "ida", "-duration", "60", "-script", scriptFile});
    // The welcome's panel and the one the use opened come first; then one per move.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (panelsIn(e2e::readAll(bot.err)) < 2 + 7 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
    e2e::waitExit(bot, 20s);
    const std::string events = e2e::readAll(bot.err);
    acked = lastPanel(events);
    ackedMoves = panelsIn(events) - 2;
    ASSERT_GE(ackedMoves, 7) << events;
  }

  e2e::Server again(flags, dir);
  auto r = e2e::runBot(again,
                       {"-on-foot", "-name", "ida", "-duration", "20", "-steps",
                        "walk-to branch 0 within 10; press use; expect message bank open=" + branchBank + " within 5"},
                       40s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  EXPECT_EQ(r.summaries[0]["script"].get<std::string>(), "passed") << r.events;
  const std::int64_t cash = r.summaries[0]["cash"].get<std::int64_t>();
  const auto accounts = lastPanel(r.events);
  ASSERT_EQ(accounts.size(), 3u) << r.events;
  std::int64_t banked = 0;
  for (const auto& [bank, amount] : accounts) banked += amount;
  EXPECT_EQ(cash + banked, 500);  // data/economy.json start_cash, nothing else moved
  // The acknowledged moves, and at most the one in flight at the kill.
  const std::int64_t at = accounts.at(branchBank);
  const std::int64_t next = acked.at(branchBank) + (ackedMoves % 2 == 0 ? 40 : -30);
  EXPECT_TRUE(at == acked.at(branchBank) || at == next) << at << " after " << acked.at(branchBank);
  EXPECT_EQ(again.stop(SIGKILL), 128 + SIGKILL);

  const int moves = movesIn(journal);
  EXPECT_TRUE(moves == ackedMoves || moves == ackedMoves + 1) << moves << " moves, " << ackedMoves << " acked";
  const auto balances = checkedBalances(journal);
  std::string player;
  for (const auto& [account, sum] : balances)
    if (account.starts_with("cash:")) player = account.substr(5);
  ASSERT_FALSE(player.empty());
  EXPECT_EQ(balances.at("cash:" + player), cash);
  for (const auto& [bank, amount] : accounts) {
    auto it = balances.find("bank:" + bank + ":" + player);
    EXPECT_EQ(it == balances.end() ? 0 : it->second, amount) << bank;
  }
}

}  // namespace

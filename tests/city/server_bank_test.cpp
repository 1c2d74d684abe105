// Bank branches and accounts in process, over a pumped local bank: the branch a player stands
// at, the panel, deposits and withdrawals with their cuts and refusals, the takes and fines
// other features make, and the door stops of passing pedestrians.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "city/banks.h"
#include "city/doors.h"
#include "ledger/entry.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;
using servertest::notices;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

std::vector<kiv::city::CityBank> panels(const servertest::heard& h) {
  std::vector<kiv::city::CityBank> out;
  for (const auto& m : h.reliable)
    if (m.has_bank()) out.push_back(m.bank());
  return out;
}

city::Banks rulesOf(std::vector<city::BankInfo> list, double reach = 2) {
  city::Banks b;
  b.List = std::move(list);
  b.Reach = reach;
  b.StopShare = 1;
  b.StopMin = b.StopMax = 3;
  return b;
}

// Banks a, b and c (c has branches on no map of this name), so the places get a, b, b in
// turn. The player stands at (x, y): place 0 lies 1.5 blocks east (bank a), place 1 right
// there (bank b, nearer, but listed second), place 2 far off.
struct bankScene {
  fixture fx;
  client ann;
  double x = 0, y = 0;

  explicit bankScene(bool onFoot = true, std::optional<city::Banks> rules = std::nullopt) {
    if (!rules) {
      rules = rulesOf({{"a", "A", "", 1, {}}, {"b", "B", "", 1, {"test"}}, {"c", "C", "", 1, {"nowhere"}}});
    }
    fx.srv->places.Banks = {{0, 0}, {0, 0}, {0, 0}};
    fx.srv->useBanks(rules);
    fx.srv->doors.index = city::newDoorIndex(fx.srv->places, fx.srv->doorRulesOf());
    ann = fx.join("ann", onFoot);
    fx.tick();  // the avatar is in the view
    const city::Server::where me = fx.srv->whereIs(*fx.srv->last, ann.ss->avatar);
    EXPECT_TRUE(me.found);
    x = me.x, y = me.y;
    fx.srv->places.Banks = {{x + 1.5, y}, {x, y}, {x + 50, y}};
  }
  std::string account(const std::string& bank) const { return ledger::Bank(bank, ann.ss->player); }
  std::int64_t ledgerOf(const std::string& account) { return *fx.srv->bank->Balance(ledger::Context(), account); }
  std::int64_t cash() { return ledgerOf(ledger::Cash(ann.ss->player)); }
  // Runs the money queue and the completions it produced.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      fx.pump();
      fx.tick();
    }
  }
  // Moves n between the player's account at bank and a system account, through the money
  // completion that refreshes the copies.
  void seed(const std::string& bank, std::int64_t n) {
    fx.srv->pay(ledger::Transfer(city::key("seed"), "seed", "sys:seed", account(bank), n), nullptr);
    settle();
  }
  void request(const std::string& open, std::int64_t deposit, std::int64_t withdraw) {
    kiv::city::CityReliable m;
    m.mutable_bank()->set_open(open);
    m.mutable_bank()->set_deposit(deposit);
    m.mutable_bank()->set_withdraw(withdraw);
    fx.sendReliable(ann, m);
  }
  void use() {
    city::world w = *fx.srv->last;
    fx.srv->use(ann.ss->avatar, w);
  }
  // The copies equal the ledger.
  void checkCopies() {
    EXPECT_EQ(ann.ss->cash, cash());
    for (const char* b : {"a", "b", "c"}) EXPECT_EQ(ann.ss->bank.balance(b), ledgerOf(account(b))) << b;
  }
};

TEST(Bank, BranchesAndThePanelAtTheWelcome) {
  // The welcome lists every bank place with its bank; the panel follows as a refresh.
  fixture fx;
  fx.srv->places.Banks = {{1, 1}, {2, 2}, {3, 3}};
  fx.srv->useBanks(rulesOf({{"a", "", "", 1, {}}, {"b", "", "", 1, {}}, {"c", "", "", 1, {"nowhere"}}}));
  client c = fx.join("bo");
  auto heard = c.listen(fx.now());
  const kiv::city::CityWelcome* wm = nullptr;
  for (const auto& m : heard.reliable)
    if (m.has_welcome()) wm = &m.welcome();
  ASSERT_NE(wm, nullptr);
  ASSERT_EQ(wm->branches_size(), 3);
  EXPECT_EQ(wm->branches(0).bank(), "a");
  EXPECT_EQ(wm->branches(1).bank(), "b");
  EXPECT_EQ(wm->branches(2).bank(), "b");
  EXPECT_EQ(wm->branches(2).x(), 3);
  auto got = panels(heard);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].open(), "");
  ASSERT_EQ(got[0].accounts_size(), 3);  // every bank in file order, eligible or not
  EXPECT_EQ(got[0].accounts(0).bank(), "a");
  EXPECT_EQ(got[0].accounts(2).bank(), "c");
  EXPECT_EQ(got[0].accounts(2).amount(), 0);
}

TEST(Bank, TheFirstBranchInPlacesOrderIsTheOneAtHand) {
  bankScene s;
  EXPECT_EQ(s.fx.srv->branchAt(s.x, s.y), "a");  // place 1 (bank b) is nearer
  EXPECT_EQ(s.fx.srv->branchAt(s.x - 1.5, s.y), "b");
  EXPECT_EQ(s.fx.srv->branchAt(s.x - 2.01, s.y), "");
  EXPECT_EQ(s.fx.srv->branchAt(s.x + 3.5, s.y), "a");  // exactly at the reach
  EXPECT_EQ(s.fx.srv->branchAt(std::nan(""), s.y), "");

  // The use key opens the panel before the car beside the player.
  s.ann.listen(s.fx.now());
  s.use();
  auto got = panels(s.ann.listen(s.fx.now()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].open(), "a");
  EXPECT_TRUE(s.ann.ss->onFoot);
  // Away from every branch the same press takes the car.
  s.fx.srv->places.Banks = {{s.x + 40, s.y}};
  s.use();
  EXPECT_TRUE(panels(s.ann.listen(s.fx.now())).empty());
  EXPECT_FALSE(s.ann.ss->onFoot);
}

TEST(Bank, DepositsAndWithdrawalsAreCutToWhatThereIs) {
  struct Case {
    const char* name;
    std::string open;
    std::int64_t deposit, withdraw;
    std::int64_t moved;  // into the account; negative: out of it
  };
  // Cash 500, account a 200.
  const Case cases[] = {
      {"deposit", "a", 100, 0, 100},
      {"deposit above the cash", "a", 800, 0, 500},
      {"withdrawal", "a", 0, 50, -50},
      {"withdrawal above the balance", "a", 0, 1000, -200},
      {"both: the deposit", "a", 10, 20, 10},
      {"negative deposit, then the withdrawal", "a", -5, 30, -30},
      {"largest deposit", "a", int64Max, 0, 500},
      {"largest withdrawal", "a", 0, int64Max, -200},
      {"withdrawal of 0", "a", 0, 0, 0},
      {"negative amounts", "a", int64Min, int64Min, 0},
      {"another bank's branch", "b", 100, 0, 0},
      {"a bank without branches", "c", 100, 0, 0},
      {"no open", "", 100, 0, 0},
      {"an open of another shape", "a:x", 100, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bankScene s;
    s.seed("a", 200);
    s.ann.listen(s.fx.now());
    s.request(c.open, c.deposit, c.withdraw);
    s.fx.tick();
    // Money shows in the panel only once the ledger applied it.
    EXPECT_TRUE(panels(s.ann.listen(s.fx.now())).empty());
    EXPECT_EQ(s.ann.ss->bank.banking, c.moved != 0);
    s.settle();
    EXPECT_FALSE(s.ann.ss->bank.banking);
    EXPECT_EQ(s.ledgerOf(s.account("a")), 200 + c.moved);
    EXPECT_EQ(s.cash(), 500 - c.moved);
    s.checkCopies();
    auto got = panels(s.ann.listen(s.fx.now()));
    if (c.moved == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].open(), "");
    EXPECT_EQ(got[0].accounts(0).amount(), 200 + c.moved);
  }
}

TEST(Bank, RequestsThatMoveNothing) {
  // A flood while one is in flight: only the first moves.
  {
    bankScene s;
    for (int i = 0; i < 5; ++i) s.request("a", 10, 0);
    s.settle();
    EXPECT_EQ(s.cash(), 490);
    EXPECT_FALSE(s.ann.ss->bank.banking);
  }
  // From a car.
  {
    bankScene s(false);
    ASSERT_FALSE(s.ann.ss->onFoot);
    s.request("a", 10, 0);
    s.settle();
    EXPECT_EQ(s.cash(), 500);
  }
  // Before the welcome: no answer at all.
  {
    bankScene s;
    client c = s.fx.open();
    s.fx.tick();
    s.fx.sendHello(c, servertest::hello("cy"));
    kiv::city::CityReliable m;
    m.mutable_bank()->set_open("a");
    m.mutable_bank()->set_deposit(10);
    s.fx.sendReliable(c, m);
    s.fx.tick();
    auto h = c.listen(s.fx.now());
    EXPECT_TRUE(panels(h).empty());
    s.settle();
    EXPECT_EQ(*s.fx.srv->bank->Balance(ledger::Context(), ledger::Cash(c.ss->player)), 500);
  }
  // At a branch of no eligible bank.
  {
    bankScene s(true, rulesOf({{"a", "", "", 1, {"nowhere"}}}));
    EXPECT_EQ(s.fx.srv->branchAt(s.x, s.y), "");
    s.ann.listen(s.fx.now());
    s.use();
    EXPECT_TRUE(panels(s.ann.listen(s.fx.now())).empty());
    for (const char* open : {"", "a"}) s.request(open, 10, 0);
    s.settle();
    EXPECT_EQ(s.cash(), 500);
    EXPECT_TRUE(panels(s.ann.listen(s.fx.now())).empty());
  }
  // A copy higher than the ledger: refused, told, and the panel refreshed.
  {
    bankScene s;
    s.ann.ss->cash = 5000;
    s.ann.listen(s.fx.now());
    s.request("a", 3000, 0);
    s.settle();
    auto h = s.ann.listen(s.fx.now());
    EXPECT_EQ(notices(h), std::vector<std::string>{"Not enough money"});
    EXPECT_EQ(panels(h).size(), 1u);
    EXPECT_FALSE(s.ann.ss->bank.banking);
    EXPECT_EQ(s.ledgerOf(s.account("a")), 0);
  }
}

TEST(Bank, TakesAndFines) {
  struct Case {
    const char* name;
    std::int64_t a, b, c;  // balances
    std::int64_t take;     // takeFromAccounts, or with fine set the share's hundredths
    bool fine;
    std::int64_t returned, wantA, wantB, wantC;
  };
  const Case cases[] = {
      {"take over three accounts", 30, 0, 90, 100, false, 100, 0, 0, 20},
      {"take more than there is", 30, 20, 0, 100, false, 50, 0, 0, 0},
      {"take nothing", 30, 20, 0, 0, false, 0, 30, 20, 0},
      {"take a negative amount", 30, 20, 0, -5, false, 0, 30, 20, 0},
      {"a quarter fined", 10, 3, 400, 25, true, 0, 8, 3, 300},
      {"no share", 10, 3, 0, 0, true, 0, 10, 3, 0},
      {"a share above the whole", 10, 3, 0, 150, true, 0, 10, 3, 0},
      {"the whole", 10, 3, 0, 100, true, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bankScene s;
    for (auto [bank, n] : {std::pair{"a", c.a}, {"b", c.b}, {"c", c.c}})
      if (n > 0) s.seed(bank, n);
    s.ann.listen(s.fx.now());
    if (c.fine) {
      s.fx.srv->fineAccounts(*s.ann.ss, static_cast<double>(c.take) / 100);
    } else {
      EXPECT_EQ(s.fx.srv->takeFromAccounts(*s.ann.ss, c.take, "sys:hospital", "hospital"), c.returned);
    }
    s.settle();
    EXPECT_EQ(s.ledgerOf(s.account("a")), c.wantA);
    EXPECT_EQ(s.ledgerOf(s.account("b")), c.wantB);
    EXPECT_EQ(s.ledgerOf(s.account("c")), c.wantC);
    const std::int64_t moved = c.a + c.b + c.c - c.wantA - c.wantB - c.wantC;
    EXPECT_EQ(s.ledgerOf(c.fine ? "sys:police" : "sys:hospital"), moved);
    s.checkCopies();
    // One panel per account taken from.
    const int takes = (c.a != c.wantA) + (c.b != c.wantB) + (c.c != c.wantC);
    EXPECT_EQ(static_cast<int>(panels(s.ann.listen(s.fx.now())).size()), takes);
  }
}

TEST(Bank, ARefusedTakeReadsTheAccountAgain) {
  // The copy says 1000, the ledger 100: a take of 50 goes through, a take of 300 after it is
  // refused, and the copy ends at what the ledger holds, not 300 above it.
  bankScene s;
  s.seed("a", 100);
  (*s.ann.ss->bank.accounts)["a"] = 1000;
  s.ann.listen(s.fx.now());
  s.fx.srv->takeAccount(*s.ann.ss, "a", 50, "sys:police", "police fine from bank");
  s.fx.srv->takeAccount(*s.ann.ss, "a", 300, "sys:hospital", "hospital");
  EXPECT_EQ(s.ann.ss->bank.balance("a"), 650);  // lowered at once
  s.settle();
  EXPECT_EQ(s.ledgerOf(s.account("a")), 50);
  EXPECT_EQ(s.ann.ss->bank.balance("a"), 50);
  auto got = panels(s.ann.listen(s.fx.now()));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().accounts(0).amount(), 50);
}

TEST(Bank, TheHospitalChargesTheAccountsFirst) {
  bankScene s;
  s.fx.srv->eco.HealCost = 100;
  s.seed("a", 30);
  s.fx.srv->pay(ledger::Transfer(city::key("spend"), "spend", ledger::Cash(s.ann.ss->player), "sys:shop", 450),
                nullptr);
  s.settle();
  ASSERT_EQ(s.ann.ss->cash, 50);
  s.fx.srv->heal(*s.ann.ss);
  s.settle();
  EXPECT_EQ(s.ledgerOf("sys:hospital"), 80);  // 30 from the account, 50 from cash; 20 not charged
  EXPECT_EQ(s.cash(), 0);
  s.checkCopies();
}

TEST(Bank, WithoutBanksThereIsNoBranchPanelOrAccount) {
  fixture fx;
  fx.srv->places.Banks = {{64, 64}};
  client c = fx.join("di");
  auto h = c.listen(fx.now());
  EXPECT_TRUE(panels(h).empty());
  EXPECT_EQ(fx.srv->branchAt(64, 64), "");
  EXPECT_EQ(fx.srv->takeFromAccounts(*c.ss, 100, "sys:hospital", "hospital"), 0);
  fx.srv->fineAccounts(*c.ss, 0.5);
  fx.srv->sendBank(c.ss, "");
  EXPECT_TRUE(panels(c.listen(fx.now())).empty());
  EXPECT_EQ(fx.srv->work->queued(), 0u);
  EXPECT_TRUE(fx.srv->doors.index.empty());
}

// Door stops over a view of the test's own: walkers standing at the bank places.
struct doorScene {
  fixture fx;
  city::world w;

  explicit doorScene(double share = 1) {
    auto rules = rulesOf({{"a", "", "", 1, {}}});
    rules.StopShare = share;
    rules.StopMin = rules.StopMax = 3;
    fx.srv->places.Banks = {{10, 10}, {30, 10}};
    fx.srv->useBanks(rules);
    fx.srv->doors.index = city::newDoorIndex(fx.srv->places, fx.srv->doorRulesOf());
  }
  traffic::Walker& walker(std::uint32_t id, double x, double y) {
    traffic::Walker k;
    k.ID = id;
    k.X = x;
    k.Y = y;
    fx.srv->walkers[id] = 0;
    w.people.push_back(k);
    return w.people.back();
  }
  // The freeze commands sent, walker -> seconds.
  std::map<std::uint32_t, double> freezes() {
    std::map<std::uint32_t, double> out;
    for (city::Zone& z : fx.srv->zones) {
      for (const city::command& c : z.inbox)
        if (c.freeze != 0) out[c.freeze] = c.freezeFor;
      z.inbox.clear();
    }
    return out;
  }
};

TEST(Doors, WalkersAtADoorStopThereOncePerVisit) {
  struct Case {
    const char* name;
    void (*set)(traffic::Walker&);
  };
  const Case skipped[] = {
      {"waits", [](traffic::Walker& k) { k.Wait = 1; }},
      {"dead", [](traffic::Walker& k) { k.Vitals.Dead = true; }},
      {"lies down", [](traffic::Walker& k) { k.Down = 1; }},
      {"flees", [](traffic::Walker& k) { k.Flee = 1; }},
      {"officer", [](traffic::Walker& k) { k.Officer = true; }},
      {"gang", [](traffic::Walker& k) { k.Gang = "vipers"; }},
  };
  doorScene s;
  std::uint32_t id = 100;
  for (const auto& c : skipped) c.set(s.walker(++id, 10, 10));
  s.walker(1, 10.5, 10);  // at the first door
  s.walker(2, 20, 10);    // at no door
  s.fx.srv->doorStops(s.w);
  EXPECT_EQ(s.freezes(), (std::map<std::uint32_t, double>{{1, 3}}));
  EXPECT_EQ(s.fx.srv->doors.doorSeen.size(), 1u);

  // Still at the same door: no second stop; at the other door, and back, it may stop again.
  s.fx.srv->doorStops(s.w);
  EXPECT_TRUE(s.freezes().empty());
  s.w.people[6].X = 30;
  s.fx.srv->doorStops(s.w);
  EXPECT_EQ(s.freezes().size(), 1u);
  s.w.people[6].X = 10;
  s.fx.srv->doorStops(s.w);
  EXPECT_EQ(s.freezes().size(), 1u);

  // A walker gone is forgotten.
  s.fx.srv->walkers.erase(1);
  s.w.people.clear();
  s.fx.srv->doorStops(s.w);
  EXPECT_TRUE(s.fx.srv->doors.doorSeen.empty());
}

TEST(Doors, AWalkerPassingWithoutAStopGetsNoSecondChance) {
  doorScene s(0);
  s.walker(1, 10, 10);
  s.fx.srv->doorStops(s.w);
  EXPECT_TRUE(s.freezes().empty());
  ASSERT_EQ(s.fx.srv->doors.doorSeen.count(1), 1u);
  EXPECT_EQ(s.fx.srv->doors.doorSeen.at(1).X, 10);
  // No draw at all while it stays: the server's generator is where it was.
  base::Pcg before = s.fx.srv->rng;
  s.fx.srv->doorStops(s.w);
  EXPECT_EQ(before.next(), s.fx.srv->rng.next());

  // Without doors nothing happens, not even the forgetting.
  fixture fx;
  fx.srv->doors.doorSeen[5] = {1, 1};
  fx.srv->doorStops(s.w);
  EXPECT_EQ(fx.srv->doors.doorSeen.size(), 1u);
}

}  // namespace

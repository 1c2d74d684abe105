// Street money and robberies under a failing bank: seeded rounds of deaths, walkers and
// players crossing pickups and robbing each other, with the money queue filled up at times and
// the bank answering with unknown outcomes (the entry applied or not). Once everything is
// answered, the books must balance: every entry sums to 0, the ground holds exactly the live
// pickups, every session's cash is its ledger balance, no pickup was taken twice and none is
// left busy.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/rand.h"
#include "ledger/memory.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

constexpr int players = 8;
constexpr int walkerCount = 24;
constexpr int rounds = 20000;

// Unknown outcomes on cue, drawn from its own seeded generator: the entry is not applied, or
// applied and then reported as failed. Counts the take entries that took effect.
struct flakyBank : city::LocalBank {
  base::Pcg rng{5, 17};
  double flaky = 0;  // share of entries with an unknown outcome
  bool unbalanced = false;
  int picks = 0;
  std::int64_t picked = 0;
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    std::int64_t sum = 0;
    for (const auto& p : e.Postings) sum += p.Amount;
    unbalanced = unbalanced || sum != 0;
    const double u = rng.uniform();
    if (u < flaky / 2) return base::fail("bank unreachable");
    const bool had = *Store->Has(ctx, e.Key);
    auto r = city::LocalBank::Apply(ctx, e);
    if (r && !had && e.Key.starts_with("pick:")) {
      ++picks;
      for (const auto& p : e.Postings)
        if (p.Amount > 0) picked += p.Amount;
    }
    if (u < flaky) return base::fail("journal write failed");
    return r;
  }
};

TEST(StreetSoak, TheBooksBalanceAfterDeathsTakesAndRobberiesOnAFailingBank) {
  auto bank = std::make_shared<flakyBank>();
  fixture fx({}, {}, servertest::roadMap(), {}, bank);
  city::Server& srv = *fx.srv;
  city::Economy& e = srv.eco;
  e.ProtectedCash = 50;
  e.RobMin = 0.1;
  e.RobMax = 0.6;
  e.RobTime = 0.2;
  e.RobTimeDown = 0.1;
  e.RobReach = 1.5;
  e.RobProtect = 2;
  e.NPCCashPerHour = 300;
  e.PickupRadius = 1;
  std::vector<client> cs;
  for (int i = 0; i < players; ++i) cs.push_back(fx.joinOnFoot("p" + std::to_string(i)));

  base::Pcg rng(3, 41);
  auto spot = [&] { return 10 + 0.5 * static_cast<double>(rng.intn(16)); };
  std::vector<city::personView> foot(players);
  for (int i = 0; i < players; ++i) {
    foot[i].ID = cs[i].ss->avatar;
    foot[i].State.X = spot();
    foot[i].State.Y = spot();
    foot[i].Vitals.Health = 100;
  }
  std::vector<traffic::Walker> people(walkerCount);
  for (int i = 0; i < walkerCount; ++i) {
    people[i].ID = 60000 + i;
    people[i].X = spot();
    people[i].Y = spot();
    people[i].Wallet = rng.intn(60);
    people[i].Vitals.Health = 100;
    srv.walkers[people[i].ID] = 0;
  }
  std::map<std::uint32_t, std::int64_t> made;  // every pickup ever made -> its amount
  // What the zone would do with the commands: wallets emptied and filled.
  auto applyInbox = [&] {
    for (const city::command& c : srv.zones[0].inbox)
      for (traffic::Walker& k : people) {
        if (c.emptyWallet == k.ID) k.Wallet = 0;
        if (c.wallet == k.ID) k.Wallet += c.amount;
      }
    srv.zones[0].inbox.clear();
  };
  auto note = [&] {
    for (const auto& [id, p] : srv.pickups) made.emplace(id, p.Amount);
  };
  auto drain = [&] {
    fx.pump();
    srv.drainEvents(fx.now());
    applyInbox();
    note();
  };

  for (int round = 0; round < rounds; ++round) {
    bank->flaky = round % 2000 < 1000 ? 0.3 : 0;
    // Everyone moves a little; some hold the hold key, some lie down.
    for (city::personView& p : foot) {
      if (rng.uniform() < 0.2) {
        p.State.X += 0.5 * static_cast<double>(rng.intn(3)) - 0.5;
        p.State.Y += 0.5 * static_cast<double>(rng.intn(3)) - 0.5;
      }
      if (rng.uniform() < 0.1) p.Holding = !p.Holding;
      p.State.Down = rng.uniform() < 0.05 ? 1 : 0;
    }
    for (traffic::Walker& k : people) {
      if (rng.uniform() < 0.2) {
        k.X += 0.5 * static_cast<double>(rng.intn(3)) - 0.5;
        k.Y += 0.5 * static_cast<double>(rng.intn(3)) - 0.5;
      }
      k.Down = rng.uniform() < 0.05 ? 1 : 0;
    }
    // Deaths drop money where they happen.
    if (rng.uniform() < 0.05) {
      traffic::Walker& k = people[rng.intn(walkerCount)];
      srv.dropMoney(city::death{k.ID, k.X, k.Y, k.Wallet, false, {}});
      k.Wallet = 0;
    }
    if (rng.uniform() < 0.02) {
      const city::personView& p = foot[rng.intn(players)];
      srv.dropMoney(city::death{p.ID, p.State.X, p.State.Y, 0, true, {}});
    }
    // A new payday now and then, so the players have cash to lose.
    if (rng.uniform() < 0.01) {
      const client& c = cs[rng.intn(players)];
      srv.payOnce(ledger::Entry{city::key("t"), "test", {{"sys:jobs", -200}, {ledger::Cash(c.ss->player), 200}}, {}},
                  nullptr);
    }
    city::world w;
    w.foot = foot;
    w.people = people;
    srv.robberies(w);
    srv.pickUp(w);
    ++srv.tick;
    // The queue runs full now and then: offers fail at once until the worker catches up.
    if (round % 1500 == 100)
      while (srv.work->offer([](const ledger::Context&) -> city::Completion { return {}; })) {
      }
    if (rng.uniform() < 0.5) drain();
    fx.clock.advance(std::chrono::milliseconds(rng.intn(400)));
    srv.once->retry(fx.now());
  }

  // Everything answered.
  bank->flaky = 0;
  city::world still;
  for (int i = 0; i < 200 && (srv.once->pending() > 0 || srv.work->queued() > 0); ++i) {
    drain();
    fx.clock.advance(std::chrono::seconds(31));
    srv.once->retry(fx.now());
    drain();
  }
  // Everyone lets go of the key: every robbery breaks off.
  for (city::personView& p : foot) p.Holding = false;
  still.foot = foot;
  still.people = people;
  srv.robberies(still);
  drain();
  ASSERT_EQ(srv.once->pending(), 0u);
  EXPECT_FALSE(bank->unbalanced);

  auto store = std::dynamic_pointer_cast<ledger::Memory>(bank->Store);
  const auto st = store->state();
  auto balance = [&](const std::string& a) { return st.balances.contains(a) ? st.balances.at(a) : 0; };
  std::int64_t lying = 0;
  for (const auto& [id, p] : srv.pickups) {
    lying += p.Amount;
    EXPECT_FALSE(p.busy) << id;
  }
  EXPECT_EQ(balance(srv.ground()), lying);
  for (const client& c : cs) EXPECT_EQ(c.ss->cash, balance(ledger::Cash(c.ss->player))) << c.ss->player;
  // Each pickup that went was taken by exactly one entry.
  int gone = 0;
  std::int64_t goneAmount = 0;
  for (const auto& [id, amount] : made)
    if (!srv.pickups.contains(id)) ++gone, goneAmount += amount;
  EXPECT_EQ(bank->picks, gone);
  EXPECT_EQ(bank->picked, goneAmount);
  EXPECT_GT(gone, 20);  // the run did cross pickups
  int robbed = 0;
  for (const city::crime& c : srv.crimes) robbed += c.Kind == "rob";
  EXPECT_GT(robbed, 100);  // and robbed
  for (const client& c : cs) EXPECT_FALSE(c.ss->robs.rob);
}

}  // namespace

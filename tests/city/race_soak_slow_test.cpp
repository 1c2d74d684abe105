// A seeded soak of street races on the manual clock: players gather, race and finish at
// random, spend their cash behind the server's back so that fees are refused, and leave and
// come back, while the money queue runs late. Afterwards the books hold: no key took effect
// twice, no race paid more than its bonus and its applied fees, no prize went to a racer
// whose fee was not applied, and the bank saw exactly the fees and prizes the races booked.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/rand.h"
#include "city/race.h"
#include "ledger/entry.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

struct soakBank : city::LocalBank {
  std::map<std::string, int> took;                   // key -> times it took effect
  std::map<std::string, std::int64_t> fees, prizes;  // player cash account -> dollars
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    const bool had = *Store->Has(ctx, e.Key);
    auto r = city::LocalBank::Apply(ctx, e);
    if (!r || had) return r;
    ++took[e.Key];
    for (const auto& p : e.Postings) {
      if (!p.Account.starts_with("cash:")) continue;
      if (e.Key.starts_with("race:")) fees[p.Account] -= p.Amount;
      if (e.Key.starts_with("prize:")) prizes[p.Account] += p.Amount;
    }
    return r;
  }
};

TEST(RaceSoak, BotsRaceAndLeaveAndTheBooksHold) {
  auto bank = std::make_shared<soakBank>();
  fixture fx([](city::Config& c) { c.Traffic.EveryTicks = 0; }, {}, servertest::roadMap(), {}, bank);
  city::Server& srv = *fx.srv;
  city::RaceRules r;
  r.Every = 1, r.First = 0, r.Gather = 2, r.Limit = 6;
  r.Fee = 100, r.Bonus = 300, r.Prizes = {0.5, 0.3, 0.2}, r.MinRacers = 2, r.Radius = 4;
  r.StartFrom = {0, 5}, r.Length = {30, 60};
  srv.racing.races = r;
  srv.places.Addresses = {{10, 10, "A"}, {50, 10, "B"}, {10, 50, "C"}, {50, 50, "D"}};
  srv.eco.MaxMint = 70;

  base::Pcg rng(7, 11);
  std::vector<client> bots;
  int named = 0;
  for (int i = 0; i < 24; ++i) bots.push_back(fx.join("b" + std::to_string(named++)));
  std::vector<std::shared_ptr<city::race>> races;
  const int ticks = 30 * 240;
  for (int t = 0; t < ticks; ++t) {
    if (rng.intn(3) == 0) fx.pump();  // the money worker runs late now and then
    fx.tick();
    for (auto& b : bots) b.conn->take();
    // Leaving and coming back.
    if (rng.intn(60) == 0) {
      auto i = static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(bots.size())));
      srv.drop(bots[i].ss, "soak");
      bots[i] = fx.join("b" + std::to_string(named++));
    }
    // Spending behind the server's back, and earning again.
    if (rng.intn(20) == 0) {
      const auto& b = bots[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(bots.size())))];
      const std::string acct = ledger::Cash(b.ss->player);
      const std::int64_t have = *bank->Balance(ledger::Context(), acct);
      const std::int64_t move = rng.intn(2) == 0 ? -have : 300;
      if (move != 0)
        (void)bank->Apply(ledger::Context(),
                          ledger::Entry{"soak:" + std::to_string(t), "soak", {{acct, move}, {"sys:soak", -move}}, {}});
    }
    const auto rc = srv.racing.race;
    if (rc && (races.empty() || races.back() != rc)) races.push_back(rc);
    for (auto& b : bots) {
      city::carView* v = servertest::carOf(*srv.last, b.ss->avatar);
      if (v == nullptr || !rc) continue;
      if (!rc->running && rng.intn(2) == 0) v->State.X = rc->start.X, v->State.Y = rc->start.Y;
      if (rc->running && rng.intn(40) == 0) srv.raceFinish(b.ss, rc->finish.X, rc->finish.Y);
    }
    if (t % 15 == 0) srv.raceTick(srv.playerSpots(*srv.last));
  }
  for (int i = 0; i < 10; ++i) {
    fx.pump();
    fx.tick();
  }

  ASSERT_GT(races.size(), 10u);
  int ran = 0, refused = 0, won = 0;
  std::map<std::string, std::int64_t> fees, prizes;
  // The sessions of the books are still held by the race records.
  for (const auto& rc : races) {
    EXPECT_EQ(rc->feesPending, 0);
    std::int64_t applied = 0, paid = 0;
    for (const auto& [who, st] : rc->fees) {
      if (st == city::feeState::applied) ++applied, fees[ledger::Cash(who->player)] += r.Fee;
      if (st == city::feeState::refused) ++refused;
    }
    for (const auto& ss : rc->finished) {
      const city::prizeClaim& c = rc->prizes.at(ss.get());
      EXPECT_TRUE(c.settled);
      paid += c.paid;
      if (c.paid > 0) {
        EXPECT_EQ(rc->fees.at(ss.get()), city::feeState::applied);
        ++won;
      }
      prizes[ledger::Cash(ss->player)] += c.paid;
    }
    EXPECT_LE(paid, r.Bonus + r.Fee * applied);
    if (rc->running) ++ran;
  }
  EXPECT_GT(ran, 3);
  EXPECT_GT(refused, 0);
  EXPECT_GT(won, 10);
  EXPECT_EQ(bank->fees, fees);
  for (const auto& [key, n] : bank->took) EXPECT_EQ(n, 1) << key;
  for (const auto& [acct, v] : bank->prizes) EXPECT_EQ(v, prizes[acct]) << acct;
  for (const auto& [acct, v] : prizes) EXPECT_EQ(v, bank->prizes[acct]) << acct;
}

}  // namespace

// Seeded soaks of the activities on the manual clock. The first runs street races alone:
// players gather, race and finish at random, spend their cash behind the server's back so that
// fees are refused, and leave and come back, while the money queue runs late. Afterwards the
// books hold: no key took effect twice, no race paid more than its bonus and its applied fees,
// no prize went to a racer whose fee was not applied, and the bank saw exactly the fees and
// prizes the races booked. The second adds, on the small city, the tour, the cash van with its
// guards and stoppers, and more players: the books of the races hold as before, and every
// van that was stopped dropped exactly the money it carried.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/rand.h"
#include "city/collector.h"
#include "city/race.h"
#include "city/tour.h"
#include "ledger/entry.h"
#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;

struct soakBank : city::LocalBank {
  std::map<std::string, int> took;                   // key -> times it took effect
  std::map<std::string, std::int64_t> fees, prizes;  // player cash account -> dollars
  std::int64_t bags = 0;                             // dollars the van's bags put on the ground
  std::map<std::string, int> reasons;                // entries that took effect, by reason
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    const bool had = *Store->Has(ctx, e.Key);
    auto r = city::LocalBank::Apply(ctx, e);
    if (!r || had) return r;
    ++took[e.Key];
    ++reasons[e.Reason];
    if (e.Key.starts_with("bag:"))
      for (const auto& p : e.Postings)
        if (p.Amount > 0) bags += p.Amount;
    for (const auto& p : e.Postings) {
      if (!p.Account.starts_with("cash:")) continue;
      if (e.Key.starts_with("race:")) fees[p.Account] -= p.Amount;
      if (e.Key.starts_with("prize:")) prizes[p.Account] += p.Amount;
    }
    return r;
  }
};

// Short races, one after the other: fee 100, bonus 300, three prizes.
city::RaceRules soakRace() {
  city::RaceRules r;
  r.Every = 1, r.First = 0, r.Gather = 2, r.Limit = 6;
  r.Fee = 100, r.Bonus = 300, r.Prizes = {0.5, 0.3, 0.2}, r.MinRacers = 2, r.Radius = 4;
  r.StartFrom = {0, 5}, r.Length = {30, 60};
  return r;
}

// Every payment still queued is answered.
void settle(fixture& fx) {
  for (int i = 0; i < 10; ++i) {
    fx.pump();
    fx.tick();
  }
}

struct raceBooks {
  int ran = 0, refused = 0, won = 0;
};

// The books of every race against the bank's: no key twice, no race paying more than its
// bonus and applied fees, no prize without an applied fee, the bank's fees and prizes exactly
// the races'.
raceBooks checkRaceBooks(const std::vector<std::shared_ptr<city::race>>& races, const city::RaceRules& r,
                         soakBank& bank) {
  raceBooks out;
  std::map<std::string, std::int64_t> fees, prizes;
  // The sessions of the books are still held by the race records.
  for (const auto& rc : races) {
    EXPECT_EQ(rc->feesPending, 0);
    std::int64_t applied = 0, paid = 0;
    for (const auto& [who, st] : rc->fees) {
      if (st == city::feeState::applied) ++applied, fees[ledger::Cash(who->player)] += r.Fee;
      if (st == city::feeState::refused) ++out.refused;
    }
    for (const auto& ss : rc->finished) {
      const city::prizeClaim& c = rc->prizes.at(ss.get());
      EXPECT_TRUE(c.settled);
      paid += c.paid;
      if (c.paid > 0) {
        EXPECT_EQ(rc->fees.at(ss.get()), city::feeState::applied);
        ++out.won;
      }
      prizes[ledger::Cash(ss->player)] += c.paid;
    }
    EXPECT_LE(paid, r.Bonus + r.Fee * applied);
    if (rc->running) ++out.ran;
  }
  EXPECT_EQ(bank.fees, fees);
  for (const auto& [key, n] : bank.took) EXPECT_EQ(n, 1) << key;
  for (const auto& [acct, v] : bank.prizes) EXPECT_EQ(v, prizes[acct]) << acct;
  for (const auto& [acct, v] : prizes) EXPECT_EQ(v, bank.prizes[acct]) << acct;
  return out;
}

TEST(RaceSoak, BotsRaceAndLeaveAndTheBooksHold) {
  auto bank = std::make_shared<soakBank>();
  fixture fx([](city::Config& c) { c.Traffic.EveryTicks = 0; }, {}, servertest::roadMap(), {}, bank);
  city::Server& srv = *fx.srv;
  const city::RaceRules r = soakRace();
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
  settle(fx);

  ASSERT_GT(races.size(), 10u);
  const raceBooks books = checkRaceBooks(races, r, *bank);
  EXPECT_GT(books.ran, 3);
  EXPECT_GT(books.refused, 0);
  EXPECT_GT(books.won, 10);
}

// 50 players on the small city race, tour, guard or stop the van and leave at random, with
// short times all round.
TEST(ActivitySoak, PlayersRaceTourGuardTheVanAndLeaveAndTheBooksHold) {
  auto bank = std::make_shared<soakBank>();
  const std::string dir = mapgen::fixture::smallCity("city-activity-soak");
  // 50 players leave hardly a lane point spawn_min from all of them on so small a map.
  fixture fx(
      [](city::Config& c) {
        c.Traffic.EveryTicks = 0;
        c.Traffic.SpawnMin = 4;
      },
      {}, mapdata::Load(dir).value(), traffic::Load(dir).value(), bank);
  city::Server& srv = *fx.srv;
  const city::RaceRules r = soakRace();
  srv.racing.races = r;
  srv.places.Addresses = {{60, 50, "A"}, {120, 50, "B"}, {60, 100, "C"}, {120, 100, "D"}};
  srv.tours.tour = city::Tour{.Minutes = 0.25, .SaveEvery = 1, .CarModel = "hatch", .CarNear = 20};
  city::Collector van;
  van.Every = 4, van.First = 0, van.Drive = 6;
  van.Money = {500, 3000};
  van.Bags = 3, van.StopShare = 0.3, van.Model = "cashvan", van.GuardRadius = 10;
  srv.van.collector = van;
  srv.jobs.SpawnRadius = 30;
  srv.eco.MaxMint = 70;
  city::JobKind guard, stop;
  guard.ID = guard.Goal = "guard_collector", guard.PayBase = 120, guard.Bonus = 30.5, guard.TimeBase = 60;
  stop.ID = stop.Goal = "rob_collector", stop.PayBase = 200, stop.TimeBase = 60;

  base::Pcg rng(5, 13);
  auto join = [&](const std::string& name) {
    client c = fx.open();
    fx.tick();
    auto h = servertest::hello(name);
    h.set_map_id(srv.world.ID);
    h.set_on_foot(rng.intn(2) == 0);  // on foot: a tourist until the tour is over
    fx.sendHello(c, h);
    fx.tick();
    fx.pump();
    fx.tick();
    return c;
  };
  // Where the player's body or car stands in the latest view; null when it is not there.
  auto at = [&](const client& c) -> std::pair<double*, double*> {
    if (city::carView* v = servertest::carOf(*srv.last, c.ss->avatar)) return {&v->State.X, &v->State.Y};
    if (city::personView* v = servertest::bodyOf(*srv.last, c.ss->avatar)) return {&v->State.X, &v->State.Y};
    return {nullptr, nullptr};
  };
  std::vector<client> bots;
  int named = 0;
  for (int i = 0; i < 50; ++i) bots.push_back(join("b" + std::to_string(named++)));
  std::vector<std::shared_ptr<city::race>> races;
  std::vector<std::int64_t> dropped;  // the money of every run that was stopped, in order
  std::int64_t bagsBefore = 0;        // the bank's bag dollars when the latest run was stopped
  int arrived = 0;
  std::uint32_t lastDrop = 0;
  const int ticks = 30 * 300;
  for (int t = 0; t < ticks; ++t) {
    if (rng.intn(3) == 0) fx.pump();  // the money worker runs late now and then
    fx.tick();
    for (auto& b : bots) b.conn->take();
    // Leaving, and coming back as the same player (the tour resumes) or a new one.
    if (rng.intn(40) == 0) {
      auto i = static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(bots.size())));
      const std::string again = bots[i].ss->player;
      srv.drop(bots[i].ss, "soak");
      bots[i] = join(rng.intn(2) == 0 ? again : "b" + std::to_string(named++));
    }
    const auto rc = srv.racing.race;
    if (rc && (races.empty() || races.back() != rc)) races.push_back(rc);
    const city::collectorRun* run = srv.van.run ? &*srv.van.run : nullptr;
    for (auto& b : bots) {
      auto [x, y] = at(b);
      if (x == nullptr) continue;
      if (rc && !rc->running && rng.intn(2) == 0) *x = rc->start.X, *y = rc->start.Y;
      if (rc && rc->running && rng.intn(40) == 0) srv.raceFinish(b.ss, rc->finish.X, rc->finish.Y);
      if (run != nullptr && !b.ss->jobs.job && srv.collectorActive() && rng.intn(10) == 0)
        srv.giveJob(b.ss, rng.intn(2) == 0 ? guard : stop, "", *x, *y, false);
      if (!b.ss->jobs.job || run == nullptr) continue;
      city::job& j = *b.ss->jobs.job;
      // Near the van or far from it, at random.
      const bool near = rng.intn(2) == 0;
      const double px = near ? run->x + 2 : run->x + 200, py = run->y;
      if (j.kind == &guard) srv.workGuard(b.ss, j, px, py);
      if (j.kind == &stop) srv.workCollector(b.ss, j, px, py);
    }
    // The van's jobs of players whose run is over end on their next step.
    if (run == nullptr)
      for (auto& b : bots)
        if (b.ss->jobs.job && (b.ss->jobs.job->kind == &guard || b.ss->jobs.job->kind == &stop)) {
          city::job& j = *b.ss->jobs.job;
          if (j.kind == &guard)
            srv.workGuard(b.ss, j, 0, 0);
          else
            srv.workCollector(b.ss, j, 0, 0);
        }
    // Now and then the van is taken over or wrecked.
    if (run != nullptr && !run->dropped && rng.intn(300) == 0) {
      if (rng.intn(2) == 0)
        srv.npcs.npc.erase(run->car);
      else if (city::carView* v = servertest::carOf(*srv.last, run->car))
        v->Wreck = true;
    }
    if (t % 15 == 0) {
      const std::vector<city::spotXY> spots = srv.playerSpots(*srv.last);
      const std::uint32_t driving = srv.collectorActive() ? srv.van.run->car : 0;
      srv.collectorTick(*srv.last, spots);
      if (driving != 0 && (!srv.van.run || srv.van.run->car != driving)) ++arrived;
      srv.raceTick(spots);
    }
    if (srv.van.run && srv.van.run->dropped && srv.van.run->car != lastDrop) {
      // Every bag of the run before is booked by now: a stopped run stays 30 s.
      if (!dropped.empty()) {
        EXPECT_EQ(bank->bags - bagsBefore, dropped.back()) << "run " << dropped.size();
      }
      bagsBefore = bank->bags;
      lastDrop = srv.van.run->car;
      dropped.push_back(srv.van.run->money);
    }
  }
  settle(fx);

  ASSERT_GT(races.size(), 10u);
  const raceBooks books = checkRaceBooks(races, r, *bank);
  EXPECT_GT(books.ran, 3);
  EXPECT_GT(books.won, 10);
  ASSERT_GT(dropped.size(), 3u);
  EXPECT_GT(arrived, 3);
  EXPECT_EQ(bank->bags - bagsBefore, dropped.back());
  EXPECT_GT(bank->reasons["job guard_collector"], 0);
  EXPECT_GT(bank->reasons["job rob_collector"], 0);
  EXPECT_GT(bank->reasons["tour"], 0);
}

}  // namespace

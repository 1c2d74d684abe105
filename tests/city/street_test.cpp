// Money on the street: drops on death, takes by walking over it, and what the snapshot shows.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "base/rand.h"
#include "ledger/memory.h"
#include "server_fixture.h"
#include "wire/quant.h"
#include "wire/snapshot.h"

namespace {

using servertest::client;
using servertest::fixture;

void settle(fixture& fx) {
  fx.pump();
  fx.tick();
}

// A pickup of amount at (x, y), made the way a pedestrian's death makes one.
std::uint32_t dropped(fixture& fx, double x, double y, std::int64_t amount) {
  const auto before = fx.srv->pickups;
  fx.srv->dropMoney(city::death{0, x - 0.2, y, amount, false, {}});
  settle(fx);
  for (const auto& [id, p] : fx.srv->pickups)
    if (!before.contains(id)) return id;
  ADD_FAILURE() << "no pickup made";
  return 0;
}

city::personView body(const client& c, double x, double y) {
  city::personView v;
  v.ID = c.ss->avatar;
  v.State.X = x;
  v.State.Y = y;
  return v;
}

traffic::Walker walker(std::uint32_t id, double x, double y) {
  traffic::Walker k;
  k.ID = id;
  k.X = x;
  k.Y = y;
  return k;
}

TEST(StreetMoney, DeathsDropWhatTheDeadCarried) {
  struct tc {
    const char* name;
    bool player;
    std::int64_t cash;    // the player's cash, or the pedestrian's wallet
    std::int64_t amount;  // the pickup made; 0 for none
  };
  for (const tc& c : {tc{"a player above the protected amount", true, 150, 50},
                      tc{"a player at the protected amount", true, 100, 0}, tc{"a player below it", true, 40, 0},
                      tc{"a pedestrian's wallet", false, 30, 30}, tc{"an empty wallet", false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    fixture fx;
    fx.srv->eco.ProtectedCash = 100;
    client ann = fx.joinOnFoot("ann");
    if (c.player) {
      const std::int64_t spend = ann.ss->cash - c.cash;
      fx.srv->pay(
          ledger::Entry{city::key("t"), "test", {{ledger::Cash(ann.ss->player), -spend}, {"sys:hospital", spend}}, {}},
          nullptr);
      settle(fx);
      ASSERT_EQ(ann.ss->cash, c.cash);
    }
    fx.srv->dropMoney(city::death{c.player ? ann.ss->avatar : 77, 30, 40, c.player ? 0 : c.cash, c.player, {}});
    EXPECT_TRUE(fx.srv->pickups.empty());  // only once the ledger moved the money
    settle(fx);
    if (c.amount == 0) {
      EXPECT_TRUE(fx.srv->pickups.empty());
      continue;
    }
    ASSERT_EQ(fx.srv->pickups.size(), 1u);
    const auto& p = fx.srv->pickups.begin()->second;
    EXPECT_EQ(p.Amount, c.amount);
    EXPECT_DOUBLE_EQ(p.X, 30.2);
    EXPECT_DOUBLE_EQ(p.Y, 40);
    EXPECT_TRUE(fx.srv->ids.contains(p.ID));
    if (c.player) {
      EXPECT_EQ(ann.ss->cash, 100);
    }
  }
}

// The combat rules' respawn time loads unchecked: a negative one (or not a number) revives at
// the next step, a huge one waits the longest span of ticks, also across the tick counter's wrap.
TEST(StreetMoney, APedestriansRevivalWaitsTheRespawnTimeAtItsExtremes) {
  struct tc {
    const char* name;
    double respawn;
    bool waits;  // still waiting long after, across the wrap
  };
  for (const tc& c : {tc{"negative", -5, false}, tc{"not a number", std::nan(""), false}, tc{"huge", 1e300, true},
                      tc{"infinite", INFINITY, true}}) {
    SCOPED_TRACE(c.name);
    fixture fx;
    fx.srv->combat.RespawnTime = c.respawn;
    fx.srv->places.Hospitals = {{20, 20}};
    fx.srv->graph.Edges.emplace_back();  // a road graph, so deaths queue their revivals
    fx.srv->tick = 4294967295u - 5;
    fx.srv->dropMoney(city::death{77, 30, 40, 0, false, {}});
    ASSERT_EQ(fx.srv->foot.revive.size(), 1u);
    fx.srv->graph.Edges.clear();  // a due revival is then dropped, not placed
    fx.srv->tick += 100;          // past the wrap
    fx.srv->revivals();
    EXPECT_EQ(fx.srv->foot.revive.size(), c.waits ? 1u : 0u);
  }
}

TEST(StreetMoney, APlayerOnFootTakesWhatLiesWithinReach) {
  fixture fx;
  fx.srv->eco.PickupRadius = 1.5;
  client ann = fx.joinOnFoot("ann");
  const std::int64_t start = ann.ss->cash;
  const std::uint32_t atEdge = dropped(fx, 11.5, 10, 20);
  const std::uint32_t close = dropped(fx, 10, 10.5, 5);
  const std::uint32_t far = dropped(fx, 11.51, 10, 7);
  city::world w;
  city::personView me = body(ann, 10, 10);
  me.State.Down = 3;  // lying on the ground does not stop a player
  w.foot.push_back(me);
  fx.srv->pickUp(w);
  EXPECT_TRUE(fx.srv->pickups.at(atEdge).busy);
  fx.srv->pickUp(w);  // busy pickups are not offered twice
  settle(fx);
  EXPECT_EQ(ann.ss->cash, start + 25);
  EXPECT_FALSE(fx.srv->pickups.contains(atEdge));
  EXPECT_FALSE(fx.srv->pickups.contains(close));
  EXPECT_FALSE(fx.srv->ids.contains(close));
  ASSERT_TRUE(fx.srv->pickups.contains(far));
  EXPECT_FALSE(fx.srv->pickups.at(far).busy);
  // A dead body takes nothing.
  w.foot[0].State.X = 11.51;
  w.foot[0].Vitals.Dead = true;
  fx.srv->pickUp(w);
  settle(fx);
  EXPECT_TRUE(fx.srv->pickups.contains(far));
}

TEST(StreetMoney, PedestriansComeFirstAndOnlyWhenStanding) {
  struct tc {
    const char* name;
    double down;
    bool officer, dead;
    bool takes;
  };
  for (const tc& c : {tc{"a standing pedestrian", 0, false, false, true}, tc{"a downed one", 2, false, false, false},
                      tc{"an officer", 0, true, false, false}, tc{"a dead one", 0, false, true, false}}) {
    SCOPED_TRACE(c.name);
    fixture fx;
    fx.srv->eco.PickupRadius = 1.5;
    client ann = fx.joinOnFoot("ann");
    const std::int64_t start = ann.ss->cash;
    const std::uint32_t id = dropped(fx, 10, 10, 40);
    traffic::Walker k = walker(4242, 10.5, 10);
    k.Down = c.down;
    k.Officer = c.officer;
    k.Vitals.Dead = c.dead;
    fx.srv->zones[0].walkers[k.ID] = k;
    fx.srv->walkers[k.ID] = 0;
    city::world w;
    w.people.push_back(k);
    w.foot.push_back(body(ann, 10, 10));
    fx.srv->pickUp(w);
    settle(fx);
    EXPECT_FALSE(fx.srv->pickups.contains(id));  // someone took it
    EXPECT_EQ(ann.ss->cash, c.takes ? start : start + 40);
    fx.tick();  // the zone applies the wallet command
    ASSERT_TRUE(fx.srv->zones[0].walkers.contains(k.ID));
    EXPECT_EQ(fx.srv->zones[0].walkers.at(k.ID).Wallet, c.takes ? 40 : 0);
  }
}

// A bank that refuses takes from the ground, or answers them with an error that leaves their
// outcome unknown, while told to.
struct faultyBank : city::LocalBank {
  enum { none, refuse, unknown } fault = none;
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    if (e.Key.starts_with("pick:") && fault == refuse) return base::fail(ledger::ErrInvalid);
    if (e.Key.starts_with("pick:") && fault == unknown) return base::fail("journal write failed");
    return city::LocalBank::Apply(ctx, e);
  }
};

TEST(StreetMoney, AFailedTakeLeavesThePickupForTheNextTaker) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "outcome unknown, then applied on a retry");
    auto bank = std::make_shared<faultyBank>();
    fixture fx({}, {}, servertest::roadMap(), {}, bank);
    fx.srv->eco.PickupRadius = 1.5;
    client ann = fx.joinOnFoot("ann");
    const std::int64_t start = ann.ss->cash;
    const std::uint32_t id = dropped(fx, 10, 10, 40);
    city::world w;
    w.foot.push_back(body(ann, 10, 10));
    bank->fault = refused ? faultyBank::refuse : faultyBank::unknown;
    fx.srv->pickUp(w);
    fx.pump();
    fx.srv->drainEvents(fx.now());
    ASSERT_TRUE(fx.srv->pickups.contains(id));
    EXPECT_EQ(fx.srv->pickups.at(id).busy, !refused);  // an unknown outcome holds it until it is known
    EXPECT_EQ(ann.ss->cash, start);
    fx.srv->pickUp(w);  // offered again only when it was given back
    bank->fault = faultyBank::none;
    fx.clock.advance(std::chrono::seconds(2));  // the retry of the unknown one falls due
    for (int i = 0; i < 3; ++i) settle(fx);
    EXPECT_FALSE(fx.srv->pickups.contains(id));
    EXPECT_EQ(ann.ss->cash, start + 40);  // once
    auto store = std::dynamic_pointer_cast<ledger::Memory>(bank->Store);
    const auto st = store->state();
    EXPECT_EQ(st.balances.contains(fx.srv->ground()) ? st.balances.at(fx.srv->ground()) : 0, 0);
  }
}

// pickUp finds the takers near each pickup with a grid of the view; every pickup must go to
// the taker the plain scan (walkers in order, then players in order, each taking every free
// pickup within reach) gives it to.
TEST(StreetMoney, TheGridHandsEveryPickupToThePlainScansTaker) {
  fixture fx;
  fx.srv->eco.PickupRadius = 1;
  std::vector<client> cs;
  for (int i = 0; i < 6; ++i) cs.push_back(fx.joinOnFoot("p" + std::to_string(i)));
  base::Pcg rng(21, 8);
  auto spot = [&] { return 10 + 0.5 * static_cast<double>(rng.intn(20)); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    fx.srv->pickups.clear();
    fx.srv->zones[0].inbox.clear();
    city::world w;
    for (std::uint32_t i = 0; i < 30; ++i) {
      traffic::Walker k = walker(80000 + i, spot(), spot());
      k.Down = rng.uniform() < 0.1 ? 1 : 0;
      k.Officer = rng.uniform() < 0.1;
      k.Vitals.Dead = rng.uniform() < 0.1;
      fx.srv->walkers[k.ID] = 0;
      w.people.push_back(k);
    }
    for (const client& c : cs) {
      w.foot.push_back(body(c, spot(), spot()));
      w.foot.back().Vitals.Dead = rng.uniform() < 0.1;
    }
    // Amounts 1, 2, 4, ...: what each taker got tells which pickups it got.
    for (std::uint32_t i = 0; i < 30; ++i)
      fx.srv->pickups[90000 + i] = {90000 + i, spot(), spot(), std::int64_t{1} << i, i % 7 == 0};
    std::map<std::uint32_t, std::int64_t> want;  // walker or avatar -> amount
    std::set<std::uint32_t> gone;
    auto plain = [&](std::uint32_t who, double x, double y) {
      for (const auto& [id, p] : fx.srv->pickups)
        if (!p.busy && !gone.contains(id) && std::hypot(p.X - x, p.Y - y) <= 1) gone.insert(id), want[who] += p.Amount;
    };
    for (const traffic::Walker& k : w.people)
      if (!k.Vitals.Dead && !(k.Down > 0) && !k.Officer) plain(k.ID, k.X, k.Y);
    for (const city::personView& p : w.foot)
      if (!p.Vitals.Dead) plain(p.ID, p.State.X, p.State.Y);
    std::map<std::string, std::int64_t> before;
    for (const client& c : cs) before[c.ss->player] = c.ss->cash;
    fx.srv->pickUp(w);
    fx.pump();
    fx.srv->drainEvents(fx.now());
    std::map<std::uint32_t, std::int64_t> got;
    for (const city::command& c : fx.srv->zones[0].inbox)
      if (c.wallet != 0) got[c.wallet] += c.amount;
    for (const client& c : cs)
      if (c.ss->cash != before[c.ss->player]) got[c.ss->avatar] = c.ss->cash - before[c.ss->player];
    EXPECT_EQ(got, want);
    EXPECT_FALSE(want.empty() && round == 0);
  }
}

TEST(StreetMoney, SnapshotsShowPickupsAsMoney) {
  fixture fx;
  client ann = fx.joinOnFoot("ann");
  fx.tick();
  const city::found f = fx.srv->last->find(ann.ss->avatar);
  ASSERT_TRUE(f.ok);
  const city::personView& me = fx.srv->last->foot[f.pos];
  const double x = me.State.X + 1, y = me.State.Y;
  const std::uint32_t id = dropped(fx, x, y, 12);
  bool seen = false;
  for (std::int64_t i = 0; i < fx.srv->cfg.SnapshotEvery && !seen; ++i) {
    fx.tick();
    for (const wire::Slotted& e : ann.ss->ents) seen = seen || e.ID == id;
  }
  for (const wire::Slotted& e : ann.ss->ents) {
    if (e.ID != id) continue;
    seen = true;
    EXPECT_EQ(e.Kind, wire::KindMoney);
    EXPECT_EQ(e.Durability, 255);
    EXPECT_EQ(e.X, wire::QuantPos(x));
  }
  EXPECT_TRUE(seen);
}

TEST(StreetMoney, TheStartWritesOffWhatLayOnTheGround) {
  fixture fx;
  dropped(fx, 10, 10, 30);
  dropped(fx, 20, 10, 12);
  auto store =
      std::dynamic_pointer_cast<ledger::Memory>(std::dynamic_pointer_cast<city::LocalBank>(fx.srv->bank)->Store);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->state().balances.at(fx.srv->ground()), 42);
  fx.srv->sweepGround();  // as the next start does
  settle(fx);
  const auto st = store->state();
  EXPECT_EQ(st.balances.contains(fx.srv->ground()) ? st.balances.at(fx.srv->ground()) : 0, 0);
  EXPECT_EQ(st.balances.at("sys:lost"), 42);
  EXPECT_FALSE(fx.logged("sweep ground money"));
}

}  // namespace

// Robberies over a pumped local bank: starts, breaks, completions with the pedestrian hour
// window and the share drawn from a player, immunity, the times of the economy at their
// extremes, and the one-pass target search against the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/rand.h"
#include "ledger/memory.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

// Runs the money jobs and their completions without a tick (a tick would step the robbery
// on the zones' own view).
void settle(fixture& fx) {
  fx.pump();
  fx.srv->drainEvents(fx.now());
}

void setCash(fixture& fx, const client& c, std::int64_t cash) {
  const std::int64_t spend = c.ss->cash - cash;
  fx.srv->pay(
      ledger::Entry{city::key("t"), "test", {{ledger::Cash(c.ss->player), -spend}, {"sys:hospital", spend}}, {}},
      nullptr);
  settle(fx);
  ASSERT_EQ(c.ss->cash, cash);
}

city::personView body(const client& c, double x, double y, bool holding = false) {
  city::personView v;
  v.ID = c.ss->avatar;
  v.State.X = x;
  v.State.Y = y;
  v.Holding = holding;
  v.Vitals.Health = 100;
  return v;
}

traffic::Walker walker(std::uint32_t id, double x, double y, std::int64_t wallet) {
  traffic::Walker k;
  k.ID = id;
  k.X = x;
  k.Y = y;
  k.Wallet = wallet;
  k.Vitals.Health = 100;
  return k;
}

// Two players on foot and a pedestrian the test places in views of its own; economy of the
// robbery: reach 2, 3 s (1 s on the ground), 60 s of immunity, half the unprotected cash.
struct scene {
  fixture fx;
  client rob, vic;
  std::int64_t start = 0;
  scene() {
    city::Economy& e = fx.srv->eco;
    e.ProtectedCash = 100;
    e.RobMin = e.RobMax = 0.5;
    e.RobTime = 3;
    e.RobTimeDown = 1;
    e.RobReach = 2;
    e.RobProtect = 60;
    e.NPCCashPerHour = 0;
    rob = fx.joinOnFoot("rob");
    vic = fx.joinOnFoot("vic");
    start = rob.ss->cash;
  }
  // Registers the walker with zone 0 so that commands reach it.
  void place(const traffic::Walker& k) {
    fx.srv->zones[0].walkers[k.ID] = k;
    fx.srv->walkers[k.ID] = 0;
  }
  // One robbery step on w at the next tick number.
  void step(const city::world& w) {
    fx.srv->robberies(w);
    ++fx.srv->tick;
  }
  std::uint32_t ticks(double s) const { return fx.srv->cfg.secondsToTicks(s); }
  const std::vector<city::command>& inbox() const { return fx.srv->zones[0].inbox; }
  bool sent(std::uint32_t city::command::*part, std::uint32_t id) const {
    for (const city::command& c : inbox())
      if (c.*part == id) return true;
    return false;
  }
  int robs() const {
    int n = 0;
    for (const city::crime& c : fx.srv->crimes) n += c.Kind == "rob";
    return n;
  }
};

TEST(Robbery, APlayerVictimLosesItsShareAndIsImmuneAfterwards) {
  struct tc {
    const char* name;
    std::int64_t cash;  // the victim's
    bool down;          // the victim lies on the ground
    std::int64_t lost;
  };
  for (const tc& c :
       {tc{"half of what is above the protected amount", 301, false, 100},
        tc{"at the protected amount: nothing", 100, false, 0}, tc{"below one dollar of share: nothing", 101, false, 0},
        tc{"on the ground it takes rob_time_down", 201, true, 50}}) {
    SCOPED_TRACE(c.name);
    scene s;
    setCash(s.fx, s.vic, c.cash);
    city::world w;
    w.foot = {body(s.rob, 10, 10, true), body(s.vic, 12, 10)};
    w.foot[1].State.Down = c.down ? 5 : 0;
    s.step(w);
    ASSERT_TRUE(s.rob.ss->robs.rob);
    EXPECT_EQ(s.rob.ss->robs.rob->target, s.vic.ss->avatar);
    EXPECT_FALSE(s.rob.ss->robs.rob->targetIsNPC);
    EXPECT_FALSE(s.vic.ss->robs.robbedNow);  // shown from the first tick it runs on
    const std::uint32_t n = s.ticks(c.down ? 1 : 3);
    for (std::uint32_t i = 1; i <= n; ++i) {
      s.step(w);
      EXPECT_TRUE(s.vic.ss->robs.robbedNow) << i;
      EXPECT_EQ(s.robs(), i == n ? 1 : 0) << i;
      EXPECT_EQ(s.rob.ss->robs.rob.has_value(), i < n) << i;
    }
    settle(s.fx);
    EXPECT_EQ(s.vic.ss->cash, c.cash - c.lost);
    EXPECT_EQ(s.rob.ss->cash, s.start + c.lost);
    const city::crime& cr = s.fx.srv->crimes.back();
    EXPECT_EQ(cr.By, s.rob.ss->avatar);
    EXPECT_EQ(cr.Victim, s.vic.ss->avatar);
    EXPECT_DOUBLE_EQ(cr.X, 10);
    // Immune for rob_protect: the key held next to it starts nothing until then.
    s.step(w);
    EXPECT_FALSE(s.vic.ss->robs.robbedNow);
    EXPECT_FALSE(s.rob.ss->robs.rob);
    s.fx.srv->tick += s.ticks(60) - 3;
    s.step(w);
    EXPECT_FALSE(s.rob.ss->robs.rob);
    s.step(w);
    EXPECT_TRUE(s.rob.ss->robs.rob);
  }
}

TEST(Robbery, ThePedestrianWindowCapsTheLootPerHour) {
  scene s;
  s.fx.srv->eco.NPCCashPerHour = 100;
  s.fx.srv->eco.RobTime = 0;  // completes at the next step
  struct tc {
    std::int64_t wallet, loot;
    bool emptied;
    std::uint32_t later;  // ticks skipped before this robbery
  };
  const std::uint32_t hour = s.ticks(3600);
  // 80 of 100, then 20 of 50, then nothing (the wallet stays), then a new window.
  const tc cases[] = {{80, 80, true, 0}, {50, 20, true, 0}, {40, 0, false, 0}, {40, 40, true, hour}};
  std::uint32_t id = 9000;
  std::int64_t got = 0;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.wallet);
    s.fx.srv->tick += c.later;
    const traffic::Walker k = walker(++id, 11, 10, c.wallet);
    s.place(k);
    city::world w;
    w.foot = {body(s.rob, 10, 10, true)};
    w.people = {k};
    s.fx.srv->zones[0].inbox.clear();
    s.step(w);
    ASSERT_TRUE(s.rob.ss->robs.rob);
    EXPECT_TRUE(s.rob.ss->robs.rob->targetIsNPC);
    EXPECT_TRUE(s.sent(&city::command::freeze, id));
    s.step(w);
    EXPECT_FALSE(s.rob.ss->robs.rob);
    EXPECT_EQ(s.sent(&city::command::emptyWallet, id), c.emptied);
    EXPECT_TRUE(s.sent(&city::command::scare, id));  // scared in every case
    settle(s.fx);
    got += c.loot;
    EXPECT_EQ(s.rob.ss->cash, s.start + got);
  }
  EXPECT_EQ(s.robs(), 4);
}

TEST(Robbery, ItBreaksOffWhenTheRobberOrTheTargetFails) {
  struct tc {
    const char* name;
    void (*spoil)(city::personView& me, city::world& w);
  };
  const tc cases[] = {
      {"the key released", [](city::personView& me, city::world&) { me.Holding = false; }},
      {"health lost", [](city::personView& me, city::world&) { me.Vitals.Health -= 0.5; }},
      {"the robber falls", [](city::personView& me, city::world&) { me.State.Down = 1; }},
      {"the robber dies", [](city::personView& me, city::world&) { me.Vitals.Dead = true; }},
      {"the target beyond 1.25 reach",
       [](city::personView&, city::world& w) {
         if (!w.people.empty()) w.people[0].X = 12.51;
         if (w.foot.size() > 1) w.foot[1].State.X = 12.51;
       }},
      {"the target dies",
       [](city::personView&, city::world& w) {
         if (!w.people.empty()) w.people[0].Vitals.Dead = true;
         if (w.foot.size() > 1) w.foot[1].Vitals.Dead = true;
       }},
      {"the robber's body gone (into a car)", [](city::personView&, city::world& w) { w.foot.erase(w.foot.begin()); }},
      {"the target gone", [](city::personView&, city::world& w) {
         w.people.clear();
         w.foot.resize(1);
       }}};
  for (const bool npc : {true, false}) {
    for (const tc& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (npc ? " (pedestrian)" : " (player)"));
      scene s;
      city::world w;
      w.foot = {body(s.rob, 10, 10, true)};
      if (npc) {
        s.place(walker(7001, 11, 10, 30));
        w.people = {walker(7001, 11, 10, 30)};
      } else {
        w.foot.push_back(body(s.vic, 11, 10));
      }
      s.step(w);
      ASSERT_TRUE(s.rob.ss->robs.rob);
      // Still within 1.25 reach: it goes on.
      if (npc)
        w.people[0].X = 12.5;
      else
        w.foot[1].State.X = 12.5;
      s.step(w);
      ASSERT_TRUE(s.rob.ss->robs.rob);
      c.spoil(w.foot[0], w);
      s.fx.srv->zones[0].inbox.clear();
      s.step(w);
      EXPECT_FALSE(s.rob.ss->robs.rob);
      EXPECT_FALSE(s.vic.ss->robs.robbedNow);
      EXPECT_EQ(s.sent(&city::command::scare, 7001), npc);
      if (!w.foot.empty()) w.foot[0].Holding = false;
      for (int i = 0; i < 200; ++i) s.step(w);  // nothing completes later
      settle(s.fx);
      EXPECT_EQ(s.robs(), 0);
      EXPECT_EQ(s.rob.ss->cash, s.start);
    }
  }
}

TEST(Robbery, TheNearestWithinReachIsChosenAndAWalkerWinsATie) {
  struct tc {
    const char* name;
    double person, walker;  // distances from the robber; < 0: absent
    std::uint32_t want;     // 1 the player, 2 the walker, 0 none
  };
  for (const tc& c : {tc{"a player exactly at reach", 2, -1, 1}, tc{"a walker just beyond", -1, 2.0001, 0},
                      tc{"a walker and a player at the same distance", 1.5, 1.5, 2}, tc{"the nearer player", 1, 1.5, 1},
                      tc{"the nearer walker", 1.6, 1.5, 2}}) {
    SCOPED_TRACE(c.name);
    scene s;
    city::world w;
    w.foot = {body(s.rob, 10, 10, true)};
    if (c.person >= 0) w.foot.push_back(body(s.vic, 10, 10 + c.person));
    if (c.walker >= 0) w.people.push_back(walker(7001, 10 + c.walker, 10, 5));
    const auto t = s.fx.srv->robbable(w.foot[0], w);
    s.step(w);
    const auto& r = s.rob.ss->robs.rob;
    EXPECT_EQ(t.found, c.want != 0);
    EXPECT_EQ(r.has_value(), c.want != 0);
    if (!r) continue;
    EXPECT_EQ(r->target, c.want == 1 ? s.vic.ss->avatar : 7001u);
    EXPECT_EQ(t.target, r->target);
    EXPECT_EQ(r->player == s.vic.ss, c.want == 1);
  }
}

TEST(Robbery, AVictimThatLeftLosesNothingButTheCrimeStands) {
  scene s;
  city::world w;
  w.foot = {body(s.rob, 10, 10, true), body(s.vic, 11, 10)};
  s.step(w);
  ASSERT_TRUE(s.rob.ss->robs.rob);
  s.fx.srv->drop(s.vic.ss, "closed");
  for (std::uint32_t i = 0; i < s.ticks(3); ++i) s.step(w);
  settle(s.fx);
  EXPECT_FALSE(s.rob.ss->robs.rob);
  EXPECT_EQ(s.robs(), 1);
  EXPECT_EQ(s.rob.ss->cash, s.start);
  EXPECT_FALSE(s.fx.srv->robs.robbedAt.contains(s.vic.ss->player));
}

// Through the tick: the hold key comes from the robber's inputs, the pedestrian is robbed on
// the zones' own view, and the robber's own block shows the progress until it is paid.
TEST(Robbery, TheTickRunsItFromTheInputsAndTheOwnBlockShowsItsProgress) {
  scene s;
  s.fx.tick();
  const city::found f = s.fx.srv->last->find(s.rob.ss->avatar);
  ASSERT_TRUE(f.ok);
  const city::personView me = s.fx.srv->last->foot[f.pos];
  traffic::Walker k = walker(s.fx.srv->newID(), me.State.X + 0.5, me.State.Y, 20);
  k.Wait = 1000;  // stands where it is put
  s.fx.srv->addWalker(k);
  s.fx.tick();
  std::vector<int> robbing;
  std::uint32_t seq = 0;
  for (int i = 0; i < 130; ++i) {
    std::vector<std::uint8_t> body(12, 0);
    ++seq;
    std::memcpy(body.data(), &seq, 4);
    body[8] = 1;
    body[11] = 0x08;  // the hold key
    const transport::Message m{transport::TypeInput, body};
    s.fx.send(s.rob, std::span(&m, 1));
    s.fx.tick();
    if (s.rob.ss->robs.rob) {
      EXPECT_EQ(s.rob.ss->robs.rob->target, k.ID);
    }
    for (const wire::SnapshotView& v : s.rob.listen(s.fx.now()).snapshots) robbing.push_back(v.Own.Robbing);
    s.fx.pump();
  }
  ASSERT_FALSE(robbing.empty());
  EXPECT_EQ(robbing.front(), 0);
  // Rising from 1 while it runs, back to 0 once done (the pedestrian has nothing left to take).
  int most = 0, rises = 0;
  for (std::size_t i = 1; i < robbing.size(); ++i) {
    rises += robbing[i] > robbing[i - 1];
    most = std::max(most, robbing[i]);
  }
  EXPECT_GT(rises, 20);
  EXPECT_GE(most, 240);
  EXPECT_EQ(s.rob.ss->cash, s.start + 20);
  EXPECT_EQ(s.fx.srv->zones[static_cast<std::size_t>(s.fx.srv->walkers.at(k.ID))].walkers.at(k.ID).Wallet, 0);
}

// Economy times load unchecked: a negative one acts as 0, a huge one as the longest span of
// ticks, and neither the robbery nor the immunity ends early when the tick counter wraps.
TEST(Robbery, TimesAtTheirExtremesNeverWrapTheTick) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct tc {
    const char* name;
    double time, protect;
    bool completes;  // at the next step
    bool immune;     // a second robbery is refused long after
  };
  for (const tc& c : {tc{"negative", -5, -5, true, false}, tc{"not a number", nan, nan, true, false},
                      tc{"huge", 1e300, 1e300, false, true}, tc{"infinite", inf, inf, false, true}}) {
    SCOPED_TRACE(c.name);
    scene s;
    s.fx.srv->eco.RobTime = c.time;
    s.fx.srv->eco.RobProtect = c.protect;
    s.fx.srv->tick = 4294967295u - 10;  // the counter wraps in the middle
    city::world w;
    w.foot = {body(s.rob, 10, 10, true), body(s.vic, 11, 10)};
    s.step(w);
    ASSERT_TRUE(s.rob.ss->robs.rob);
    s.step(w);
    EXPECT_EQ(s.robs(), c.completes ? 1 : 0);
    for (int i = 0; i < 40; ++i) s.step(w);  // across the wrap
    EXPECT_EQ(s.rob.ss->robs.rob.has_value(), !c.completes);
    if (!c.completes) {
      EXPECT_TRUE(s.vic.ss->robs.robbedNow);
      // The immunity: set by a completion under a sane time, then measured across the wrap.
      s.rob.ss->robs.rob.reset();
      s.fx.srv->eco.RobTime = 0;
      s.step(w);
      s.step(w);
      ASSERT_EQ(s.robs(), 1);
    }
    s.fx.srv->eco.RobTime = 0;
    s.fx.srv->tick = 5;  // far past the point of the wrap
    s.step(w);
    EXPECT_EQ(s.rob.ss->robs.rob.has_value(), !c.immune);
  }
}

// The robbed pedestrian stands still for the robbery and a little more, never for good.
TEST(Robbery, APedestrianIsFrozenForTheRobberysTimeAtMost) {
  const double longest = 4294967295.0 / 30;
  struct tc {
    double time, freeze;
  };
  for (const tc& c : {tc{3, 3.3}, tc{-5, 0.3}, tc{std::numeric_limits<double>::quiet_NaN(), 0.3},
                      tc{1e300, 0.3 + longest}, tc{std::numeric_limits<double>::infinity(), 0.3 + longest}}) {
    SCOPED_TRACE(c.time);
    scene s;
    ASSERT_EQ(s.fx.srv->cfg.TickRate, 30);
    s.fx.srv->eco.RobTime = c.time;
    s.place(walker(7001, 11, 10, 30));
    city::world w;
    w.foot = {body(s.rob, 10, 10, true)};
    w.people = {walker(7001, 11, 10, 30)};
    s.step(w);
    ASSERT_EQ(s.inbox().size(), 1u);
    EXPECT_EQ(s.inbox()[0].freeze, 7001u);
    EXPECT_DOUBLE_EQ(s.inbox()[0].freezeFor, c.freeze);
  }
}

// The tick step finds every robber's target in one pass over the view; each must be the one
// the plain scan of robbable finds.
TEST(Robbery, TheOnePassSearchPicksWhatThePlainScanPicks) {
  scene s;
  base::Pcg rng(11, 29);
  std::vector<client> players;
  for (int i = 0; i < 24; ++i) players.push_back(s.fx.joinOnFoot("p" + std::to_string(i)));
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    s.fx.srv->eco.RobReach = round % 10 == 9 ? 100 : 0.5 + rng.uniform() * 3;  // 100: the plain scan itself
    city::world w;
    // On a coarse lattice so that equal distances happen.
    auto spot = [&] { return 0.5 * static_cast<double>(rng.intn(24)); };
    for (const client& c : players) {
      city::personView p = body(c, spot(), spot(), rng.uniform() < 0.5);
      p.State.Down = rng.uniform() < 0.1 ? 1 : 0;
      p.Vitals.Dead = rng.uniform() < 0.05;
      w.foot.push_back(p);
    }
    for (std::uint32_t i = 0; i < 60; ++i) {
      traffic::Walker k = walker(50000 + i, spot(), spot(), 1);
      k.Vitals.Dead = rng.uniform() < 0.05;
      w.people.push_back(k);
    }
    for (const client& c : players) c.ss->robs = {};
    s.fx.srv->robs.robbedAt.clear();
    s.fx.srv->robberies(w);
    for (const city::personView& p : w.foot) {
      const auto& ss = s.fx.srv->avatars.at(p.ID);
      const bool starts = p.Holding && !p.Vitals.Dead && !(p.State.Down > 0);
      const auto want = s.fx.srv->robbable(p, w);
      ASSERT_EQ(ss->robs.rob.has_value(), starts && want.found) << p.ID;
      if (ss->robs.rob) {
        EXPECT_EQ(ss->robs.rob->target, want.target) << p.ID;
      }
    }
  }
}

}  // namespace

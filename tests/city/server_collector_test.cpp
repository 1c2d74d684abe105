// The cash van in process on the small city: its rules file, the bags, the first run and its
// timing, the van's end by arrival or stop, and the guards and stoppers near and far.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "city/collector.h"
#include "ledger/entry.h"
#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "temp_file.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;
using servertest::notices;

const std::string announced =
    "A cash van is crossing the city. Gang phones have a job to stop it, bank branches — to guard it";

city::Collector rules() {
  city::Collector c;
  c.Every = 600, c.First = 60, c.Drive = 100;
  c.Money = {1000, 1000};
  c.Bags = 3;
  c.StopShare = 0.3;
  c.Model = "cashvan";
  c.GuardRadius = 10;
  return c;
}

city::JobKind kind(const std::string& goal, double bonus = 0) {
  city::JobKind k;
  k.ID = goal;
  k.Goal = goal;
  k.TimeBase = 1000;
  k.PayBase = goal == "guard_collector" ? 120 : 200;
  k.Bonus = bonus;
  return k;
}

// The small city with a van file, players on foot, and no periodic step of its own: the test
// calls the van's step itself.
struct vanScene {
  fixture fx;
  std::vector<client> cs;
  city::JobKind guard = kind("guard_collector", 150.5), stop = kind("rob_collector");

  explicit vanScene(int players = 1, city::Collector c = rules()) : fx(smallCity()) {
    srv().van.collector = std::move(c);
    srv().jobs.SpawnRadius = 50;
    for (int i = 0; i < players; ++i) cs.push_back(fx.joinOnFoot("p" + std::to_string(i)));
  }
  static fixture smallCity() {
    const std::string dir = mapgen::fixture::smallCity("city-van");
    return fixture(
        [](city::Config& c) {
          c.Traffic.EveryTicks = 0;
          c.TickRate = 20;
        },
        {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
  }
  city::Server& srv() { return *fx.srv; }
  std::vector<city::spotXY> spots() { return srv().playerSpots(*srv().last); }
  void step() { srv().collectorTick(*srv().last, spots()); }
  // Starts a run now (a placement may fail: it is tried again) and ticks until the van is in
  // the view.
  city::collectorRun& start() {
    for (int i = 0; i < 20 && !srv().van.run; ++i) {
      srv().van.nextRun = srv().tick;
      step();
    }
    EXPECT_TRUE(srv().van.run);
    fx.tick();
    step();  // the van's position is known from here on
    return *srv().van.run;
  }
  city::carView& vanView() {
    city::carView* v = servertest::carOf(*srv().last, srv().van.run->car);
    EXPECT_NE(v, nullptr);
    return *v;
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      fx.pump();
      fx.tick();
    }
  }
  void give(client& c, const city::JobKind& k) { srv().giveJob(c.ss, k, "", 0, 0, false); }
  void work(client& c, double x, double y) {
    city::job& j = *c.ss->jobs.job;
    if (j.kind == &guard)
      srv().workGuard(c.ss, j, x, y);
    else
      srv().workCollector(c.ss, j, x, y);
  }
  std::vector<std::string> heard(client& c) { return notices(c.listen(fx.now())); }
  std::int64_t balance(const std::string& account) { return *srv().bank->Balance(ledger::Context(), account); }
};

TEST(Collector, LoadCollector) {
  auto none = city::LoadCollector("/nonexistent/collector.json");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad = city::LoadCollector(citytest::writeTemp("collector-bad.json", "{\"money\": [1, \"x\"]}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("parse collector: ")) << bad.error().text();
  auto dir = city::LoadCollector(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().text().starts_with("read collector: ")) << dir.error().text();
  auto ok = city::LoadCollector(servertest::data("collector.json"));
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->Model, "cashvan");
  const sim::Vehicles v = sim::LoadVehicles(servertest::data("vehicles")).value();
  EXPECT_TRUE(std::any_of(v.Models.begin(), v.Models.end(), [](const auto& m) { return m.ID == "cashvan"; }));
}

TEST(Collector, BagAmounts) {
  const struct {
    std::int64_t money, bags, maxMint;
    std::vector<std::int64_t> want;
  } cases[] = {
      {1000, 3, 0, {333, 333, 334}}, {1000, 3, 250, {250, 250, 250, 250}},
      {1000, 0, 0, {1000}},          {1000, -2, 400, {333, 333, 334}},
      {2, 3, 0, {0, 1, 1}},  // the empty bag is not dropped
      {-5, 2, 0, {-2, -3}},  // nor are negative ones
  };
  for (const auto& c : cases)
    EXPECT_EQ(city::bagAmounts(c.money, c.bags, c.maxMint), c.want) << c.money << " " << c.bags << " " << c.maxMint;
  // A huge sum over a tiny max_mint is cut into maxBags bags, still adding up.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  const auto many = city::bagAmounts(huge, 1, 1);
  EXPECT_EQ(static_cast<std::int64_t>(many.size()), city::maxBags);
  EXPECT_EQ(std::accumulate(many.begin(), many.end(), __int128{0}), __int128{huge});
}

TEST(Collector, TheFirstRunWaitsItsTimeAndAPlayer) {
  vanScene s;
  city::Server& srv = s.srv();
  srv.collectorTick(*srv.last, {});
  const std::uint32_t first = srv.van.nextRun;
  EXPECT_EQ(first, srv.tick + 1200);  // first 60 s at 20 ticks a second
  srv.tick = first - 1;
  s.step();
  EXPECT_FALSE(srv.van.run);
  srv.tick = first;
  srv.collectorTick(*srv.last, {});  // nobody on the map
  EXPECT_FALSE(srv.van.run);
  EXPECT_TRUE(s.heard(s.cs[0]).empty());
  s.step();
  ASSERT_TRUE(srv.van.run);
  const city::collectorRun run = *srv.van.run;
  EXPECT_EQ(srv.van.nextRun, first + 12000);
  EXPECT_EQ(run.money, 1000);
  EXPECT_EQ(run.until, first + 2000);
  EXPECT_FALSE(run.dropped);
  EXPECT_TRUE(srv.npcs.npc.contains(run.car));
  EXPECT_FALSE(srv.npcs.npcRiders.contains(run.car));
  EXPECT_TRUE(srv.collectorActive());
  EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{announced});
  s.fx.tick();
  ASSERT_NE(srv.carIn(*srv.last, run.car), nullptr);
  EXPECT_EQ(srv.vehicles.Models[static_cast<std::size_t>(srv.carIn(*srv.last, run.car)->Model)].ID, "cashvan");

  // A model the vehicles lack starts nothing, and is tried again.
  vanScene other;
  other.srv().van.collector->Model = "hearse";
  other.srv().van.nextRun = other.srv().tick;
  other.step();
  EXPECT_FALSE(other.srv().van.run);
  EXPECT_EQ(other.srv().van.nextRun, other.srv().tick);
}

TEST(Collector, ArrivalEndsTheRunWithoutMoney) {
  for (bool lost : {false, true}) {
    vanScene s(2);
    city::Server& srv = s.srv();
    srv.words["The cash van reached the bank"] = "Инкассатор доехал до банка";
    s.cs[1].ss->lang = "ru";
    city::collectorRun& run = s.start();
    for (auto& c : s.cs) c.listen(s.fx.now());
    if (lost) {
      std::erase_if(srv.last->cars, [&](const city::carView& c) { return c.ID == run.car; });
      srv.last->changed();
    } else {
      srv.tick = run.until;
    }
    s.step();
    EXPECT_FALSE(srv.van.run) << lost;
    EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"The cash van reached the bank"}) << lost;
    EXPECT_EQ(s.heard(s.cs[1]), std::vector<std::string>{"Инкассатор доехал до банка"}) << lost;
    s.settle();
    EXPECT_EQ(s.balance("sys:collector"), 0);
    EXPECT_TRUE(srv.pickups.empty());
  }
}

TEST(Collector, AStoppedVanDropsItsBags) {
  const struct {
    const char* name;
    bool takenOver, wreck;
    double durability;  // share of the model's
    bool stops;
  } cases[] = {
      {"taken over", true, false, 1, true},
      {"wrecked", false, true, 1, true},
      {"worn to its share", false, false, 0.3, true},
      {"worn, but above its share", false, false, 0.31, false},
  };
  for (const auto& c : cases) {
    vanScene s;
    city::Server& srv = s.srv();
    srv.eco.MaxMint = 300;
    city::collectorRun& run = s.start();
    city::carView& v = s.vanView();
    if (c.takenOver) {
      // The player steps up to the standing van and gets in: the driver is thrown out.
      city::personView* me = servertest::bodyOf(*srv.last, s.cs[0].ss->avatar);
      ASSERT_NE(me, nullptr);
      me->State.X = v.State.X, me->State.Y = v.State.Y, me->State.Level = v.State.Level;
      v.State.VX = v.State.VY = 0;
      srv.use(me->ID, *srv.last);
      ASSERT_FALSE(srv.npcs.npc.contains(run.car));
    }
    v.Wreck = c.wreck;
    v.State.Durability = c.durability * srv.vehicles.Models[static_cast<std::size_t>(v.Model)].Durability;
    const double x = v.State.X, y = v.State.Y;
    s.step();
    ASSERT_TRUE(srv.van.run) << c.name;
    EXPECT_EQ(run.dropped, c.stops) << c.name;
    EXPECT_EQ(srv.collectorActive(), !c.stops) << c.name;
    if (!c.stops) continue;
    EXPECT_EQ(run.until, srv.tick + 600) << c.name;
    EXPECT_TRUE(srv.pickups.empty()) << c.name;  // a bag appears once its entry is applied
    s.settle();
    std::vector<std::int64_t> bags;
    for (const auto& [id, p] : srv.pickups) {
      bags.push_back(p.Amount);
      EXPECT_NEAR(std::hypot(p.X - x, p.Y - y), 1.2, 1e-9) << c.name;
    }
    std::sort(bags.begin(), bags.end());
    EXPECT_EQ(bags, (std::vector<std::int64_t>{250, 250, 250, 250})) << c.name;
    EXPECT_EQ(s.balance("sys:collector"), -1000) << c.name;
    EXPECT_EQ(s.balance(srv.ground()), 1000) << c.name;
    // Forgotten 30 s later without a word.
    s.cs[0].listen(s.fx.now());
    srv.tick = run.until;
    s.step();
    EXPECT_FALSE(srv.van.run) << c.name;
    EXPECT_TRUE(s.heard(s.cs[0]).empty()) << c.name;
  }
}

TEST(Collector, ABagBelowADollarIsNeitherBookedNorDropped) {
  for (std::int64_t money : {2, -5}) {
    auto c = rules();
    c.Money = {money, money};
    vanScene s(1, c);
    s.start();
    s.srv().npcs.npc.erase(s.srv().van.run->car);
    s.step();
    s.settle();
    std::int64_t dropped = 0;
    for (const auto& [id, p] : s.srv().pickups) dropped += p.Amount;
    EXPECT_EQ(s.srv().pickups.size(), money > 0 ? 2u : 0u) << money;
    EXPECT_EQ(dropped, std::max<std::int64_t>(money, 0)) << money;
    EXPECT_FALSE(s.fx.logged("level=ERROR")) << s.fx.sink->text();
  }
}

TEST(Collector, GuardsArePaidForBeingNearAtTheEnd) {
  for (bool arrives : {true, false}) {
    vanScene s(3);
    city::Server& srv = s.srv();
    city::collectorRun& run = s.start();
    for (auto& c : s.cs) s.give(c, s.guard);
    ASSERT_TRUE(s.cs[0].ss->jobs.job) << arrives;
    EXPECT_EQ(s.cs[0].ss->jobs.job->tx, run.x);
    const double x = run.x, y = run.y;
    // p0 guards until the last tick and then leaves; p1 stays away; p2 comes too late.
    s.work(s.cs[0], x + 5, y);
    s.work(s.cs[1], x + 50, y);
    s.work(s.cs[2], x + 50, y);
    const std::int64_t stamp = s.cs[0].ss->jobs.job->sentStamp;
    s.vanView().State.X += 3;  // the van moves on: the guards' targets follow it
    s.step();
    s.work(s.cs[0], x + 5, y);
    EXPECT_EQ(s.cs[0].ss->jobs.job->tx, x + 3);
    EXPECT_EQ(s.cs[0].ss->jobs.job->sentStamp, stamp + 1);
    if (arrives) {
      srv.tick = run.until;
    } else {
      srv.npcs.npc.erase(run.car);
    }
    s.step();
    // A guard job is no longer offered once the bags are down.
    client late = s.fx.joinOnFoot("late");
    s.give(late, s.guard);
    EXPECT_FALSE(late.ss->jobs.job);
    for (auto& c : s.cs) c.listen(s.fx.now());
    s.work(s.cs[0], x + 500, y);
    s.work(s.cs[1], x + 50, y);
    s.work(s.cs[2], x + 3, y);
    s.settle();
    for (auto& c : s.cs) EXPECT_FALSE(c.ss->jobs.job);
    if (arrives) {
      // 120 and a bonus of 150.5, rounded as job pay is.
      EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"Done (the cash van made it)! Pay $271"});
      EXPECT_EQ(s.heard(s.cs[1]),
                std::vector<std::string>{"The cash van made it, but you weren't near — no pay for guarding"});
      EXPECT_EQ(s.heard(s.cs[2]),
                std::vector<std::string>{"The cash van made it, but you weren't near — no pay for guarding"});
    } else {
      EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"Done (the cash van was stopped)! Pay $120"});
      EXPECT_EQ(s.heard(s.cs[1]),
                std::vector<std::string>{"The cash van was stopped without you — no pay for guarding"});
      EXPECT_EQ(s.heard(s.cs[2]),
                std::vector<std::string>{"The cash van was stopped without you — no pay for guarding"});
    }
    EXPECT_EQ(s.balance(ledger::Cash(s.cs[0].ss->player)), 500 + (arrives ? 271 : 120));
    EXPECT_EQ(s.balance(ledger::Cash(s.cs[1].ss->player)), 500);
  }
}

TEST(Collector, StoppersNearTheDropArePaidAtOnceAndFarOnesFailLater) {
  vanScene s(2);
  city::Server& srv = s.srv();
  city::collectorRun& run = s.start();
  for (auto& c : s.cs) s.give(c, s.stop);
  const double x = run.x, y = run.y;
  s.work(s.cs[0], x + 20, y);
  s.work(s.cs[1], x + 80, y);
  srv.npcs.npc.erase(run.car);
  s.step();
  ASSERT_TRUE(run.dropped);
  for (auto& c : s.cs) c.listen(s.fx.now());
  s.work(s.cs[0], x + 20, y);
  s.work(s.cs[1], x + 80, y);
  s.settle();
  EXPECT_FALSE(s.cs[0].ss->jobs.job);
  EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"Done (bags on the ground — pick them up)! Pay $200"});
  ASSERT_TRUE(s.cs[1].ss->jobs.job);
  EXPECT_TRUE(s.heard(s.cs[1]).empty());
  srv.tick = run.until - 1;
  s.step();
  s.work(s.cs[1], x + 80, y);
  ASSERT_TRUE(s.cs[1].ss->jobs.job);  // 30 s after the drop ...
  srv.tick = run.until;
  s.step();
  ASSERT_FALSE(srv.van.run);
  s.work(s.cs[1], x + 80, y);  // ... the run is forgotten and the job fails
  s.settle();
  EXPECT_FALSE(s.cs[1].ss->jobs.job);
  EXPECT_EQ(s.heard(s.cs[1]),
            std::vector<std::string>{"The cash van got away (or was stopped without you) — job failed"});
  EXPECT_EQ(s.balance(ledger::Cash(s.cs[1].ss->player)), 500);
}

// A run that ends while the next is due starts the next in the same step: the jobs of the run
// that ended are judged by it, not carried over to the new van.
TEST(Collector, AJobBelongsToItsRun) {
  auto c = rules();
  c.Every = 1;  // due again at once
  vanScene s(2, c);
  city::Server& srv = s.srv();
  city::collectorRun& run = s.start();
  const std::uint32_t first = run.car;
  s.give(s.cs[0], s.guard);
  s.give(s.cs[1], s.stop);
  s.work(s.cs[0], run.x, run.y);
  srv.tick = run.until;
  s.step();
  ASSERT_TRUE(srv.van.run);
  ASSERT_NE(srv.van.run->car, first);
  s.work(s.cs[0], 0, 0);
  s.work(s.cs[1], 0, 0);
  s.settle();
  EXPECT_EQ(notices(s.cs[0].listen(s.fx.now())).back(), "Done (the cash van made it)! Pay $271");
  EXPECT_EQ(notices(s.cs[1].listen(s.fx.now())).back(),
            "The cash van got away (or was stopped without you) — job failed");
}

// Through the jobs step: while the van drives, a phone that also offers a courier kind gives
// the job to stop it, pointing at the van; once the van drops its bags, the stopper nearby is
// paid on the next tick.
TEST(Collector, APhoneGivesTheJobToStopTheVanAndTheJobsStepPaysIt) {
  vanScene s;
  city::Server& srv = s.srv();
  city::JobKind courier = kind("deliver");
  courier.ID = "courier", courier.Giver = "phones", courier.MaxDist = 1000;
  city::JobKind rob = s.stop;
  rob.Giver = "phones";
  srv.jobs.Jobs = {courier, rob};
  srv.jobs.GiverRadius = 3;
  srv.jobs.GiverCooldown = 1000;  // one offer in this test
  srv.jobs.SpawnRadius = 1e6;     // wherever the van stops, the player is near it
  const city::personView* me = servertest::bodyOf(*srv.last, s.cs[0].ss->avatar);
  ASSERT_NE(me, nullptr);
  srv.places.Phones = {{me->State.X, me->State.Y}};
  srv.places.Addresses = {{me->State.X + 50, me->State.Y, "Far St"}};
  city::collectorRun& run = s.start();
  s.cs[0].ss->jobs.jobCooldown = 0;
  s.cs[0].ss->jobs.job.reset();
  s.fx.tick();
  ASSERT_TRUE(s.cs[0].ss->jobs.job);
  EXPECT_EQ(s.cs[0].ss->jobs.job->kind->Goal, "rob_collector");
  EXPECT_EQ(s.cs[0].ss->jobs.job->tx, run.x);
  EXPECT_EQ(s.cs[0].ss->jobs.job->ty, run.y);
  s.cs[0].listen(s.fx.now());
  srv.npcs.npc.erase(run.car);
  s.step();
  s.fx.tick();
  s.settle();
  EXPECT_FALSE(s.cs[0].ss->jobs.job);
  EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"Done (bags on the ground — pick them up)! Pay $200"});
}

}  // namespace

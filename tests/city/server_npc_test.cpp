// NPC traffic and pedestrians on the generated city: the rounds' cases, the shared NPC
// functions and bad settings.
#include <gtest/gtest.h>

#include <cmath>

#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::fixture;

constexpr double cx = 90, cy = 75;  // the small city's centre

// The small city with rounds only where a test calls them (no tick runs one).
fixture onSmallCity(const std::function<void(city::Config&)>& tune = {}) {
  // Map and traffic graph are loaded from the same directory, so the lanes match the ground they
  // run over.
  const std::string dir = mapgen::fixture::smallCity("city-npc");
  return fixture(
      [&](city::Config& c) {
        // Set before tune runs, so a test can still override it.
        c.Traffic.EveryTicks = 0;
        if (tune) tune(c);
      },
      {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
}

// The cars and walkers waiting in add commands: what the last calls made.
std::vector<const city::Car*> newCars(const fixture& fx) {
  // The pointers lead to cars owned by the commands in the zones' inboxes. Use them before the
  // next tick, which takes the commands out; after it this list starts empty again.
  std::vector<const city::Car*> out;
  for (const city::Zone& z : fx.srv->zones)
    for (const city::command& c : z.inbox)
      if (c.add) out.push_back(c.add.get());
  return out;
}
std::vector<const traffic::Walker*> newWalkers(const fixture& fx) {
  std::vector<const traffic::Walker*> out;
  for (const city::Zone& z : fx.srv->zones)
    for (const city::command& c : z.inbox)
      if (c.addWalker) out.push_back(c.addWalker.get());
  return out;
}
// Car removals and walker drops share one list, ordered by zone and not by the time of the call,
// so compare whole lists only where a single id is expected.
std::vector<std::uint32_t> removed(const fixture& fx) {
  std::vector<std::uint32_t> out;
  for (const city::Zone& z : fx.srv->zones)
    for (const city::command& c : z.inbox)
      if (c.remove != 0 || c.dropWalker != 0) out.push_back(c.remove != 0 ? c.remove : c.dropWalker);
  return out;
}

// The traffic round on the views of the last tick.
void traffic(fixture& fx, const std::vector<city::spotXY>& players) {
  // The round sees only the cars of the last finished tick. Cars made by an earlier call are
  // missing from the views until fx.tick() has run, which several cases below depend on. Before
  // the first tick the list is empty.
  fx.srv->manageTraffic(players, fx.srv->last ? fx.srv->last->cars : std::vector<city::carView>{});
}
void people(fixture& fx, const std::vector<city::spotXY>& players) {
  fx.srv->managePeople(players, fx.srv->last ? fx.srv->last->people : std::vector<traffic::Walker>{});
}

double dist(const city::Car& c, city::spotXY p) { return std::hypot(c.State.X - p.X, c.State.Y - p.Y); }

// A car view of an NPC car the server knows, for scenes the rounds then judge.
city::carView npcView(fixture& fx, double x, double y, bool gaveUp, bool parked = false) {
  // Enters the id in the server's own books, as an NPC or a parked car and with its zone, so that
  // a round treats it as its own. No zone holds such a car; it exists only in the view passed to
  // manageTraffic.
  const std::uint32_t id = fx.srv->newID();
  (parked ? fx.srv->npcs.parked : fx.srv->npcs.npc).insert(id);
  fx.srv->entZone[id] = fx.srv->zoneOf(x);
  city::carView v;
  v.ID = id;
  v.State.X = x;
  v.State.Y = y;
  v.GaveUp = gaveUp;
  return v;
}

// Renames the police model, as if the vehicles had none.
void withoutPolice(fixture& fx) {
  for (auto& m : fx.srv->vehicles.Models)
    if (m.ID == "police") m.ID = "cruiser";
  // The NPC state is derived from the vehicle list, so it has to be built again after the
  // renaming. This also forgets the cars known so far, so call it before any are spawned.
  fx.srv->npcs = city::newNPCState(fx.srv->cfg.Traffic, fx.srv->vehicles);
}

TEST(Traffic, RoundCases) {
  // tune works on the settings before the server is built, run on the finished server; a case that
  // must change something later does it inside run.
  struct Case {
    const char* name;
    std::function<void(city::Config&)> tune;
    std::function<void(fixture&)> run;
  };
  const city::spotXY mid{cx, cy};
  const Case cases[] = {
      {"max_cars reached: nobody gets a car, not even a player with none near",
       [](city::Config& c) {
         c.Traffic.MaxCars = 2;
         c.Traffic.SpawnMin = 20;
         c.Traffic.SpawnMax = 60;
       },
       [&](fixture& fx) {
         // The first call fills the limit of 2. After the tick those cars are in the view, and the
         // next call serves two players elsewhere, so only the limit can hold back new cars.
         traffic(fx, {mid});
         EXPECT_EQ(fx.srv->npcs.npc.size(), 2u);
         fx.tick();
         traffic(fx, {{20, 20}, {160, 130}});
         EXPECT_EQ(newCars(fx).size(), 0u);
         EXPECT_EQ(fx.srv->npcs.npc.size(), 2u);
       }},
      {"two players close together share the cars around them",
       [](city::Config& c) {
         c.Traffic.CarsPerPlayer = 3;
         c.Traffic.SpawnPerRound = 3;
         c.Traffic.KeepRadius = 400;
         c.Traffic.DropRadius = 400;
         c.Traffic.SpawnMin = 20;
         c.Traffic.SpawnMax = 60;
       },
       [&](fixture& fx) {
         // Without patrols the counts below are those of ordinary traffic alone.
         fx.srv->pol.PatrolPerPlayer = 0;
         // This call's cars count for the next call only: each player makes its own three.
         traffic(fx, {mid, {cx + 4, cy}});
         EXPECT_EQ(newCars(fx).size(), 6u);
         fx.tick();
         // Now the six cars are in the view, and a keep radius of 400 lets each count for both
         // players. Either one has 6 against the 3 wanted, so nothing is added.
         traffic(fx, {mid, {cx + 4, cy}});
         EXPECT_EQ(newCars(fx).size(), 0u);
       }},
      {"no spawn within spawn_min of any player, not only the one served",
       [](city::Config& c) {
         c.Traffic.CarsPerPlayer = 100;
         c.Traffic.MaxCars = 100;
         c.Traffic.SpawnPerRound = 40;
         c.Traffic.SpawnMin = 30;
         c.Traffic.SpawnMax = 80;
       },
       [&](fixture& fx) {
         // The players stand 40 apart with a spawn ring of 30 to 80, so part of each one's ring
         // lies within 30 of the other. A check against the served player alone would put cars
         // there.
         const city::spotXY other{cx + 40, cy};
         traffic(fx, {mid, other});
         const auto made = newCars(fx);
         // Enough cars must exist for the distance checks below to mean something.
         ASSERT_GT(made.size(), 10u);
         for (const city::Car* c : made) {
           EXPECT_GE(dist(*c, mid), 30);
           EXPECT_GE(dist(*c, other), 30);
         }
         // Nearest says a player stands everywhere: nothing can be placed.
         EXPECT_EQ(fx.srv->spawnNPCModel(
                       {cx, cy}, [](double, double) { return 0.0; }, -1),
                   0u);
       }},
      {"a car whose driver gave up goes beyond 0.8 spawn_min only",
       [](city::Config& c) {
         c.Traffic.SpawnMin = 50;
         c.Traffic.CarsPerPlayer = 1;
         c.Traffic.MaxCars = 2;
       },
       [&](fixture& fx) {
         // The limit is 0.8 * 50 = 40 blocks: the car at 39 stays and the one at 41 goes. The
         // third stands just as far out but is still driving, so it stays too.
         const city::carView nearer = npcView(fx, cx + 39, cy, true), farther = npcView(fx, cx + 41, cy, true),
                             driving = npcView(fx, cx + 41, cy + 1, false);
         fx.srv->manageTraffic({mid}, {nearer, farther, driving});
         EXPECT_EQ(removed(fx), std::vector<std::uint32_t>{farther.ID});
         // A removal clears the server's books at once, without waiting for the zone to carry out
         // the command.
         EXPECT_FALSE(fx.srv->npcs.npc.contains(farther.ID));
         EXPECT_FALSE(fx.srv->entZone.contains(farther.ID));
         EXPECT_TRUE(fx.srv->npcs.npc.contains(nearer.ID));
       }},
      {"an ownerless parked car goes once nobody is within drop_radius",
       [](city::Config& c) { c.Traffic.DropRadius = 100; },
       [&](fixture& fx) {
         // One block on either side of the drop radius of 100.
         const city::carView near = npcView(fx, cx + 99, cy, false, true), far = npcView(fx, cx + 101, cy, false, true);
         fx.srv->manageTraffic({mid}, {near, far});
         const auto gone = removed(fx);
         // Counting the id also catches a car that is removed twice in one round.
         EXPECT_EQ(std::count(gone.begin(), gone.end(), far.ID), 1);
         EXPECT_EQ(std::count(gone.begin(), gone.end(), near.ID), 0);
         EXPECT_FALSE(fx.srv->npcs.parked.contains(far.ID));
         EXPECT_TRUE(fx.srv->npcs.parked.contains(near.ID));
       }},
      {"patrols of the police model, and none without it",
       [](city::Config& c) {
         c.Traffic.CarsPerPlayer = 1;
         c.Traffic.SpawnMin = 20;
         c.Traffic.SpawnMax = 60;
       },
       [&](fixture& fx) {
         fx.srv->pol.PatrolPerPlayer = 2;
         // A tick after each round puts the new patrols in the view, so that the next round counts
         // them and stops at two.
         for (int i = 0; i < 3; ++i) {
           traffic(fx, {mid});
           fx.tick();
         }
         ASSERT_EQ(fx.srv->npcs.cops.size(), 2u);
         for (const city::carView& v : fx.srv->last->cars) {
           const bool cop = fx.srv->npcs.cops.contains(v.ID);
           // Checked both ways: each patrol is marked as police, and no other car is.
           EXPECT_EQ(v.Police, cop);
           if (cop) {
             EXPECT_EQ(fx.srv->vehicles.Models[static_cast<std::size_t>(v.Model)].ID, "police");
           }
         }
         fixture none = onSmallCity();
         none.srv->pol.PatrolPerPlayer = 2;
         withoutPolice(none);
         traffic(none, {mid});
         EXPECT_TRUE(none.srv->npcs.cops.empty());
         // Ordinary cars still appear, so the missing patrols are not just a round that made
         // nothing.
         EXPECT_GT(none.srv->npcs.npc.size(), 0u);
       }},
      {"all-zero weights give the players' default model",
       [](city::Config& c) {
         // The weights add up to 0, so there is nothing to draw from and the choice falls back to
         // PlayerDefault.
         c.Traffic.Models = {{"van", 0}, {"taxi", 0}};
       },
       [&](fixture& fx) {
         fx.srv->pol.PatrolPerPlayer = 0;
         traffic(fx, {mid});
         ASSERT_FALSE(newCars(fx).empty());
         for (const city::Car* c : newCars(fx)) EXPECT_EQ(c->Model, fx.srv->vehicles.PlayerDefault);
       }},
      {"a drawn police model makes no police car",
       [](city::Config& c) {
         c.Traffic.Models = {{"police", 1}};
       },
       [&](fixture& fx) {
         // With patrols off, a car of the police model can only come from the weights. Police duty
         // belongs to patrols, not to the model, so such a car is neither marked nor listed in
         // cops.
         fx.srv->pol.PatrolPerPlayer = 0;
         traffic(fx, {mid});
         ASSERT_FALSE(newCars(fx).empty());
         for (const city::Car* c : newCars(fx)) {
           EXPECT_EQ(c->Model, fx.srv->npcs.policeModel);
           EXPECT_FALSE(c->Police);
         }
         EXPECT_TRUE(fx.srv->npcs.cops.empty());
       }},
      {"cars_per_player 0 spawns and removes nothing", [](city::Config& c) { c.Traffic.CarsPerPlayer = 0; },
       [&](fixture& fx) {
         // Far away and given up, this car would go in a normal round, so its staying shows that
         // the round did nothing.
         const city::carView far = npcView(fx, 5000, 5000, true);
         fx.srv->manageTraffic({mid}, {far});
         EXPECT_TRUE(newCars(fx).empty());
         EXPECT_TRUE(removed(fx).empty());
       }},
      {"no candidate edge: 0, and no number drawn", [](city::Config& c) { c.Traffic.SpawnMax = -1; },
       [&](fixture& fx) {
         // Both halves of the generator's state are compared, since a single draw would shift
         // every later random result of the server.
         const auto before = std::pair(fx.srv->rng.stateHi(), fx.srv->rng.stateLo());
         auto none = [](double, double) { return INFINITY; };
         EXPECT_EQ(fx.srv->spawnNPCModel({cx, cy}, none, -1), 0u);
         // The first call failed because no distance is as low as -1. Here the ring is usable
         // again, but the spot lies far from every road. The last call takes the same path through
         // the whole round.
         fx.srv->cfg.Traffic.SpawnMax = 140;
         EXPECT_EQ(fx.srv->spawnNPCModel({9000, 9000}, none, -1), 0u);
         traffic(fx, {{-5000, -5000}});
         EXPECT_EQ(std::pair(fx.srv->rng.stateHi(), fx.srv->rng.stateLo()), before);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so no cars or settings carry over.
    fixture fx = onSmallCity(c.tune);
    c.run(fx);
  }
}

TEST(Traffic, NewCarsLieOnFreeGroundLanesAwayFromPlayers) {
  fixture fx = onSmallCity([](city::Config& c) {
    // The totals are set so high that they never bind in three rounds of at most 60. The cars
    // crowd together and the spacing rule is put to the test.
    c.Traffic.MaxCars = 500;
    c.Traffic.CarsPerPlayer = 500;
    c.Traffic.SpawnPerRound = 60;
  });
  const city::TrafficConfig& t = fx.srv->cfg.Traffic;
  const city::spotXY p{cx, cy};
  for (int round = 0; round < 3; ++round) {
    traffic(fx, {p});
    // Each car kept its length and 2 blocks from every car there before it.
    std::vector<std::pair<double, double>> before;
    // The list starts with the cars of the last tick and grows with each new one, so new cars are
    // checked against one another as well as against the old ones.
    if (fx.srv->last)
      for (const city::carView& v : fx.srv->last->cars) before.emplace_back(v.State.X, v.State.Y);
    for (const city::Car* c : newCars(fx)) {
      EXPECT_GE(dist(*c, p), t.SpawnMin);
      EXPECT_LE(dist(*c, p), t.SpawnMax);
      const sim::CarParams& m = fx.srv->vehicles.Models[static_cast<std::size_t>(c->Model)];
      EXPECT_FALSE(sim::Collides(m, c->State.X, c->State.Y, c->State.H, 0, fx.srv->world));
      // An assert, because the driver's edge is read on the next line.
      ASSERT_TRUE(c->Driver.has_value());
      const traffic::Edge& e = fx.srv->graph.Edges[static_cast<std::size_t>(c->Driver->Edge)];
      EXPECT_FALSE(e.DeadEnd);
      EXPECT_EQ(e.Level, 0);
      EXPECT_EQ(c->State.Level, 0);
      EXPECT_EQ(fx.srv->entZone.at(c->ID), fx.srv->zoneOf(c->State.X));
      // The gap depends on the length of the newer car: a model 4 blocks long would need 6 between
      // the centres.
      for (auto [x, y] : before) EXPECT_GE(std::hypot(x - c->State.X, y - c->State.Y), m.Length + 2);
      before.emplace_back(c->State.X, c->State.Y);
    }
    fx.tick();
  }
  EXPECT_GT(fx.srv->npcs.npc.size(), 20u);
}

TEST(Traffic, RemoveForgetsTheCarEverywhere) {
  fixture fx = onSmallCity([](city::Config& c) {
    // A share of 1 gives riders to each NPC car, so the entry looked up below is certain to exist,
    // with 1 to 3 in it.
    c.Passengers.NPCShare = 1;
    c.Passengers.NPCMax = 3;
  });
  traffic(fx, {{cx, cy}});
  fx.tick();
  ASSERT_FALSE(fx.srv->npcs.npc.empty());
  const std::uint32_t id = *fx.srv->npcs.npc.begin();
  EXPECT_GE(fx.srv->npcs.npcRiders.at(id), 1);
  EXPECT_LE(fx.srv->npcs.npcRiders.at(id), 3);
  // Planted by hand, so that there is something in this table for the removal to clear.
  fx.srv->signals.signalled[id] = 99;
  fx.srv->removeNPC(id);
  // The zone carries out the removal in this tick; before it the last view would still show the
  // car.
  fx.tick();
  EXPECT_FALSE(fx.srv->npcs.npc.contains(id));
  EXPECT_FALSE(fx.srv->npcs.npcRiders.contains(id));
  EXPECT_FALSE(fx.srv->signals.signalled.contains(id));
  EXPECT_FALSE(fx.srv->entZone.contains(id));
  EXPECT_FALSE(fx.srv->ids.contains(id));
  EXPECT_FALSE(fx.srv->last->find(id).ok);
}

TEST(People, RoundCases) {
  const city::spotXY mid{cx, cy};
  {
    SCOPED_TRACE("walkers on open sidewalks, away from every player, then dropped far away");
    fixture fx = onSmallCity([](city::Config& c) {
      c.People.PerPlayer = 20;
      c.People.SpawnPerRound = 20;
    });
    // Fifty blocks from the first player, so walkers placed around one may come near the other.
    const city::spotXY other{cx - 50, cy};
    people(fx, {mid, other});
    const city::PeopleConfig& pc = fx.srv->cfg.People;
    const auto made = newWalkers(fx);
    // Two players at 20 each: the limit per round applies to each player, not to the whole call.
    EXPECT_EQ(made.size(), 40u);
    EXPECT_EQ(fx.srv->walkers.size(), made.size());
    for (const traffic::Walker* w : made) {
      const double d = std::hypot(w->X - mid.X, w->Y - mid.Y), e = std::hypot(w->X - other.X, w->Y - other.Y);
      // The nearer player decides both bounds. A walker made for one may be further than SpawnMax
      // from the other, but must not be nearer than SpawnMin to either.
      EXPECT_GE(std::min(d, e), pc.SpawnMin);
      EXPECT_LE(std::min(d, e), pc.SpawnMax);
      EXPECT_EQ(w->Level, 0);
      EXPECT_EQ(w->Vitals.Health, fx.srv->combat.Health);
      EXPECT_TRUE(w->rng.has());
      // FineSolid takes cells finer than a block, Sub of them to each block. With a Sub of 4, an x
      // of 10.3 would give floor(41.2) = 41.
      const double sub = static_cast<double>(fx.srv->world.Sub);
      EXPECT_FALSE(fx.srv->world.FineSolid(static_cast<std::int64_t>(std::floor(w->X * sub)),
                                           static_cast<std::int64_t>(std::floor(w->Y * sub))));
      EXPECT_EQ(fx.srv->walkers.at(w->ID), fx.srv->zoneOf(w->X));
    }
    fx.tick();
    // The only player is now far outside the city, so all 40 walkers are out of range and no road
    // is near enough for new ones.
    people(fx, {{5000, 5000}});
    EXPECT_EQ(removed(fx).size(), 40u);
    EXPECT_TRUE(fx.srv->walkers.empty());
  }
  {
    SCOPED_TRACE("people max counts this call's walkers at once");
    // Cars made for one player are not counted for the next within a call, but this limit is.
    // Counted from the last view alone, the second player's walkers would go past 7.
    fixture fx = onSmallCity([](city::Config& c) { c.People.Max = 7; });
    people(fx, {mid, {cx + 10, cy}});
    EXPECT_EQ(newWalkers(fx).size(), 7u);
  }
  {
    SCOPED_TRACE("per_player 0 spawns and removes nothing");
    fixture fx = onSmallCity();
    people(fx, {mid});
    fx.tick();
    ASSERT_FALSE(fx.srv->walkers.empty());
    // Switched off only after walkers exist, so that there is something the round could wrongly
    // remove.
    fx.srv->cfg.People.PerPlayer = 0;
    people(fx, {{5000, 5000}});
    EXPECT_TRUE(removed(fx).empty());
    EXPECT_TRUE(newWalkers(fx).empty());
  }
  {
    SCOPED_TRACE("far from every road: no walker and no number drawn");
    fixture fx = onSmallCity();
    const auto before = std::pair(fx.srv->rng.stateHi(), fx.srv->rng.stateLo());
    people(fx, {{-5000, -5000}});
    EXPECT_TRUE(newWalkers(fx).empty());
    EXPECT_EQ(std::pair(fx.srv->rng.stateHi(), fx.srv->rng.stateLo()), before);
  }
}

TEST(People, WalletsAndTraitsFollowTheirShares) {
  fixture fx = onSmallCity();
  fx.srv->eco.NPCCashMax = 60;
  fx.srv->eco.NPCEmptyShare = 0.25;
  const city::PeopleConfig& pc = fx.srv->cfg.People;
  constexpr int n = 20000;
  int empty = 0, fighters = 0, dodgers = 0, joggers = 0, criminals = 0, standing = 0;
  for (int i = 0; i < n; ++i) {
    traffic::Walker w;
    // A plain starting speed that dressWalker replaces for joggers, which is how they are counted
    // below.
    w.Speed = 1;
    fx.srv->dressWalker(w);
    ASSERT_GE(w.Wallet, 0);
    ASSERT_LE(w.Wallet, 60);
    empty += w.Wallet == 0;
    fighters += w.Fighter;
    dodgers += w.Dodger;
    joggers += w.Speed == pc.JogSpeed;
    if (w.Criminal) {
      ++criminals;
      EXPECT_GE(w.CrimeIn, fx.srv->pol.CrimeEveryMin);
      EXPECT_LE(w.CrimeIn, fx.srv->pol.CrimeEveryMax);
    }
    if (w.Wait > 0) {
      ++standing;
      EXPECT_GE(w.Wait, pc.StandMin);
      EXPECT_LE(w.Wait, pc.StandMax);
    }
  }
  // Four standard deviations of a share of n draws.
  auto near = [](int count, double share) {
    // For a share of 0.25 the margin is 4 * sqrt(0.25 * 0.75 / 20000), about 0.0122, so 4756 to
    // 5244 empty wallets pass. A share of 0 or 1 leaves no margin and must be met exactly.
    return std::fabs(count / double(n) - share) <= 4 * std::sqrt(share * (1 - share) / n);
  };
  EXPECT_TRUE(near(empty, 0.25)) << empty;
  EXPECT_TRUE(near(fighters, fx.srv->combat.FightBackShare)) << fighters;
  EXPECT_TRUE(near(dodgers, pc.DodgeShare)) << dodgers;
  EXPECT_TRUE(near(joggers, pc.JogShare)) << joggers;
  EXPECT_TRUE(near(criminals, fx.srv->pol.CriminalShare)) << criminals;
  EXPECT_TRUE(near(standing, pc.StandShare)) << standing;
  // Either setting alone is enough for an empty wallet: a maximum of 0, or an empty share of 1
  // whatever the maximum.
  fx.srv->eco.NPCCashMax = 0;
  EXPECT_EQ(fx.srv->npcWallet(), 0);
  fx.srv->eco.NPCCashMax = 5;
  fx.srv->eco.NPCEmptyShare = 1;
  EXPECT_EQ(fx.srv->npcWallet(), 0);
}

TEST(Npc, PoliceModels) {
  fixture fx = onSmallCity();
  city::Squad swat;
  swat.Model = "armoured";
  // A squad's model counts as police too, so the answer depends on the squads set at the moment
  // and not on the one model name.
  fx.srv->pol.Squads = {swat};
  const auto& models = fx.srv->vehicles.Models;
  for (std::size_t i = 0; i < models.size(); ++i)
    EXPECT_EQ(fx.srv->isPoliceModel(static_cast<std::int64_t>(i)),
              models[i].ID == "police" || models[i].ID == "armoured")
        << models[i].ID;
  // Indexes just outside the list are answered with false instead of being looked up.
  EXPECT_FALSE(fx.srv->isPoliceModel(-1));
  EXPECT_FALSE(fx.srv->isPoliceModel(static_cast<std::int64_t>(models.size())));
}

TEST(Npc, SecondsToTicks) {
  city::Config c;
  c.TickRate = 30;
  struct Case {
    double s;
    std::uint32_t ticks;
  };
  // Fractions are cut off, not rounded: 0.03 * 30 = 0.9 gives 0. Negative values and NaN give 0,
  // and too large ones stop at the highest 32-bit value. The last two cases sit at that edge:
  // 143165576.5 * 30 is exactly 4294967295, while 143165576.4 * 30 is 4294967292.
  for (auto [s, ticks] :
       {Case{2.5, 75}, Case{0.03, 0}, Case{0.99 / 30, 0}, Case{-1, 0}, Case{NAN, 0}, Case{INFINITY, 4294967295u},
        Case{-INFINITY, 0}, Case{1e300, 4294967295u}, Case{143165576.5, 4294967295u}, Case{143165576.4, 4294967292u}}) {
    EXPECT_EQ(c.secondsToTicks(s), ticks) << s;
  }
}

// Unchecked settings: nothing crashes, nothing loops, nothing made is not a number.
TEST(Npc, BadSettingsAreHarmless) {
  const std::function<void(city::Config&)> tunes[] = {
      [](city::Config& c) {
        c.Traffic.KeepRadius = c.Traffic.SpawnMin = c.Traffic.SpawnMax = c.Traffic.DropRadius = 0;
        c.People.KeepRadius = c.People.SpawnMin = c.People.SpawnMax = c.People.DropRadius = 0;
      },
      [](city::Config& c) {
        c.Traffic.KeepRadius = c.Traffic.SpawnMin = c.Traffic.DropRadius = -50;
        c.People.KeepRadius = c.People.SpawnMin = c.People.DropRadius = -50;
      },
      [](city::Config& c) { c.Traffic.MaxCars = -3; },
      [](city::Config& c) {
        // A negative weight, a name no vehicle has and a weight near the top of the double range,
        // all in one draw.
        c.Traffic.Models = {{"sedan", -5}, {"nosuchcar", 7}, {"van", 1e308}};
      },
      [](city::Config& c) {
        // The only name is unknown, so no listed model is left to choose.
        c.Traffic.Models = {{"nosuchcar", 3}};
      },
      [](city::Config& c) {
        // Both ranges are upside down, with the minimum above the maximum.
        c.People.Looks = -4;
        c.People.SpeedMin = 3;
        c.People.SpeedMax = -2;
        c.People.StandMin = 9;
        c.People.StandMax = 1;
      },
      [](city::Config& c) {
        // Multiplying this by the number of players, or adding to it, would overflow; People.Max
        // has to keep the count at 50.
        c.People.PerPlayer = std::numeric_limits<std::int64_t>::max();
        c.People.Max = 50;
      },
  };
  for (std::size_t i = 0; i < std::size(tunes); ++i) {
    SCOPED_TRACE(i);
    fixture fx = onSmallCity(tunes[i]);
    // The ticks between rounds let the zones move what was made, so later rounds also work on cars
    // and walkers born under the bad settings.
    for (int round = 0; round < 4; ++round) {
      // Two players on the same spot, which gives a distance of 0 between them.
      traffic(fx, {{cx, cy}, {cx, cy}});
      people(fx, {{cx, cy}, {cx, cy}});
      for (const city::Car* c : newCars(fx)) {
        EXPECT_TRUE(std::isfinite(c->State.X) && std::isfinite(c->State.Y));
        EXPECT_GE(c->Model, 0);
      }
      for (const traffic::Walker* w : newWalkers(fx)) EXPECT_TRUE(std::isfinite(w->X) && std::isfinite(w->Speed));
      fx.tick();
    }
    // A negative limit counts as 0, so with MaxCars at -3 no car at all may exist.
    EXPECT_LE(static_cast<std::int64_t>(fx.srv->walkers.size()), std::max<std::int64_t>(0, fx.srv->cfg.People.Max));
    EXPECT_LE(static_cast<std::int64_t>(fx.srv->npcs.npc.size()),
              std::max<std::int64_t>(0, fx.srv->cfg.Traffic.MaxCars));
  }
}

}  // namespace

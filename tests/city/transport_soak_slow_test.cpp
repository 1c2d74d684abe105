// A seeded soak of public transport on the large generated city with its NPC traffic and
// pedestrians: 100 players, each in one role of the table below (bus drivers on duty whose
// buses stand at one stop after another, where pedestrians wait; taxi drivers on duty who stop by hailing pedestrians
// and take their fares to the target; metro travellers riding from station to station;
// drivers standing in their cars who let a hitch-hiker in, and the hitch-hikers who ask them,
// ride a while and get out),
// for two simulated minutes. After every tick the walkers stay within the people limit, the
// transport tables name only live entities, no NPC car carries more riders than it has
// seats and no table keeps an identifier its entity has given up; at the end every fare
// entry was booked once and balances, and each player's cash is what it was told.
//
// A new way of riding is one more entry of `roles` (its hello, its first step and its step
// per tick) and, for its tables, one more entry of `checks`.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <iterator>
#include <set>

#include "city/server.h"
#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;

constexpr int tickRate = 30;
constexpr int seconds = 120;
constexpr int players = 100;

const std::string& largeCity() { return mapgen::fixture::largeCity("city-transport"); }

// Counts the fare entries that took effect.
struct fareBank : city::LocalBank {
  std::map<std::string, int> applied;        // key -> times it took effect
  std::map<std::string, std::int64_t> sums;  // key -> sum of its postings
  std::map<std::string, std::int64_t> paid;  // account -> fares received or paid
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    const bool fare = e.Reason == "bus fares" || e.Reason == "metro fare" || e.Reason == "taxi fare";
    const bool had = *Store->Has(ctx, e.Key);
    auto r = city::LocalBank::Apply(ctx, e);
    if (fare && r && !had) {
      ++applied[e.Key];
      for (const auto& p : e.Postings) {
        sums[e.Key] += p.Amount;
        paid[p.Account] += p.Amount;
      }
    }
    return r;
  }
};

struct soak;

struct player {
  client c;
  std::size_t role = 0;
  std::size_t n = 0;      // its number among the players of its role
  std::uint32_t due = 0;  // the tick of its next move
  std::size_t at = 0;     // the stop or station it is at
  std::int64_t told = 0;  // dollars its notices said it earned (+) or paid (-)
};

// One way of using public transport: what the hello asks for, what the player does once
// welcomed, and what it does each tick.
struct role {
  const char* name;
  int count;
  std::function<void(kiv::city::CityHello&)> hello;
  std::function<void(soak&, player&)> ready;
  std::function<void(soak&, player&)> step;
  std::function<void(soak&, player&, const kiv::city::CityReliable&)> heard;
};

struct soak {
  std::shared_ptr<fareBank> bank = std::make_shared<fareBank>();
  fixture fx;
  base::Pcg rng{2027, 3};
  std::vector<player> ps;
  std::vector<city::Stop> stops;  // more than the city's own: one per long ground-level sidewalk
  int hitched = 0;                // hitch rides begun

  soak()
      : fx(
            [](city::Config& c) {
              c.MaxPlayers = players;
              c.StatsEvery = 0;
            },
            {}, mapdata::Load(largeCity()).value(), traffic::Load(largeCity()).value(), bank) {}
  city::Server& srv() { return *fx.srv; }

  // Moves a player's avatar in its zone, standing, as a scripted scene does.
  void place(std::uint32_t id, double x, double y, double h) {
    auto z = srv().entZone.find(id);
    if (z == srv().entZone.end()) return;
    city::Zone& zone = srv().zones[static_cast<std::size_t>(z->second)];
    if (auto c = zone.cars.find(id); c != zone.cars.end()) {
      c->second.State.X = x, c->second.State.Y = y, c->second.State.H = h;
      c->second.State.VX = c->second.State.VY = 0;
    } else if (auto p = zone.persons.find(id); p != zone.persons.end()) {
      p->second.State.X = x, p->second.State.Y = y;
      p->second.State.VX = p->second.State.VY = 0;
    }
  }
};

const std::regex fares("fares \\$(\\d+)");
const std::regex taxiFare("Arrived! Fare \\$(\\d+)");

// The hailing pedestrian of the latest view nearest to (x, y), if any.
const traffic::Walker* hailerNear(const city::world& w, double x, double y) {
  const traffic::Walker* best = nullptr;
  double bestD = INFINITY;
  for (const traffic::Walker& p : w.people)
    if (const double d = std::hypot(p.X - x, p.Y - y); p.Hail > 0 && d < bestD) best = &p, bestD = d;
  return best;
}

// The ride key: a ride message, whose content is never read.
kiv::city::CityReliable rideKey() {
  kiv::city::CityReliable m;
  m.mutable_ride();
  return m;
}

const player* driverOf(const soak& s, const player& rider);

const role roles[] = {
    {"bus", 40, [](kiv::city::CityHello& h) { h.set_vehicle("bus"); },
     [](soak& s, player& p) {
       kiv::city::CityReliable m;
       m.mutable_taxi()->set_on_duty(true);
       s.fx.sendReliable(p.c, m);
       p.at = p.n;
     },
     // Every five seconds to another stop, where it stands until moved on: one where someone
     // waits when there is such a stop (the walker limit leaves few), else the next few along.
     [](soak& s, player& p) {
       if (s.srv().tick < p.due) return;
       p.due = s.srv().tick + 5 * tickRate;
       std::set<std::size_t> waited;
       for (const auto& [id, k] : s.srv().bus.stopWait)
         if (static_cast<std::size_t>(k) != p.at) waited.insert(static_cast<std::size_t>(k));
       if (waited.empty()) {
         p.at = (p.at + 1 + static_cast<std::size_t>(s.rng.intn(3))) % s.stops.size();
       } else {
         p.at = *std::next(waited.begin(), s.rng.intn(static_cast<std::int64_t>(waited.size())));
       }
       const city::Stop& st = s.stops[p.at];
       s.place(p.c.ss->avatar, st.BX, st.BY, std::atan2(st.DY, st.DX));
     },
     [](soak&, player& p, const kiv::city::CityReliable& m) {
       std::smatch got;
       if (m.has_job() && std::regex_search(m.job().notice(), got, fares)) p.told += std::stoll(got[1]);
     }},
    {"taxi", 30, [](kiv::city::CityHello& h) { h.set_vehicle("taxi"); },
     [](soak& s, player& p) {
       kiv::city::CityReliable m;
       m.mutable_taxi()->set_on_duty(true);
       s.fx.sendReliable(p.c, m);
     },
     // With a fare, to its target; without, beside the nearest hailing pedestrian, standing.
     [](soak& s, player& p) {
       city::session& ss = *p.c.ss;
       if (s.srv().tick < p.due || !s.srv().last || ss.onFoot) return;
       p.due = s.srv().tick + 3 * tickRate;
       if (const auto& j = ss.jobs.job; j && j->target) {
         s.place(ss.avatar, j->tx, j->ty, 0);
       } else if (const city::carView* me = s.srv().carIn(*s.srv().last, ss.avatar)) {
         if (const traffic::Walker* h = hailerNear(*s.srv().last, me->State.X, me->State.Y))
           s.place(ss.avatar, h->X + 1, h->Y, 0);
       }
     },
     [](soak&, player& p, const kiv::city::CityReliable& m) {
       std::smatch got;
       if (m.has_job() && std::regex_search(m.job().notice(), got, taxiFare)) p.told += std::stoll(got[1]);
     }},
    {"metro", 10, [](kiv::city::CityHello& h) { h.set_on_foot(true); }, [](soak&, player&) {},
     // At a station: its panel (as the use key opens it) and a ride to the next one.
     [](soak& s, player& p) {
       city::session& ss = *p.c.ss;
       if (ss.metro.trip || s.srv().tick < p.due || !ss.onFoot || ss.avatar == 0) return;
       p.due = s.srv().tick + 3 * tickRate;
       const auto& list = s.srv().places.Metro;
       p.at = static_cast<std::size_t>(s.rng.intn(static_cast<std::int64_t>(list.size())));
       s.place(ss.avatar, list[p.at].X, list[p.at].Y, 0);
       s.srv().openMetro(p.c.ss, static_cast<int>(p.at));
       kiv::city::CityReliable m;
       m.mutable_metro()->set_ride(true);
       m.mutable_metro()->set_to(static_cast<std::int32_t>((p.at + 1) % list.size()));
       s.fx.sendReliable(p.c, m);
     },
     [](soak& s, player& p, const kiv::city::CityReliable& m) {
       if (m.has_metro() && m.metro().ride()) p.told -= s.srv().metroRules->Fare;
     }},
    // Stands in its car; the key lets an asking hitch-hiker in.
    {"driver", 10, [](kiv::city::CityHello& h) { h.set_vehicle("sedan"); }, [](soak&, player&) {},
     [](soak& s, player& p) {
       const auto asker = p.c.ss->hitch.askedBy.lock();
       if (s.srv().tick < p.due || asker == nullptr || !s.srv().connected(asker)) return;
       p.due = s.srv().tick + tickRate;
       s.fx.sendReliable(p.c, rideKey());
     },
     [](soak&, player&, const kiv::city::CityReliable&) {}},
    // Steps beside its driver's car, asks on the next tick, rides about four seconds and gets
    // out by its own key.
    {"rider", 10, [](kiv::city::CityHello& h) { h.set_on_foot(true); }, [](soak&, player&) {},
     [](soak& s, player& p) {
       city::session& ss = *p.c.ss;
       if (s.srv().tick < p.due || !s.srv().last) return;
       if (ss.hitch.ride != 0) {
         if (p.at == 3 || p.at == 5) {
           s.fx.sendReliable(p.c, rideKey());  // out, or again once the car stands
           p.at = 5;
           p.due = s.srv().tick + 2 * tickRate;
         } else {
           ++s.hitched;
           p.at = 3;
           p.due = s.srv().tick + 4 * tickRate;
         }
         return;
       }
       if (p.at == 5) p.at = 0;
       if (!ss.onFoot || ss.avatar == 0) return;
       const player* d = driverOf(s, p);
       const city::carView* car = d == nullptr ? nullptr : s.srv().carIn(*s.srv().last, d->c.ss->avatar);
       if (car == nullptr) return;
       if (p.at != 1) {
         const double a = s.srv().vehicles.Models[static_cast<std::size_t>(car->Model)].Width / 2 + 0.3;
         s.place(ss.avatar, car->State.X - std::sin(car->State.H) * a, car->State.Y + std::cos(car->State.H) * a, 0);
         p.at = 1;
         p.due = s.srv().tick + 1;
       } else {
         s.fx.sendReliable(p.c, rideKey());
         p.due = s.srv().tick + 2 * tickRate;
         p.at = 0;  // placed again unless the let-in came
       }
     },
     [](soak&, player&, const kiv::city::CityReliable&) {}},
};

const player* driverOf(const soak& s, const player& rider) {
  for (const player& p : s.ps)
    if (std::string_view(roles[p.role].name) == "driver" && p.n == rider.n) return &p;
  return nullptr;
}

// The tables that must name only what still exists, checked after every tick.
struct check {
  const char* name;
  std::function<std::string(city::Server&)> fails;  // empty: holds
};

std::string firstMissing(const char* what, const auto& table, const auto& live) {
  for (const auto& e : table)
    if (!live.contains(e.first)) return std::string(what) + " names " + std::to_string(e.first);
  return {};
}

const check checks[] = {
    {"walkers within the people limit",
     [](city::Server& s) {
       return static_cast<std::int64_t>(s.walkers.size()) <= s.cfg.People.Max ? std::string()
                                                                              : std::to_string(s.walkers.size());
     }},
    {"stopWait names live walkers",
     [](city::Server& s) { return firstMissing("stopWait", s.bus.stopWait, s.walkers); }},
    {"busSeen names NPC cars", [](city::Server& s) { return firstMissing("busSeen", s.bus.busSeen, s.npcs.npc); }},
    {"taxiSeen names live walkers",
     [](city::Server& s) {
       for (std::uint32_t id : s.taxis.taxiSeen)
         if (!s.walkers.contains(id)) return "taxiSeen names " + std::to_string(id);
       return std::string();
     }},
    {"taxi halts name NPC cars",
     [](city::Server& s) {
       for (const city::taxiStop& h : s.taxis.taxiStops)
         if (!s.npcs.npc.contains(h.car)) return "halt of " + std::to_string(h.car);
       return std::string();
     }},
    {"npcRiders names NPC cars",
     [](city::Server& s) { return firstMissing("npcRiders", s.npcs.npcRiders, s.npcs.npc); }},
    {"bus halts name NPC cars",
     [](city::Server& s) {
       for (const city::taxiStop& h : s.bus.busStops)
         if (!s.npcs.npc.contains(h.car)) return "halt of " + std::to_string(h.car);
       return std::string();
     }},
    {"no NPC car carries more riders than seats",
     [](city::Server& s) {
       for (const city::carView& c : s.last->cars) {
         auto r = s.npcs.npcRiders.find(c.ID);
         if (r != s.npcs.npcRiders.end() && r->second > s.vehicles.Models[static_cast<std::size_t>(c.Model)].Seats)
           return std::to_string(c.ID) + " carries " + std::to_string(r->second);
       }
       return std::string();
     }},
    {"hitch-hikers ride cars that exist",
     [](city::Server& s) {
       for (const auto& ss : s.sessions)
         if (ss->hitch.ride != 0 && !s.entZone.contains(ss->hitch.ride)) return std::to_string(ss->hitch.ride);
       return std::string();
     }},
    {"no car carries more passengers than seats",
     [](city::Server& s) {
       for (const city::carView& c : s.last->cars)
         if (s.passengersIn(c.ID) > s.vehicles.Models[static_cast<std::size_t>(c.Model)].Seats)
           return std::to_string(c.ID);
       return std::string();
     }},
    {"no identifier outlives its entity",
     [](city::Server& s) {
       for (const auto* t : {&s.walkers, &s.entZone})
         for (const auto& [id, zone] : *t)
           if (!s.ids.contains(id)) return std::to_string(id);
       for (const auto& [id, k] : s.bus.stopWait)
         if (!s.ids.contains(id)) return "stopWait " + std::to_string(id);
       return std::string();
     }},
};

TEST(TransportSoak, TablesNameLiveEntitiesAndEveryFareIsBookedOnce) {
  soak s;
  city::Server& srv = s.srv();
  auto bundled = city::LoadJobs(servertest::data("jobs.json"), servertest::data("tutorial.json"));
  ASSERT_TRUE(bundled) << bundled.error().text();
  srv.jobs.Bus = bundled->Jobs.Bus;
  ASSERT_TRUE(srv.jobs.Bus);
  srv.jobs.Bus->AlightShare = 0.5;
  srv.jobs.Bus->MinRide = 10;
  srv.jobs.Taxi = bundled->Jobs.Taxi;
  ASSERT_TRUE(srv.jobs.Taxi);
  for (const city::JobKind& k : bundled->Jobs.Jobs)  // the fare's kind alone: no other work is offered
    if (k.ID == srv.jobs.Taxi->Job) srv.jobs.Jobs = {k};
  ASSERT_EQ(srv.jobs.Jobs.size(), 1u);
  srv.metroRules = city::LoadMetro(servertest::data("metro.json")).value();
  ASSERT_TRUE(srv.metroRules);
  srv.metroRules->NpcEvery = 2;
  srv.metroRules->EnterShare = 0.3;
  srv.metroRules->ExitShare = 0.5;
  for (const traffic::Edge& e : srv.graph.Edges) {
    if (e.Level != 0 || e.DeadEnd || e.WalkLength() < 12) continue;
    const traffic::PointDir lane = e.PointAt(e.LaneLength() / 2), walk = e.WalkAt(e.WalkLength() / 2);
    s.stops.push_back({walk.X, walk.Y, lane.X, lane.Y, lane.DX, lane.DY});
    if (s.stops.size() % 4 == 0) srv.places.Metro.push_back({walk.X, walk.Y, "st"});
    if (s.stops.size() % 4 == 2) srv.places.Addresses.push_back({walk.X, walk.Y, "a"});  // fare targets
  }
  ASSERT_GE(s.stops.size(), 50u);
  srv.bus.stops = city::newStopIndex(s.stops, &srv.graph);
  srv.stations = city::newStationEdges(srv.places.Metro, &srv.graph);

  for (std::size_t r = 0; r < std::size(roles); ++r)
    for (int i = 0; i < roles[r].count; ++i) {
      player p;
      p.role = r;
      p.n = static_cast<std::size_t>(i);
      p.c = s.fx.open();
      s.ps.push_back(std::move(p));
    }
  ASSERT_EQ(s.ps.size(), static_cast<std::size_t>(players));
  s.fx.tick();
  for (player& p : s.ps) {
    auto h = servertest::hello(std::string(roles[p.role].name) + std::to_string(p.n));
    h.set_map_id(srv.world.ID);
    roles[p.role].hello(h);
    s.fx.sendHello(p.c, h);
  }
  const auto dt = std::chrono::nanoseconds(1000000000 / tickRate);
  auto listen = [&] {
    for (player& p : s.ps) {
      for (const auto& m : p.c.listen(s.fx.now()).reliable) roles[p.role].heard(s, p, m);
      s.fx.send(p.c);  // acknowledgements
    }
  };
  for (int i = 0; i < 600; ++i) {
    s.fx.clock.advance(dt);
    s.fx.tick();
    s.fx.pump();
    if (i % 10 == 0) listen();
  }
  for (player& p : s.ps) {
    ASSERT_TRUE(p.c.ss->welcomed) << roles[p.role].name << p.n;
    roles[p.role].ready(s, p);
  }
  listen();

  std::map<std::string, int> failed;
  for (int t = 0; t < seconds * tickRate; ++t) {
    for (player& p : s.ps)
      if (s.fx.srv->connected(p.c.ss)) roles[p.role].step(s, p);
    s.fx.clock.advance(dt);
    s.fx.tick();
    s.fx.pump();
    if (t % 15 == 0) listen();
    for (const check& c : checks)
      if (const std::string why = c.fails(srv); !why.empty() && failed[c.name]++ == 0)
        ADD_FAILURE() << c.name << " at tick " << t << ": " << why;
  }
  for (int t = 0; t < 90 * tickRate && srv.once->pending() > 0; ++t) {
    s.fx.clock.advance(dt);
    s.fx.tick();
    s.fx.pump();
    if (t % 15 == 0) listen();
  }
  listen();

  EXPECT_EQ(srv.once->pending(), 0u);
  for (const auto& [key, n] : s.bank->applied) EXPECT_EQ(n, 1) << key;
  for (const auto& [key, sum] : s.bank->sums) EXPECT_EQ(sum, 0) << key << " does not balance";
  std::map<std::string, std::int64_t> told;
  for (const player& p : s.ps) {
    EXPECT_TRUE(srv.connected(p.c.ss)) << roles[p.role].name << p.n;
    const std::string cash = ledger::Cash(p.c.ss->player);
    EXPECT_EQ(s.bank->paid[cash], p.told) << roles[p.role].name << p.n;
    EXPECT_EQ(*srv.bank->Balance(ledger::Context(), cash) - 500, p.told) << roles[p.role].name << p.n;
    told[roles[p.role].name] += p.told;
  }
  EXPECT_GT(told["bus"], 0) << "fares were paid";
  EXPECT_GT(told["taxi"], 0) << "taxi fares were paid";
  EXPECT_LT(told["metro"], 0) << "trips were made";
  EXPECT_GT(s.hitched, 10) << "hitch rides were made";
  EXPECT_GT(s.bank->applied.size(), 50u);
}

}  // namespace

// A seeded run of the populated city: players drive, join and leave while the rounds keep
// the NPC cars and pedestrians around them. After every round the limits hold, everything
// new was placed where the rounds may place it, nothing far from every player survived, and
// the server's tables name exactly what the zones hold; once the last player has left, one
// round empties the city. Over the run the drawn models and traits follow their settings.
//
// The run is 20 000 ticks (11 minutes of play); CITY_NPC_TICKS sets another length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;

// Eight of these slots join before the first tick; the others come in through the random joins,
// and a slot is used again after its player leaves.
constexpr int players = 12;

// The large generated city: room for every player's own traffic.
const std::string& largeCity() {
  // The static runs the generator once per process, and later calls return the same path. The
  // lambda returns a string, so it can't use an ASSERT macro; a failed write is recorded and the
  // path is returned anyway.
  static const std::string dir = [] {
    std::string d = mapgen::fixture::scratch("city", "npc-run");
    mapgen::Options o;
    o.Scale = true;
    auto r = mapgen::Write(mapgen::Generate(o), d, 1);
    if (!r) ADD_FAILURE() << r.error().text();
    return d;
  }();
  return dir;
}

// Text that is not a number becomes 0 here. The main loop then runs no tick, and the test fails
// where it needs at least one round.
int runTicks() {
  const char* env = std::getenv("CITY_NPC_TICKS");
  return env != nullptr ? std::atoi(env) : 20000;
}

// One slot of the run. Each join replaces the connection and restarts seq, while throttle and
// steer carry over until drive draws new ones.
struct player {
  client c;
  bool on = false;
  std::uint32_t seq = 0;
  std::int8_t throttle = 0, steer = 0;
};

// The server under test, its simulated players and the running counts. The players' choices all
// come from the one seeded rng, so adding or moving a draw changes everything that follows it.
struct run {
  fixture fx;
  base::Pcg rng{2024, 15};
  std::array<player, players> ps;
  int joins = 0;
  // Everything the rounds made, for the shares.
  std::map<std::int64_t, int> models;
  int cars = 0, walkers = 0, fighters = 0, dodgers = 0, joggers = 0, criminals = 0, standing = 0;

  explicit run(const std::string& dir) : fx({}, {}, mapdata::Load(dir).value(), traffic::Load(dir).value()) {}

  const city::TrafficConfig& traffic() const { return fx.srv->cfg.Traffic; }
  const city::PeopleConfig& people() const { return fx.srv->cfg.People; }

  // The growing joins count gives each arrival a new name, p0, p1 and so on, even when a slot is
  // reused. The new connection starts its input sequence again.
  void join(player& p) {
    p.c = fx.open();
    kiv::city::CityHello h = servertest::hello("p" + std::to_string(joins++));
    h.set_map_id(fx.srv->world.ID);
    h.set_spread(rng.uniform() < 0.5);
    fx.sendHello(p.c, h);
    p.on = true;
    p.seq = 0;
  }
  // The close is only queued for the server, but the slot goes off at once, so tick sends nothing
  // more for it and join may refill it.
  void leave(player& p) {
    fx.srv->events.push(city::closedEvent(p.c.ss));
    p.on = false;
  }
  void drive(player& p) {
    // A new pair is drawn about once in twenty inputs, so a car holds its course long enough to
    // travel instead of jittering on the spot.
    if (rng.uniform() < 0.05) {
      p.throttle = static_cast<std::int8_t>(static_cast<int>(rng.below(255)) - 100);
      p.steer = static_cast<std::int8_t>(static_cast<int>(rng.below(255)) - 127);
    }
    // Bytes 0 to 3 hold the sequence number, 8 is set to 1, 9 is the throttle and 10 the steering;
    // the others stay zero. Adding to seq before the copy makes the first input of a connection
    // carry 1.
    std::vector<std::uint8_t> body(12, 0);
    ++p.seq;
    std::memcpy(body.data(), &p.seq, 4);
    body[8] = 1;
    body[9] = static_cast<std::uint8_t>(p.throttle);
    body[10] = static_cast<std::uint8_t>(p.steer);
    const transport::Message m{transport::TypeInput, body};
    fx.send(p.c, std::span(&m, 1));
  }

  // Inputs go in before the clock moves and the server steps. At 33 ms a tick, 20 000 ticks make
  // 660 seconds, the 11 minutes of the default run.
  void tick() {
    for (player& p : ps) {
      if (p.on && p.c.ss->welcomed) drive(p);
      // What the server sent is taken and dropped, because the checks read the server's own state.
      if (p.on) (void)p.c.conn->take();
    }
    fx.clock.advance(std::chrono::milliseconds(33));
    fx.tick();
    fx.pump();
  }
};

// With no players the answer is infinity. Any survivor then breaks its upper distance limit, which
// is what an empty city needs, while a lower limit alone would pass.
double nearest(const std::vector<city::spotXY>& spots, double x, double y) {
  double d = INFINITY;
  for (const auto& s : spots) d = std::min(d, std::hypot(s.X - x, s.Y - y));
  return d;
}

// Applies each zone's waiting commands to the ids it holds: what the zone will hold.
template <class Map, class Part, class Gone>
std::set<std::uint32_t> pending(const city::Zone& z, const Map& held, Part add, Gone gone) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, rec] : held) ids.insert(id);
  // Commands are applied in queue order, so an id added by one and removed by a later one ends up
  // absent. An id of 0 from gone means the command removes nothing.
  for (const city::command& c : z.inbox) {
    if (c.*add) ids.insert((c.*add)->ID);
    if (std::uint32_t g = gone(c); g != 0) ids.erase(g);
  }
  return ids;
}

// Compares in both directions: each id in a zone must be in the server's tables with that zone's
// index, and each id in the tables must be in some zone. Queued commands count as done, since the
// tables are already ahead of the zones.
void tablesAgreeWithZones(const city::Server& srv) {
  std::set<std::uint32_t> cars, walkers;
  for (const city::Zone& z : srv.zones) {
    auto zc = pending(z, z.cars, &city::command::add, [](const city::command& c) { return c.remove; });
    auto zw = pending(z, z.walkers, &city::command::addWalker, [](const city::command& c) { return c.dropWalker; });
    for (std::uint32_t id : zc) {
      // A failed ASSERT leaves this function, so the at() below never sees a missing id.
      ASSERT_TRUE(srv.entZone.contains(id)) << id;
      EXPECT_EQ(srv.entZone.at(id), z.Index) << id;
      EXPECT_TRUE(srv.npcs.npc.contains(id) || srv.avatars.contains(id)) << id;
    }
    for (std::uint32_t id : zw) {
      ASSERT_TRUE(srv.walkers.contains(id)) << id;
      EXPECT_EQ(srv.walkers.at(id), z.Index) << id;
    }
    cars.insert(zc.begin(), zc.end());
    walkers.insert(zw.begin(), zw.end());
  }
  for (std::uint32_t id : srv.npcs.npc) EXPECT_TRUE(cars.contains(id)) << id;
  for (const auto& [id, z] : srv.walkers) EXPECT_TRUE(walkers.contains(id)) << id;
  for (std::uint32_t id : srv.npcs.cops) EXPECT_TRUE(srv.npcs.npc.contains(id)) << id;
  for (const auto& [id, n] : srv.npcs.npcRiders) EXPECT_TRUE(srv.npcs.npc.contains(id)) << id;
  for (std::uint32_t id : cars) EXPECT_TRUE(srv.ids.contains(id)) << id;
  for (std::uint32_t id : walkers) EXPECT_TRUE(srv.ids.contains(id)) << id;
}

TEST(Population, TwelvePlayersComeAndGo) {
  run r(largeCity());
  city::Server& srv = *r.fx.srv;
  const city::TrafficConfig& t = r.traffic();
  const city::PeopleConfig& pc = r.people();
  ASSERT_GT(t.EveryTicks, 0);
  for (int i = 0; i < 8; ++i) r.join(r.ps[static_cast<std::size_t>(i)]);
  const int ticks = runTicks();
  int rounds = 0;
  std::size_t mostCars = 0, mostWalkers = 0;
  // A player leaves about once in 2000 ticks and returns after about 500, so roughly 2000/2500 of
  // the twelve, nearly ten, are in at a time. That gives on the order of a hundred joins in a full
  // run.
  for (int k = 0; k < ticks; ++k) {
    for (player& p : r.ps) {
      if (p.on && p.c.ss->welcomed && r.rng.uniform() < 0.0005)
        r.leave(p);
      else if (!p.on && r.rng.uniform() < 0.002)
        r.join(p);
    }
    // Copied before the tick, so that an id found only afterwards is known to be new.
    const std::unordered_set<std::uint32_t> carsBefore = srv.npcs.npc;
    city::zoneMap walkersBefore = srv.walkers;
    r.tick();
    if (srv.tick % static_cast<std::uint32_t>(t.EveryTicks) != 0) continue;
    ++rounds;
    // Taken from the same snapshot as the cars and people below, so the distances compare
    // positions of one moment.
    const std::vector<city::spotXY> spots = srv.playerSpots(*srv.last);

    ASSERT_LE(static_cast<std::int64_t>(srv.npcs.npc.size()), t.MaxCars);
    ASSERT_LE(static_cast<std::int64_t>(srv.walkers.size()), pc.Max);
    mostCars = std::max(mostCars, srv.npcs.npc.size());
    mostWalkers = std::max(mostWalkers, srv.walkers.size());
    // What survived the round is near some player.
    for (const city::carView& v : srv.last->cars) {
      if (srv.npcs.npc.contains(v.ID) || srv.npcs.parked.contains(v.ID)) {
        ASSERT_LE(nearest(spots, v.State.X, v.State.Y), t.DropRadius) << v.ID;
      }
    }
    for (const traffic::Walker& w : srv.last->people) {
      if (srv.walkers.contains(w.ID)) {
        ASSERT_LE(nearest(spots, w.X, w.Y), pc.DropRadius) << w.ID;
      }
    }

    // What is new was placed where it may be.
    std::vector<const city::Car*> made;
    // New cars are still waiting in the inboxes. An add command alone does not prove a car is new,
    // so ids known before the tick are skipped.
    for (const city::Zone& z : srv.zones)
      for (const city::command& c : z.inbox)
        if (c.add && srv.npcs.npc.contains(c.add->ID) && !carsBefore.contains(c.add->ID)) made.push_back(c.add.get());
    for (const city::Car* c : made) {
      const sim::CarParams& m = srv.vehicles.Models.at(static_cast<std::size_t>(c->Model));
      const double d = nearest(spots, c->State.X, c->State.Y);
      // The ring check below asks for just one player at the right distance. If the ring were 50
      // to 100, a car 80 from one player and 30 from another would pass it, and only this line
      // would catch the second distance.
      ASSERT_GE(d, t.SpawnMin);
      bool inRing = false;
      for (const auto& s : spots) {
        const double e = std::hypot(s.X - c->State.X, s.Y - c->State.Y);
        inRing |= e >= t.SpawnMin && e <= t.SpawnMax;
      }
      ASSERT_TRUE(inRing);
      const traffic::Edge& e = srv.graph.Edges.at(static_cast<std::size_t>(c->Driver->Edge));
      ASSERT_FALSE(e.DeadEnd);
      ASSERT_EQ(e.Level, 0);
      ASSERT_FALSE(sim::Collides(m, c->State.X, c->State.Y, c->State.H, 0, srv.world));
      for (const city::carView& v : srv.last->cars)
        ASSERT_GE(std::hypot(v.State.X - c->State.X, v.State.Y - c->State.Y), m.Length + 2);
      // Police cars stay out of the counts, so the model shares are measured over the other cars
      // alone.
      if (srv.npcs.cops.contains(c->ID)) {
        EXPECT_TRUE(c->Police);
      } else {
        ++r.models[c->Model];
        ++r.cars;
      }
    }
    for (const city::Zone& z : srv.zones)
      for (const city::command& c : z.inbox) {
        if (!c.addWalker || walkersBefore.contains(c.addWalker->ID) || !srv.walkers.contains(c.addWalker->ID)) continue;
        const traffic::Walker& w = *c.addWalker;
        bool inRing = false;
        for (const auto& s : spots) {
          const double e = std::hypot(s.X - w.X, s.Y - w.Y);
          inRing |= e >= pc.SpawnMin && e <= pc.SpawnMax;
        }
        ASSERT_TRUE(inRing);
        ASSERT_GE(nearest(spots, w.X, w.Y), pc.SpawnMin);
        ASSERT_EQ(w.Level, 0);
        const double sub = static_cast<double>(srv.world.Sub);
        // Floor instead of a plain cast keeps negative coordinates in the right fine cell: with
        // sub 4, -0.1 becomes -0.4 and then cell -1, not 0.
        ASSERT_FALSE(srv.world.FineSolid(static_cast<std::int64_t>(std::floor(w.X * sub)),
                                         static_cast<std::int64_t>(std::floor(w.Y * sub))));
        ++r.walkers;
        r.fighters += w.Fighter;
        r.dodgers += w.Dodger;
        r.joggers += w.Speed == pc.JogSpeed;
        r.criminals += w.Criminal;
        r.standing += w.Wait > 0;
      }
    tablesAgreeWithZones(srv);
    // An ASSERT in the helper ends only the helper, so the run has to be stopped here.
    if (HasFatalFailure()) return;
  }
  ASSERT_GT(rounds, 0);
  // Twelve slots account for at most twelve first joins, so a thirteenth proves that someone came
  // back.
  EXPECT_GT(r.joins, 12);
  // The limits were reached, so the checks above held them against real pressure.
  EXPECT_EQ(static_cast<std::int64_t>(mostCars), t.MaxCars);
  EXPECT_EQ(static_cast<std::int64_t>(mostWalkers), pc.Max);

  // Everyone leaves; one round later the city is empty, and the next step clears the zones.
  for (player& p : r.ps)
    if (p.on) r.leave(p);
  // The loop steps at least once, even if the last tick was a round, so the queued closes are
  // handled before the tables are checked.
  do r.tick();
  while (srv.tick % static_cast<std::uint32_t>(t.EveryTicks) != 0);
  EXPECT_TRUE(srv.npcs.npc.empty());
  EXPECT_TRUE(srv.npcs.cops.empty());
  EXPECT_TRUE(srv.npcs.npcRiders.empty());
  EXPECT_TRUE(srv.walkers.empty());
  // The round empties the tables and leaves its removals in the inboxes; this tick lets the zones
  // apply them.
  r.tick();
  for (const city::Zone& z : srv.zones) {
    EXPECT_TRUE(z.cars.empty());
    EXPECT_TRUE(z.walkers.empty());
  }

  // Shares within four standard deviations of their settings.
  auto near = [](int count, int n, double share) {
    // The standard deviation of a share p over n draws is sqrt(p(1-p)/n). For p 0.2 and n 500 it
    // is about 0.018, so 13% to 27% passes. A share of 0 or 1 leaves no room, and the tiny term
    // only absorbs rounding.
    return n > 0 && std::fabs(count / double(n) - share) <= 4 * std::sqrt(share * (1 - share) / n) + 1e-12;
  };
  ASSERT_GT(r.cars, 200);
  ASSERT_GT(r.walkers, 500);
  double total = 0;
  for (const auto& [id, w] : t.Models) total += w;
  for (std::size_t i = 0; i < srv.vehicles.Models.size(); ++i) {
    auto w = t.Models.find(srv.vehicles.Models[i].ID);
    // Weights are relative: 3 and 1 mean shares of 0.75 and 0.25. A model with no weight gets 0,
    // so even one such car fails.
    const double share = w == t.Models.end() ? 0 : w->second / total;
    EXPECT_TRUE(near(r.models[static_cast<std::int64_t>(i)], r.cars, share))
        << srv.vehicles.Models[i].ID << ": " << r.models[static_cast<std::int64_t>(i)] << " of " << r.cars;
  }
  EXPECT_TRUE(near(r.fighters, r.walkers, srv.combat.FightBackShare)) << r.fighters << " of " << r.walkers;
  EXPECT_TRUE(near(r.dodgers, r.walkers, pc.DodgeShare)) << r.dodgers;
  EXPECT_TRUE(near(r.joggers, r.walkers, pc.JogShare)) << r.joggers;
  EXPECT_TRUE(near(r.criminals, r.walkers, srv.pol.CriminalShare)) << r.criminals;
  EXPECT_TRUE(near(r.standing, r.walkers, pc.StandShare)) << r.standing;
  std::cout << "population run: " << ticks << " ticks, " << rounds << " rounds, " << r.joins << " joins, " << r.cars
            << " cars and " << r.walkers << " walkers made" << std::endl;
}

}  // namespace

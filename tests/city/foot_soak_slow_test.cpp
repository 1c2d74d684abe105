// A seeded soak on the generated city: eight players get out, walk to the nearest car, take
// standing NPC cars and each other's, drive off, and now and then sit in a car that catches
// fire, die and come back at a hospital. After every tick the tables must name exactly what
// the zones hold; at the end the ledger holds one hospital bill per paid respawn.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "city/bank.h"
#include "ledger/memory.h"
#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;

constexpr int players = 8;
constexpr int ticks = 20000;

struct player {
  client c;
  std::uint32_t seq = 0;  // the client's input numbering, never restarted
  std::uint32_t lastBody = 0;
  bool lastDead = false, wasOnFoot = false;
  int walking = 0;  // ticks on foot since the last car
  int respawns = 0;
  std::int64_t cash = 500;  // replayed: every respawn takes min(cash, heal_cost)
};

// Steers a body or a car at (tx, ty), as the test client does.
wire::Input steerTo(double x, double y, double h, bool onFoot, double tx, double ty) {
  wire::Input in;
  const double diff = std::remainder(std::atan2(ty - y, tx - x) - h, 2 * std::numbers::pi);
  const double k = onFoot ? 3 : 2;
  in.Steer = static_cast<std::int8_t>(std::lround(std::clamp(k * diff, -1.0, 1.0) * 127));
  in.Throttle = static_cast<std::int8_t>(std::fabs(diff) < 1.2 ? 127 : 30);
  return in;
}

// The ids in the zones and in their pending add commands, less those pending removal.
std::set<std::uint32_t> heldIds(const fixture& fx) {
  std::set<std::uint32_t> held;
  for (const city::Zone& z : fx.srv->zones) {
    for (const auto& [id, c] : z.cars) held.insert(id);
    for (const auto& [id, p] : z.persons) held.insert(id);
    for (const auto& [id, w] : z.walkers) held.insert(id);
  }
  for (const auto& [id, p] : fx.srv->pickups) held.insert(id);
  for (const city::Zone& z : fx.srv->zones) {
    for (const city::command& c : z.inbox) {
      if (c.add) held.insert(c.add->ID);
      if (c.addPerson) held.insert(c.addPerson->ID);
      if (c.addWalker) held.insert(c.addWalker->ID);
      if (c.remove != 0) held.erase(c.remove);
      if (c.dropWalker != 0) held.erase(c.dropWalker);
    }
  }
  return held;
}

// Where the avatar is held: in zones' maps or pending add commands.
int placesOf(const fixture& fx, std::uint32_t id) {
  int n = 0;
  for (const city::Zone& z : fx.srv->zones) {
    n += static_cast<int>(z.cars.count(id) + z.persons.count(id));
    for (const city::command& c : z.inbox)
      n += (c.add && c.add->ID == id) || (c.addPerson && c.addPerson->ID == id) ? 1 : 0;
  }
  return n;
}

// A standing NPC car brought up beside a body that found none it could walk to (bodies walk
// straight at cars and stick at walls); false when no spot beside it is free.
bool bringCar(fixture& fx, double x, double y) {
  const std::int64_t model = fx.srv->vehicles.PlayerDefault;
  const sim::CarParams& p = fx.srv->vehicles.Models[static_cast<std::size_t>(model)];
  for (int k = 0; k < 8; ++k) {
    const double a = k * std::numbers::pi / 4, cx = x + 1.4 * std::cos(a), cy = y + 1.4 * std::sin(a);
    const double h = a + std::numbers::pi / 2;
    if (fx.srv->carNear(cx, cy, p.Length) || sim::Collides(p, cx, cy, h, 0, fx.srv->world)) continue;
    const std::uint32_t id = fx.srv->newID();
    city::command c;
    c.add = std::make_unique<city::Car>(city::NewCar(id, model, sim::NewState(p, cx, cy, h)));
    const int zone = fx.srv->zoneOf(cx);
    fx.srv->zones[static_cast<std::size_t>(zone)].inbox.push_back(std::move(c));
    fx.srv->entZone[id] = zone;
    fx.srv->npcs.npc.insert(id);
    return true;
  }
  return false;
}

void checkTables(const fixture& fx, const std::vector<player>& ps, int t) {
  SCOPED_TRACE(testing::Message() << "tick " << t);
  std::set<std::uint32_t> avatarsSeen;
  for (const player& p : ps) {
    const std::uint32_t a = p.c.ss->avatar;
    ASSERT_EQ(placesOf(fx, a), 1) << "avatar " << a;
    ASSERT_EQ(fx.srv->avatars.count(a), 1u);
    ASSERT_EQ(fx.srv->avatars.at(a), p.c.ss);
    ASSERT_TRUE(avatarsSeen.insert(a).second) << "two players' avatar";
  }
  ASSERT_EQ(fx.srv->avatars.size(), ps.size());
  std::set<std::uint32_t> leaving;  // bodies that entered a car: their remove is pending
  for (const city::Zone& z : fx.srv->zones)
    for (const city::command& c : z.inbox)
      if (c.remove != 0) leaving.insert(c.remove);
  for (const city::Zone& z : fx.srv->zones) {
    for (const auto& [id, person] : z.persons) {
      if (leaving.contains(id)) continue;
      auto a = fx.srv->avatars.find(id);
      const bool onFootAvatar = a != fx.srv->avatars.end() && a->second->avatar == id && a->second->onFoot;
      const bool freshBody = person.Vitals.Dead && person.Vitals.DeadFor < fx.srv->combat.BodyTime;
      ASSERT_TRUE(onFootAvatar || freshBody) << "person " << id;
    }
  }
  for (std::uint32_t id : fx.srv->npcs.npc) ASSERT_FALSE(fx.srv->npcs.parked.contains(id)) << id;
  const std::set<std::uint32_t> ids(fx.srv->ids.begin(), fx.srv->ids.end());
  ASSERT_EQ(ids, heldIds(fx));
}

TEST(OnFootSoak, EightPlayersGetInAndOutStealAndDieForTwentyThousandTicks) {
  const std::string dir = mapgen::fixture::smallCity("city-foot-soak");
  fixture fx(
      [](city::Config& c) {
        c.Traffic.Driver.CruiseShare = 0;  // NPC cars stand: easy to walk up to
        c.Traffic.CarsPerPlayer = 4;
        c.Traffic.SpawnMin = 8;  // close enough to walk to
        c.Traffic.SpawnMax = 30;
        c.People.PerPlayer = 6;
      },
      {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
  fx.srv->eco.HealCost = 50;
  // No money on the street: deaths drop nothing, so the bills alone move the players' cash.
  fx.srv->eco.ProtectedCash = 1000;
  fx.srv->eco.NPCCashMax = 0;
  fx.srv->places.Hospitals = {{40, 40}, {140, 110}};
  auto bank = std::dynamic_pointer_cast<city::LocalBank>(fx.srv->bank);
  ASSERT_NE(bank, nullptr);
  auto store = std::dynamic_pointer_cast<ledger::Memory>(bank->Store);
  ASSERT_NE(store, nullptr);

  std::vector<player> ps;
  for (int i = 0; i < players; ++i) {
    client c = fx.open();
    fx.tick();
    auto h = servertest::hello("p" + std::to_string(i));
    h.set_map_id(fx.srv->world.ID);
    h.set_on_foot(i % 2 == 0);
    fx.sendHello(c, h);
    fx.tick();
    fx.pump();
    fx.tick();
    ASSERT_TRUE(c.ss->welcomed);
    ps.push_back(player{std::move(c)});
  }

  base::Pcg rnd(2026, 16);
  int entered = 0, left = 0, fires = 0, npcTaken = 0, carjacked = 0;
  for (int t = 0; t < ticks; ++t) {
    const city::world& w = *fx.srv->last;
    for (player& p : ps) {
      city::session& ss = *p.c.ss;
      const city::found f = w.find(ss.avatar);
      if (!f.ok) continue;
      wire::Input in;
      if (f.kind == city::viewKind::foot) {
        const city::personView& me = w.foot[f.pos];
        if (me.Vitals.Dead) continue;
        const city::carView* best = nullptr;
        double d = 60;
        for (const city::carView& c : w.cars) {
          const double dc = std::hypot(c.State.X - me.State.X, c.State.Y - me.State.Y);
          if (dc < d && c.State.Durability > 0) best = &c, d = dc;
        }
        if (best != nullptr) in = steerTo(me.State.X, me.State.Y, me.State.H, true, best->State.X, best->State.Y);
        if (++p.walking > 300 && bringCar(fx, me.State.X, me.State.Y)) p.walking = 0;
        in.Use = d < 2.5 || rnd.below(200) == 0;
      } else if (f.kind == city::viewKind::car) {
        const city::carView& car = w.cars[f.pos];
        p.walking = 0;
        in.Throttle = static_cast<std::int8_t>(rnd.below(3) == 0 ? 90 : 0);
        in.Steer = static_cast<std::int8_t>(static_cast<int>(rnd.below(255)) - 127);
        in.Brake = in.Throttle == 0;
        // A burning car keeps its driver to the end.
        in.Use = car.State.Durability > 0 && rnd.below(90) == 0;
        // Now and then the car catches fire with the player inside.
        if (rnd.below(600) == 0 && car.State.Durability > 0) {
          for (city::Zone& z : fx.srv->zones)
            if (auto it = z.cars.find(car.ID); it != z.cars.end()) it->second.State.Durability = 0;
          ++fires;
        }
      }
      wire::InputMsg m;
      m.Newest = ++p.seq;
      m.Inputs.push_back(in);
      city::command c;
      c.target = ss.avatar;
      c.inputs = m;
      auto z = fx.srv->entZone.find(ss.avatar);
      fx.srv->zones[z == fx.srv->entZone.end() ? 0 : static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    }
    for (player& p : ps) {
      p.lastBody = p.c.ss->avatar;
      p.wasOnFoot = p.c.ss->onFoot;
      const city::found f = w.find(p.lastBody);
      p.lastDead = f.ok && f.kind == city::viewKind::foot && w.foot[f.pos].Vitals.Dead;
    }
    const std::set<std::uint32_t> npcBefore(fx.srv->npcs.npc.begin(), fx.srv->npcs.npc.end());
    std::set<std::uint32_t> driven;
    for (const player& p : ps)
      if (!p.c.ss->onFoot) driven.insert(p.c.ss->avatar);
    fx.tick();
    fx.pump();
    for (player& p : ps) {
      if (p.c.ss->avatar == p.lastBody) continue;
      if (!p.c.ss->onFoot) {
        npcTaken += npcBefore.contains(p.c.ss->avatar) ? 1 : 0;
        carjacked += driven.contains(p.c.ss->avatar) ? 1 : 0;
      }
      if (p.lastDead) {
        ++p.respawns;
        p.cash -= std::min<std::int64_t>(p.cash, 50);
      } else if (p.wasOnFoot && !p.c.ss->onFoot) {
        ++entered;
      } else if (!p.wasOnFoot && p.c.ss->onFoot) {
        ++left;
      }
    }
    checkTables(fx, ps, t);
    if (testing::Test::HasFatalFailure()) return;
  }
  fx.tick();  // the last bills' completions

  int respawns = 0;
  std::int64_t charged = 0;
  const ledger::Memory::State st = store->state();
  for (const player& p : ps) {
    respawns += p.respawns;
    charged += 500 - p.cash;
    const std::string account = ledger::Cash(p.c.ss->player);
    const std::int64_t balance = st.balances.contains(account) ? st.balances.at(account) : 0;
    EXPECT_EQ(balance, p.cash) << p.c.ss->player;
    EXPECT_EQ(p.c.ss->cash, p.cash);
    EXPECT_GE(balance, 0);
  }
  std::size_t bills = 0;
  for (const std::string& k : st.keys) bills += k.rfind("heal:", 0) == 0 ? 1 : 0;
  EXPECT_EQ(static_cast<std::int64_t>(bills), charged / 50 + (charged % 50 != 0 ? 1 : 0));
  EXPECT_EQ(st.balances.contains("sys:hospital") ? st.balances.at("sys:hospital") : 0, charged);
  std::int64_t sum = 0;
  for (const auto& [account, balance] : st.balances) sum += balance;
  EXPECT_EQ(sum, 0);  // every entry balanced
  std::size_t logged = 0;
  const std::string log = fx.sink->text();
  for (std::size_t at = log.find("msg=\"player respawned\""); at != std::string::npos;
       at = log.find("msg=\"player respawned\"", at + 1))
    ++logged;
  EXPECT_EQ(logged, static_cast<std::size_t>(respawns));
  // The soak did what it says.
  EXPECT_GT(entered, 50);
  EXPECT_GT(left, 50);
  EXPECT_GT(respawns, 4);
  EXPECT_GT(npcTaken, 5);
  EXPECT_GT(carjacked, 0);
  std::cout << "soak: " << entered << " entries (" << npcTaken << " NPC cars, " << carjacked << " carjacks), " << left
            << " exits, " << fires << " fires, " << respawns << " respawns, " << bills << " bills" << std::endl;
}

}  // namespace

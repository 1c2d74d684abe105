// Snapshots: interest, sort order, stable slots, delta baselines and the entity records.
#include "city/snapshots.h"

#include <gtest/gtest.h>

#include <map>

#include "server_fixture.h"
#include "sim/contact.h"
#include "wire/quant.h"

namespace {

using servertest::client;
using servertest::fixture;

city::carView carAt(std::uint32_t id, double x, double y) {
  city::carView v;
  v.ID = id;
  v.Model = 0;
  v.State.X = x;
  v.State.Y = y;
  v.State.Durability = 100;
  return v;
}

traffic::Walker walkerAt(std::uint32_t id, double x, double y) {
  traffic::Walker w;
  w.ID = id;
  w.X = x;
  w.Y = y;
  return w;
}

// A welcomed session driving car 1 at (50, 50), fed snapshots by hand.
struct scene {
  fixture fx;
  client c;
  city::world w;
  explicit scene(const std::function<void(city::Config&)>& tune = {}) : fx(tune) {
    c = fx.open();
    fx.tick();
    c.listen(fx.now());
    c.ss->welcomed = true;
    c.ss->avatar = 1;
    c.ss->health = fx.srv->combat.Health;
    fx.srv->avatars[1] = c.ss;
    w.cars.push_back(carAt(1, 50, 50));
  }
  // The next tick of the session's phase; returns its snapshot.
  wire::SnapshotView next() {
    std::uint32_t t = fx.srv->tick + 1;
    while (t % 3 != c.ss->slot) ++t;
    return at(t);
  }
  // The snapshot of tick t.
  wire::SnapshotView at(std::uint32_t t) {
    fx.srv->tick = t;
    fx.srv->sendSnapshots(fx.now(), w, c.ss->slot);
    auto h = c.listen(fx.now());
    EXPECT_EQ(h.snapshots.size(), 1u);
    return h.snapshots.empty() ? wire::SnapshotView{} : h.snapshots[0];
  }
  static std::map<std::uint32_t, int> slotsOf(const wire::SnapshotView& s) {
    std::map<std::uint32_t, int> out;
    for (const auto& e : s.Entities) out[e.ID] = e.Slot;
    return out;
  }
};

TEST(Snapshots, NearestFirstWithPeopleCountingTwiceAsFar) {
  scene sc([](city::Config& c) { c.MaxEntities = 3; });
  sc.w.cars.push_back(carAt(2, 65, 50));       // 15 away
  sc.w.cars.push_back(carAt(3, 75, 50));       // 25 away
  sc.w.people.push_back(walkerAt(4, 60, 50));  // 10 away, sorts as 20
  const auto s = sc.next();
  std::vector<std::uint32_t> ids;
  for (const auto& e : s.Entities) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 4}));
}

TEST(Snapshots, OnlyWithinTheInterestRadius) {
  scene sc([](city::Config& c) { c.InterestRadius = 20; });
  sc.w.cars.push_back(carAt(2, 70, 50));    // exactly at the radius: in
  sc.w.cars.push_back(carAt(3, 70.5, 50));  // just beyond
  sc.w.cars.push_back(carAt(4, 30, 30));    // a neighbouring cell, but too far
  EXPECT_EQ(scene::slotsOf(sc.next()).size(), 2u);
}

TEST(Snapshots, BoundsAreSafe) {
  struct tc {
    const char* name;
    double radius;
    std::int64_t maxEntities;
    std::size_t want;
  };
  const tc cases[] = {
      {"more than 64 asked", 1000, 100, 64}, {"none asked", 120, 0, 0},
      {"negative bound", 120, -5, 0},        {"zero radius", 0, 64, 0},
      {"negative radius", -10, 64, 0},       {"radius not a number", std::nan(""), 64, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    scene sc([&](city::Config& c) {
      c.InterestRadius = t.radius;
      c.MaxEntities = t.maxEntities;
    });
    for (std::uint32_t i = 2; i < 80; ++i) sc.w.cars.push_back(carAt(i, 50 + i * 0.1, 50));
    const auto s = sc.next();
    EXPECT_EQ(sc.c.ss->ents.size(), t.want);
    // 52 full records fill a body; the ones cut off lose their slot until they fit again.
    const std::size_t sent = std::min<std::size_t>(t.want, (wire::MaxPayload - wire::headerSize) / wire::fullSize);
    EXPECT_EQ(s.Entities.size(), sent);
    EXPECT_EQ(sc.c.ss->slots.size(), sent);
    EXPECT_EQ(s.Own.ID, 1u);  // the own state is always sent
  }
}

TEST(Snapshots, SlotsStayStableAsEntitiesComeAndGo) {
  scene sc;
  sc.w.cars.push_back(carAt(2, 52, 50));
  sc.w.cars.push_back(carAt(3, 54, 50));
  auto first = scene::slotsOf(sc.next());
  ASSERT_EQ(first.size(), 3u);
  // 2 leaves, 4 comes nearer than everyone: 1 and 3 keep theirs, 4 takes the freed lowest one.
  sc.w.cars.erase(sc.w.cars.begin() + 1);
  sc.w.cars.push_back(carAt(4, 50.5, 50));
  auto second = scene::slotsOf(sc.next());
  EXPECT_EQ(second.at(1), first.at(1));
  EXPECT_EQ(second.at(3), first.at(3));
  EXPECT_EQ(second.at(4), first.at(2));
  // A newcomer when no slot was freed takes the lowest slot nobody holds.
  sc.w.cars.push_back(carAt(5, 56, 50));
  auto third = scene::slotsOf(sc.next());
  EXPECT_EQ(third.at(5), 3);
  EXPECT_EQ(third.at(1), first.at(1));
}

TEST(Snapshots, DeltasOnlyAgainstAnAcknowledgedTickInTheHistory) {
  scene sc;
  sc.w.cars.push_back(carAt(2, 52, 50));
  const auto a = sc.next();
  EXPECT_EQ(a.Baseline, 0u);  // nothing acknowledged yet

  sc.c.ss->acked = a.Tick;
  const auto b = sc.next();
  EXPECT_EQ(b.Baseline, a.Tick);

  // An acknowledged tick whose history entry has since been written again.
  const std::uint32_t overwritten = b.Tick - 3 * 11;  // same entry index, older tick
  sc.c.ss->acked = overwritten;
  EXPECT_EQ(sc.next().Baseline, 0u);

  // Acknowledged 32 ticks back: its entry still holds it, but is the one being written now.
  const auto c = sc.next();
  sc.c.ss->acked = c.Tick;
  EXPECT_EQ(sc.at(c.Tick + 32).Baseline, 0u);
  EXPECT_EQ(sc.c.ss->history[c.Tick % 32].tick, c.Tick + 32);
}

// The history holds a table only for what may still be a base: the acknowledged snapshot and
// the ones after it. The deltas are the same as with every entry kept.
TEST(Snapshots, HistoryKeepsTablesOnlyFromTheAcknowledgedOn) {
  struct tc {
    const char* name;
    std::uint32_t lag;  // snapshots between the newest one and the one acknowledged; 0: none acked
    std::size_t most;   // tables held at most
  };
  const tc cases[] = {
      {"acks keep up", 1, 3},
      {"acks lag four snapshots", 4, 6},
      {"never acknowledged", 0, 32},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    scene sc;
    sc.w.cars.push_back(carAt(2, 52, 50));
    std::vector<std::uint32_t> sent;
    std::size_t most = 0;
    for (int i = 0; i < 80; ++i) {
      if (t.lag != 0 && sent.size() >= t.lag) sc.c.ss->acked = sent[sent.size() - t.lag];
      const auto s = sc.next();
      EXPECT_EQ(s.Baseline, t.lag != 0 && sent.size() >= t.lag ? sent[sent.size() - t.lag] : 0u);
      sent.push_back(s.Tick);
      most = std::max(most, sc.c.ss->history.tables());
    }
    EXPECT_LE(most, t.most);
    if (t.lag == 0) {
      EXPECT_EQ(most, 32u);
    }
  }
}

TEST(Snapshots, ADeltaRebuildsToTheSameEntities) {
  scene sc;
  sc.w.cars.push_back(carAt(2, 52, 50));
  const auto a = sc.next();
  sc.c.ss->acked = a.Tick;
  sc.w.cars[1].State.X = 52.5;
  const auto b = sc.next();
  ASSERT_EQ(b.Baseline, a.Tick);
  bool moved = false;
  for (const auto& e : b.Entities)
    if (e.ID == 2) moved = e.X == wire::QuantPos(52.5);
  EXPECT_TRUE(moved);
}

TEST(Snapshots, NoOwnViewMeansNoDatagram) {
  scene sc;
  sc.w.cars.clear();  // the avatar is missing from this view
  do ++sc.fx.srv->tick;
  while (sc.fx.srv->tick % 3 != sc.c.ss->slot);
  sc.fx.srv->sendSnapshots(sc.fx.now(), sc.w, sc.c.ss->slot);
  EXPECT_EQ(sc.c.listen(sc.fx.now()).datagrams, 0);
}

// FNV-1a over every byte written to the sessions.
std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// A crowded scene over many ticks: entities that tie in distance, stand on cell edges, are
// listed twice, wander off the map and come and go; sessions in cars and on foot that
// acknowledge now and then. Every byte the sessions are sent is hashed: whatever the interest
// grid and the slot tables are made of, the datagrams must stay exactly these.
std::uint64_t busyScene(bool farOff) {
  fixture fx([](city::Config& c) {
    c.InterestRadius = 30;
    c.MaxEntities = 40;
  });
  base::Pcg rng(5, 9);
  constexpr int sessions = 6;
  std::vector<client> cs;
  for (int i = 0; i < sessions; ++i) cs.push_back(fx.open());
  fx.tick();
  city::world w;
  // On a half-block lattice, so that many distances tie, and a little beyond the map.
  auto spot = [&] { return -10 + 0.5 * static_cast<double>(rng.below(300)); };
  for (std::uint32_t id = 1; id <= 250; ++id) w.cars.push_back(carAt(id, spot(), spot()));
  for (std::uint32_t id = 1; id <= 10; ++id) w.cars.push_back(carAt(id * 7, spot(), spot()));  // listed twice
  for (std::uint32_t id = 500; id < 700; ++id) w.people.push_back(walkerAt(id, spot(), spot()));
  if (farOff) w.people.push_back(walkerAt(700, 1e7, 30));
  for (int i = 0; i < sessions; ++i) {
    client& c = cs[static_cast<std::size_t>(i)];
    const std::uint32_t avatar = 1000 + static_cast<std::uint32_t>(i);
    c.ss->welcomed = true;
    c.ss->avatar = avatar;
    c.ss->health = fx.srv->combat.Health * (i + 1) / sessions;
    c.ss->cash = 100 * i;
    fx.srv->avatars[avatar] = c.ss;
    if (i < 4) {
      w.cars.push_back(carAt(avatar, 30 * i, 60));  // on cell edges
    } else {
      c.ss->onFoot = true;
      city::personView p;
      p.ID = avatar;
      p.State.X = 64 + i;
      p.State.Y = 64;
      p.Vitals.Health = fx.srv->combat.Health;
      w.foot.push_back(p);
    }
  }
  std::uint64_t h = 14695981039346656037ull;
  int snapshots = 0, deltas = 0;
  for (std::uint32_t t = 1; t <= 120; ++t) {
    for (auto& c : w.cars)
      if (rng.below(4) == 0) c.State.X += 0.5 * (static_cast<double>(rng.below(5)) - 2);
    for (auto& k : w.people)
      if (rng.below(4) == 0) k.Y += 0.5 * (static_cast<double>(rng.below(5)) - 2);
    std::swap(w.cars[rng.below(w.cars.size())], w.cars[rng.below(w.cars.size())]);
    if (t % 10 == 0) w.people.erase(w.people.begin() + static_cast<std::ptrdiff_t>(rng.below(w.people.size())));
    fx.srv->tick = t;
    fx.srv->sendSnapshots(fx.now(), w, t % 3);
    for (client& c : cs) {
      for (const auto& d : c.conn->take()) {
        h = fnv(h, d);
        auto got = c.ep.Receive(fx.now(), d);
        EXPECT_TRUE(got);
        if (!got) continue;
        for (const transport::Message& m : got->Unreliable) {
          wire::SnapshotView v;
          EXPECT_TRUE(c.reader.Read(m.Data, v));
          ++snapshots;
          deltas += v.Baseline != 0;
          if (rng.below(3) != 0) c.ss->acked = v.Tick;
        }
      }
    }
  }
  EXPECT_EQ(snapshots, 240);
  EXPECT_GT(deltas, 100);
  return h;
}

TEST(Snapshots, TheBytesOfABusySceneStayTheSame) {
  // With an entity far off the map the cells are looked up by key, else in a table.
  EXPECT_EQ(busyScene(true), 0x1b3ad95b7d2324fbull) << std::hex << busyScene(true);
  EXPECT_EQ(busyScene(false), 0xc526887eb050d688ull) << std::hex << busyScene(false);
}

TEST(Snapshots, EncoderTasks) {
  struct tc {
    std::size_t due, threads, want;
  };
  for (const tc& t : {tc{1, 8, 1}, tc{15, 8, 1}, tc{16, 8, 2}, tc{16, 1, 1}, tc{200, 16, 16}, tc{200, 64, 25},
                      tc{0, 4, 1}, tc{5, 0, 1}})
    EXPECT_EQ(city::encoderTasks(t.due, t.threads), t.want) << t.due << " due on " << t.threads;
}

TEST(Entities, CarAndPersonRecords) {
  fixture fx;
  city::carView v = carAt(7, 1.5, -2.25);
  const double full = fx.srv->vehicles.Models[0].Durability;
  v.State.Durability = full / 2;
  v.State.Raised = 1;
  v.State.H = 3.14159265358979 / 2;
  v.Sides[sim::SideRear] = full;
  v.Horn = v.LightsOff = true;
  v.Model = 17;  // model numbers go out modulo 16 while skins are off
  wire::Entity e = fx.srv->carEntity(v);
  EXPECT_EQ(e.Kind, wire::KindCar);
  EXPECT_EQ(e.Model, 1);
  EXPECT_EQ(e.Flags, wire::FlagRaised | wire::FlagHorn | wire::FlagLightsOff);
  EXPECT_EQ(e.X, 96);
  EXPECT_EQ(e.Y, -144);
  EXPECT_EQ(e.H, 64);

  v.Model = 0;
  e = fx.srv->carEntity(v);
  EXPECT_EQ(e.Durability, wire::QuantShare(0.5));
  EXPECT_EQ(e.Sides, wire::PackSides(0, 1, 0, 0));

  sim::Vitals alive, dead;
  dead.Dead = true;
  sim::Arms arms;
  arms.Sel = 2;
  arms.Slots[1].Weapon = 3;
  struct tc {
    const char* name;
    const sim::Vitals& vitals;
    double down;
    bool hail;
    std::uint8_t flags;
  };
  const tc cases[] = {
      {"standing, hailing", alive, 0, true, wire::FlagHail},
      {"lying never hails", alive, 1, true, wire::FlagDown},
      {"dead wins over down", dead, 1, false, wire::FlagDead},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const wire::Entity p = fx.srv->personEntity(9, 260, 0, 0, 0, t.down, 0, 0, t.hail, t.vitals, arms);
    EXPECT_EQ(p.Flags, t.flags);
    EXPECT_EQ(p.Model, 4);       // look, low 8 bits
    EXPECT_EQ(p.Durability, 3);  // the weapon in the selected slot
  }
}

TEST(Entities, HealthByteAndOwnArms) {
  fixture fx;
  const double full = fx.srv->combat.Health;
  struct tc {
    double h;
    std::uint8_t want;
  };
  for (const tc& t : {tc{full, 255}, tc{full / 2, 128}, tc{-5, 0}, tc{full * 3, 255}, tc{std::nan(""), 0}})
    EXPECT_EQ(fx.srv->healthByte(t.h), t.want) << t.h;

  sim::Arms arms;
  arms.Slots[0] = {300, 70000};
  arms.Slots[1] = {2, -4};
  arms.Sel = 1;
  wire::Own own;
  city::ownArms(own, arms);
  EXPECT_EQ(own.Slots[0].Weapon, 300 & 0xff);
  EXPECT_EQ(own.Slots[0].Ammo, 65535);
  EXPECT_EQ(own.Slots[1].Ammo, 0);
  EXPECT_EQ(own.Sel, 1);
}

}  // namespace

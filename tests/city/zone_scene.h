// Scenes for the zone tests: the repository's rule files, an open map or the generated city,
// entities made in code and a hash of the world view.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/rand.h"
#include "city.h"
#include "city/police_rules.h"
#include "city/world.h"
#include "city/zone.h"
#include "city/zone_phase.h"
#include "mapdata/map.h"
#include "mapgen/fixture.h"
#include "sim/car.h"
#include "sim/combat.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "sim/weapons.h"
#include "traffic/driver.h"
#include "traffic/graph.h"
#include "traffic/walker.h"

namespace zonetest {

inline std::string dataDir() { return std::string(CITY_SOURCE_DIR) + "/data"; }

template <class T>
T must(base::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return T{};
  }
  return std::move(*r);
}

// Everything a zone reads, loaded once per scene.
struct Rules {
  sim::Vehicles vehicles;
  sim::PersonParams person;
  sim::Combat combat;
  city::PoliceRules police;
  sim::Weapons weapons;
  bool withWeapons = false;
  mapdata::Map map;
  std::optional<traffic::Graph> graph;
  traffic::Settings driving;
  double tickRate = 30;
  std::int64_t maxInputs = 4;

  city::stepEnv env(std::uint32_t tick) const {
    city::stepEnv e;
    e.vehicles = &vehicles;
    e.person = &person;
    e.combat = &combat;
    e.police = &police;
    e.weapons = withWeapons ? &weapons : nullptr;
    e.world = &map;
    e.graph = graph ? &*graph : nullptr;
    e.driver = &driving;
    e.now = city::tickTime(tick, tickRate);
    e.tickRate = tickRate;
    e.maxInputs = maxInputs;
    return e;
  }

  std::int64_t modelOf(const std::string& id) const {
    for (std::size_t i = 0; i < vehicles.Models.size(); ++i)
      if (vehicles.Models[i].ID == id) return static_cast<std::int64_t>(i);
    ADD_FAILURE() << "no model " << id;
    return 0;
  }
  const sim::CarParams& params(std::int64_t model) const { return vehicles.Models[static_cast<std::size_t>(model)]; }
};

// The part of city.json the scenes read.
struct trafficPart {
  traffic::Settings Driver;
};
constexpr auto jsonFields(base::json::Tag<trafficPart>) {
  return std::tuple{base::json::field("driver", &trafficPart::Driver)};
}
struct cityPart {
  std::int64_t TickRate = 0;
  std::int64_t MaxInputsPerTick = 0;
  trafficPart Traffic;
};
constexpr auto jsonFields(base::json::Tag<cityPart>) {
  using base::json::field;
  return std::tuple{field("tick_rate", &cityPart::TickRate), field("max_inputs_per_tick", &cityPart::MaxInputsPerTick),
                    field("traffic", &cityPart::Traffic)};
}

// The rule files of data/ on an open road map of w × h blocks, without a road graph.
inline Rules openRules(std::int64_t w = 200, std::int64_t h = 200) {
  Rules r;
  const std::string d = dataDir();
  r.vehicles = must(sim::LoadVehicles(base::joinPath(d, "vehicles")));
  r.person = must(sim::LoadPersonParams(base::joinPath(d, "people/person.json")));
  r.combat = must(sim::LoadCombat(base::joinPath(d, "combat.json")));
  r.police = must(city::LoadPolice(base::joinPath(d, "police.json")));
  r.weapons = must(sim::LoadWeapons(base::joinPath(d, "weapons.json")));
  r.withWeapons = true;
  cityPart cp;
  auto text = base::readFile(base::joinPath(d, "server/city.json"));
  EXPECT_TRUE(text.has_value());
  if (text) {
    EXPECT_TRUE(base::json::decodeInto(*text, cp).has_value());
  }
  r.driving = cp.Traffic.Driver;
  r.tickRate = static_cast<double>(cp.TickRate);
  r.maxInputs = cp.MaxInputsPerTick;
  r.map = mapdata::New("open", w, h, 4);
  std::fill(r.map.Fine.begin(), r.map.Fine.end(), mapdata::Road);
  r.map.Reindex();
  return r;
}

// The same rules on the generated city (small, or the large one with scale) and its roads.
inline Rules cityRules(const std::string& name, bool scale) {
  Rules r = openRules(1, 1);
  mapgen::Options opt;
  opt.Scale = scale;
  const std::string dir = mapgen::fixture::scratch("city", name);
  auto wrote = mapgen::Write(mapgen::Generate(opt), dir, 1);
  EXPECT_TRUE(wrote.has_value()) << (wrote ? "" : wrote.error().text());
  r.map = must(mapdata::Load(dir));
  r.graph = must(traffic::Load(dir));
  return r;
}

// Entities.
inline city::Car playerCar(const Rules& r, std::uint32_t id, double x, double y, double h = 0,
                           const std::string& model = "sedan") {
  const std::int64_t m = r.modelOf(model);
  return city::NewCar(id, m, sim::NewState(r.params(m), x, y, h));
}

inline city::Person person(const Rules& r, std::uint32_t id, double x, double y, double h = 0) {
  city::Person p;
  p.ID = id;
  p.State.X = x;
  p.State.Y = y;
  p.State.H = h;
  p.Vitals.Health = r.combat.Health;
  return p;
}

inline traffic::Walker walker(const Rules& r, std::uint32_t id, double x, double y) {
  traffic::Walker w;
  w.ID = id;
  w.X = x;
  w.Y = y;
  w.Vitals.Health = r.combat.Health;
  return w;
}

// Commands.
inline city::command add(city::Car c) {
  city::command cmd;
  cmd.add = std::make_unique<city::Car>(std::move(c));
  return cmd;
}
inline city::command add(city::Person p) {
  city::command cmd;
  cmd.addPerson = std::make_unique<city::Person>(std::move(p));
  return cmd;
}
inline city::command add(traffic::Walker w) {
  city::command cmd;
  cmd.addWalker = std::make_unique<traffic::Walker>(std::move(w));
  return cmd;
}

// An input message whose inputs are listed newest first.
inline wire::InputMsg message(std::uint32_t newest, const std::vector<wire::Input>& newestFirst) {
  EXPECT_LE(newestFirst.size(), wire::MaxInputs) << "a message holds at most 16 inputs";
  wire::InputMsg m;
  m.Newest = newest;
  for (const wire::Input& in : newestFirst) m.Inputs.push_back(in);
  return m;
}
inline city::command inputsFor(std::uint32_t id, const wire::InputMsg& m) {
  city::command cmd;
  cmd.target = id;
  cmd.inputs = m;
  return cmd;
}
inline wire::Input drive(std::int8_t throttle, std::int8_t steer = 0) {
  wire::Input in;
  in.Throttle = throttle;
  in.Steer = steer;
  return in;
}

// One zone covering the whole line, stepped tick by tick.
struct OneZone {
  Rules rules;
  city::Zone zone{0, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  std::uint32_t tick = 0;

  explicit OneZone(Rules r) : rules(std::move(r)) {}
  void send(city::command c) { zone.inbox.push_back(std::move(c)); }
  void step() { zone.step(rules.env(tick++)); }
  void apply(city::command c) { zone.apply(rules.env(tick), c); }
  city::Car& car(std::uint32_t id) { return zone.cars.at(id); }
  city::Person& body(std::uint32_t id) { return zone.persons.at(id); }
  traffic::Walker& walk(std::uint32_t id) { return zone.walkers.at(id); }
  std::size_t crimes(const std::string& kind) const {
    std::size_t n = 0;
    for (const city::crime& c : zone.crimes) n += c.Kind == kind;
    return n;
  }
};

// FNV-1a over the bytes of plain values.
class hasher {
 public:
  template <class T>
  void add(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (unsigned char c : b) h_ = (h_ ^ c) * 1099511628211ull;
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

inline void addState(hasher& h, const sim::CarState& s) {
  for (double v : {s.X, s.Y, s.H, s.VX, s.VY, s.Raised, s.Durability, s.Level}) h.add(v);
}
inline void addState(hasher& h, const sim::PersonState& s) {
  for (double v : {s.X, s.Y, s.H, s.VX, s.VY, s.Down, s.Air, s.Level}) h.add(v);
}
inline void addVitals(hasher& h, const sim::Vitals& v) {
  for (double x : {v.Health, v.DeadFor, v.Protect, v.Swing, v.Hit, v.Burn}) h.add(x);
  h.add(v.Dead);
}

// A hash of everything the world view shows, in list order.
inline std::uint64_t hashWorld(const city::world& w) {
  hasher h;
  for (const city::carView& c : w.cars) {
    h.add(c.ID);
    h.add(c.Model);
    addState(h, c.State);
    h.add(c.LastInput);
    h.add(c.Sides);
    for (bool b : {c.GaveUp, c.Burning, c.Wreck, c.Police, c.Siren, c.Horn, c.Flash, c.LightsOff}) h.add(b);
  }
  for (const city::personView& p : w.foot) {
    h.add(p.ID);
    addState(h, p.State);
    h.add(p.LastInput);
    addVitals(h, p.Vitals);
    h.add(p.Holding);
  }
  for (const traffic::Walker& k : w.people) {
    h.add(k.ID);
    for (double v : {k.X, k.Y, k.H, k.VX, k.VY, k.S, k.Wait, k.Down, k.Flee, k.Air, k.Hail, k.Level}) h.add(v);
    h.add(k.Edge);
    h.add(k.Wallet);
    addVitals(h, k.Vitals);
  }
  return h.value();
}

// A headless zone phase over n strips, as the tick loop runs it: step every zone on the pool,
// hand over and build the world view, forget the bodies gone.
struct Phase {
  Rules rules;
  std::vector<city::Zone> zones;
  base::Pool pool;
  city::zoneMap entZone, walkers;
  std::unordered_set<std::uint32_t> ids;
  city::world w;
  std::uint32_t tick = 0;

  Phase(Rules r, int n, std::size_t threads)
      : rules(std::move(r)), zones(city::NewZones(n, static_cast<double>(rules.map.Width))), pool(threads) {}

  void place(city::command c, std::uint32_t id, double x, bool walker) {
    const int z = city::zoneOf(zones, x);
    (walker ? walkers : entZone)[id] = z;
    ids.insert(id);
    zones[static_cast<std::size_t>(z)].inbox.push_back(std::move(c));
  }
  void send(std::uint32_t id, city::command c) {
    auto it = entZone.find(id);
    zones[it == entZone.end() ? 0 : static_cast<std::size_t>(it->second)].inbox.push_back(std::move(c));
  }
  void run() {
    city::stepZones(pool, zones, rules.env(tick));
    city::buildWorld(pool, zones, entZone, walkers, w);
    city::forgetGone(zones, entZone, walkers, ids);
    ++tick;
  }
  int count(std::uint32_t id) const {
    int n = 0;
    for (const auto& c : w.cars) n += c.ID == id;
    for (const auto& p : w.foot) n += p.ID == id;
    for (const auto& k : w.people) n += k.ID == id;
    return n;
  }
};

// A populated city: NPC cars on the lanes, walkers on the sidewalks and scripted players, all
// drawn from one seed with identifiers counted up from 1.
class Crowd {
 public:
  Crowd(Phase& ph, std::uint64_t seed) : ph_(ph), rng_(seed, 23) {}

  // Cars of the ordinary models (every tenth a police car) at random lane points of ground
  // edges, clear of walls and `apart` blocks from each other; player cars are driven by script.
  void addCars(int npc, int players, double apart = 8) {
    const traffic::Graph& g = *ph_.rules.graph;
    const char* models[] = {"sedan", "hatch", "taxi", "van"};
    for (int i = 0, tries = 0; i < npc + players && tries < 100000; ++tries) {
      const auto e = static_cast<std::size_t>(rng_.intn(static_cast<std::int64_t>(g.Edges.size())));
      const traffic::Edge& ed = g.Edges[e];
      const double len = ed.LaneLength();
      if (ed.DeadEnd || ed.Level != 0 || len < 4) continue;
      const double s = 2 + rng_.uniform() * (len - 4);
      const traffic::PointDir at = ed.PointAt(s);
      const bool police = i < npc && i % 10 == 9;
      const std::string model = police ? "police" : models[rng_.intn(4)];
      const double h = std::atan2(at.DY, at.DX);
      if (sim::Collides(ph_.rules.params(ph_.rules.modelOf(model)), at.X, at.Y, h, 0, ph_.rules.map)) continue;
      if (!clear(at.X, at.Y, apart)) continue;
      city::Car c = playerCar(ph_.rules, nextID_, at.X, at.Y, h, model);
      c.Police = police;
      if (i < npc) c.Driver = traffic::NewDriver(g, static_cast<std::int64_t>(e), s, rng_.next());
      if (i >= npc) playerCars_.push_back(nextID_);
      spots_.push_back({at.X, at.Y});
      ph_.place(add(std::move(c)), nextID_++, at.X, false);
      ++i;
    }
  }

  // Walkers on random sidewalk points, a share of them dodgers, fighters or carrying cash;
  // players on foot stand among them.
  void addWalkers(int n, int players) {
    const traffic::Graph& g = *ph_.rules.graph;
    for (int i = 0; i < n + players; ++i) {
      const auto e = rng_.intn(static_cast<std::int64_t>(g.Edges.size()));
      const double s = rng_.uniform() * g.Edges[static_cast<std::size_t>(e)].WalkLength();
      const double speed = 1.1 + 0.6 * rng_.uniform();
      traffic::Walker w = traffic::NewWalker(g, nextID_, rng_.intn(8), e, s, speed, rng_.next());
      if (i >= n) {
        city::Person p = person(ph_.rules, nextID_, w.X, w.Y, w.H);
        p.State.Level = w.Level;
        playerBodies_.push_back(nextID_);
        const double x = w.X;
        ph_.place(add(std::move(p)), nextID_++, x, false);
        continue;
      }
      w.Vitals.Health = ph_.rules.combat.Health;
      w.Dodger = rng_.uniform() < 0.7;
      w.Fighter = rng_.uniform() < 0.15;
      w.Wallet = rng_.intn(50);
      const double x = w.X;
      ph_.place(add(std::move(w)), nextID_++, x, true);
    }
  }

  // This tick's inputs of every player: the last three inputs of a script that depends only
  // on the tick and the player, so every run sends the same.
  void sendInputs() {
    const std::uint32_t newest = ph_.tick + 1;
    auto scripted = [&](std::uint32_t id, bool onFoot) {
      std::vector<wire::Input> ins;
      for (std::uint32_t k = 0; k < 3 && k < newest; ++k) ins.push_back(scriptAt(id, newest - k, onFoot));
      ph_.send(id, inputsFor(id, message(newest, ins)));
    };
    for (std::uint32_t id : playerCars_) scripted(id, false);
    for (std::uint32_t id : playerBodies_) scripted(id, true);
  }

  static wire::Input scriptAt(std::uint32_t id, std::uint32_t seq, bool onFoot) {
    wire::Input in;
    const std::uint32_t phase = (seq / 45 + id) % 4;
    in.Throttle = static_cast<std::int8_t>(phase == 3 ? -60 : 110);
    in.Steer = static_cast<std::int8_t>(phase == 1 ? 90 : phase == 2 ? -90 : 0);
    in.Brake = !onFoot && (seq + id) % 97 == 0;
    in.Attack = (seq + id) % 15 == 0;
    in.Hold = (seq + id) % 50 < 5;
    in.Lights = (seq + id) % 120 < 2;
    return in;
  }

  std::uint32_t nextID() const { return nextID_; }

 private:
  bool clear(double x, double y, double apart) const {
    for (const auto& [px, py] : spots_)
      if (std::hypot(px - x, py - y) < apart) return false;
    return true;
  }

  Phase& ph_;
  base::Pcg rng_;
  std::uint32_t nextID_ = 1;
  std::vector<std::pair<double, double>> spots_;
  std::vector<std::uint32_t> playerCars_, playerBodies_;
};

// A hash of the world view and of the offences of a tick.
inline std::uint64_t hashTick(const Phase& ph) {
  hasher h;
  h.add(hashWorld(ph.w));
  for (const city::Zone& z : ph.zones) {
    for (const city::crime& c : z.crimes) {
      h.add(c.By);
      h.add(c.Victim);
      h.add(c.X);
      h.add(c.Y);
      for (char ch : c.Kind) h.add(ch);
    }
    h.add(z.uses.size());
    h.add(z.died.size());
    h.add(z.blasts.size());
  }
  return h.value();
}

}  // namespace zonetest

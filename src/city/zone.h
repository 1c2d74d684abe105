// Zones: the vertical strips of the map that own the world's moving entities and step them.
//
// A zone is a closed box. The tick thread changes it only by appending commands to its inbox
// while no zone task runs; the zone applies them, in order, at the start of its next step.
// The zone reports only through its output lists, which step refills every tick (keeping
// their storage) and which the tick thread reads after every zone task has joined. Records
// cross between the tick thread and a zone only by ownership: an add command carries the
// record in, a leaving list carries it out; the tick thread never holds a pointer into a zone.
//
// Within a step every loop over cars, persons and walkers runs in ascending identifier order,
// and the zone draws only from its own generator, so with the same contents and commands a
// zone gives the same outcome on 1 thread or 16. A position that is not a number never
// becomes a grid key: such an entity is left out of the contact grids, is never owned by any
// strip and so ends in the last zone (see zoneOf).
//
// Once warm, a step allocates nothing per entity: grids and lists keep their storage. Only
// records that arrive (add commands) or leave (leaving lists) and the rare event reports
// with weapon lists (deaths) take memory.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rand.h"
#include "city/police_rules.h"
#include "mapdata/map.h"
#include "sim/car.h"
#include "sim/combat.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "sim/weapons.h"
#include "traffic/driver.h"
#include "traffic/graph.h"
#include "traffic/settings.h"
#include "traffic/walker.h"
#include "wire/input.h"

namespace city {

// The inputs of one avatar that wait to be applied, kept for the 64 sequence numbers after
// the last one applied (a client repeats its recent inputs in every message).
struct inputQueue {
  // How far ahead of the last applied input a sequence number is kept.
  static constexpr std::uint32_t Window = 64;

  std::uint32_t LastInput = 0;  // sequence number of the newest input applied
  bool cancel = false;          // a cancel press was seen and not yet reported

  // Stores the message's inputs that fall in the window; a number already waiting takes the
  // new copy.
  void queue(const wire::InputMsg& m);
  // The input numbered LastInput + 1, taken out of the queue, or nothing (a gap stops here).
  std::optional<wire::Input> next();
  // Forgets every waiting input.
  void clearPending() { present_ = 0; }
  bool waiting(std::uint32_t seq) const;
  int pendingCount() const;

 private:
  // Slot s mod Window holds sequence s: within the window every number has its own slot.
  std::array<wire::Input, Window> slots_{};
  std::uint64_t present_ = 0;
};

// A live car in a zone; the zone that holds it owns it.
struct Car {
  std::uint32_t ID = 0;
  std::int64_t Model = 0;
  sim::CarState State;
  inputQueue Inputs;
  std::optional<traffic::Driver> Driver;  // empty for a player's car and a parked car
  bool Parked = false;
  std::array<double, 4> Sides{};  // damage taken per side, indexed by sim::SideOf
  double Burn = 0;                // seconds burned since the durability reached 0
  bool Wreck = false;
  bool Police = false;
  bool Service = false;  // fire engine or ambulance
  bool Horn = false, Flash = false, LightsOff = false, lightsHeld = false;
  bool Armed = false;     // the car's guns are active: the attack key is their trigger
  bool Training = false;  // a tour's training car: takes no damage, runs no red light
};

// A car with every field but these zero; the caller sets Driver or Parked and the flags.
Car NewCar(std::uint32_t id, std::int64_t model, const sim::CarState& state);

// A player's body on foot.
struct Person {
  std::uint32_t ID = 0;
  std::int64_t Look = 0;
  sim::PersonState State;
  sim::Vitals Vitals;
  double punchWait = 0;  // seconds until the next punch
  bool holding = false;  // hold key pressed while not on a tour
  sim::Arms Arms;
  bool Tour = false;  // on the first-visit tour: protected and unable to attack
  inputQueue Inputs;
};

// Output and command-fed records.
struct useRequest {
  std::uint32_t ID = 0;
};
struct blast {
  std::uint32_t CarID = 0;
  std::int64_t Model = 0;
  sim::CarState State;
};
struct death {
  std::uint32_t ID = 0;
  double X = 0, Y = 0;
  std::int64_t Wallet = 0;  // the cash a walker carried, taken out of it; 0 for a player
  bool Player = false;
  std::vector<sim::Slot> Arms;  // the weapons it held, in slot order
};
struct theft {
  std::uint32_t Thief = 0;
  std::uint32_t Car = 0;
};
struct arrest {
  std::uint32_t Officer = 0;
  std::uint32_t Target = 0;
};
struct armsDrop {
  double X = 0, Y = 0;
  sim::Slot Slot;
};
struct stowed {
  std::uint32_t ID = 0;
  double X = 0, Y = 0;
  sim::Slot Slot;
};
struct volley {
  std::uint32_t Car = 0;
  std::int64_t Weapon = 0;
  double Aim = 0;      // radians
  bool Front = false;  // fire along the heading from the car's front, else along Aim from its centre
};
struct launch {
  std::uint32_t By = 0;
  std::int64_t Weapon = 0;
  double X = 0, Y = 0, H = 0, Level = 0;
};
struct bang {
  std::uint32_t By = 0;
  std::int64_t Weapon = 0;
  double X = 0, Y = 0, Level = 0;
};
struct fireSpot {
  std::uint32_t By = 0;
  double X = 0, Y = 0, R = 0, Level = 0;
  bool CarDamage = false;
};
struct douse {
  double X = 0, Y = 0, R = 0;
};
struct tracer {
  double X = 0, Y = 0, A = 0, Len = 0;
  std::int64_t Weapon = 0;
  double Level = 0;
};

// One offence: who did it (a person, a walker, or the car it was done with), what and where.
struct crime {
  std::uint32_t By = 0;
  std::string Kind;
  double X = 0, Y = 0;
  std::uint32_t Victim = 0;  // 0 when none
};

// One order for a zone. A command normally has one part set: an id part when non-zero, a
// record part when present. When several are set, only the first in the order of apply's
// table acts (add, addPerson, remove, inputs, addWalker, dropWalker, pursue, chaseWith, arm,
// stow, repair, freeze, hail, scare, wallet, stopDriver, emptyWallet, take, park, volley,
// bang, fire, douse, untour, pickup, armed, yield).
struct command {
  std::unique_ptr<Car> add;
  std::unique_ptr<Person> addPerson;
  std::uint32_t remove = 0;
  std::uint32_t target = 0;
  std::optional<wire::InputMsg> inputs;
  std::unique_ptr<traffic::Walker> addWalker;
  std::uint32_t dropWalker = 0, emptyWallet = 0, wallet = 0;
  std::int64_t amount = 0;
  std::uint32_t stopDriver = 0, pursue = 0;
  double tx = 0, ty = 0;
  bool on = false;
  std::uint32_t chaseWith = 0, suspect = 0, freeze = 0;
  double freezeFor = 0;
  std::uint32_t scare = 0, foe = 0, take = 0, lastInput = 0, park = 0, yield = 0;
  double yieldFor = 0;
  std::uint32_t arm = 0;
  sim::Slot slot;
  double fx = 0, fy = 0;
  std::int64_t weapon = 0;
  std::uint32_t hail = 0;
  double hailFor = 0;
  std::optional<city::volley> volley;
  std::optional<city::bang> bang;
  std::optional<fireSpot> fire;
  std::optional<city::douse> douse;
  std::uint32_t pickup = 0, armed = 0, stow = 0, repair = 0, untour = 0;
};

// What the world view and the snapshots see of a car.
struct carView {
  std::uint32_t ID = 0;
  std::int64_t Model = 0;
  sim::CarState State;
  std::uint32_t LastInput = 0;
  bool GaveUp = false;  // its NPC driver has given up
  std::array<double, 4> Sides{};
  bool Burning = false;  // not a wreck and durability at or below 0
  bool Wreck = false;
  bool Police = false;
  bool Siren = false;  // a police or service car whose NPC driver pursues
  bool Horn = false, Flash = false, LightsOff = false;
};

// What the world view and the snapshots see of a person on foot.
struct personView {
  std::uint32_t ID = 0;
  std::int64_t Look = 0;
  sim::PersonState State;
  std::uint32_t LastInput = 0;
  sim::Vitals Vitals;
  bool Holding = false;
  sim::Arms Arms;
};

carView viewOf(const Car& c);
personView footView(const Person& p);

// The world view's entry for a record: its view, or for a walker the walker itself (copied).
inline carView shown(const Car& c) { return viewOf(c); }
inline personView shown(const Person& p) { return footView(p); }
inline const traffic::Walker& shown(const traffic::Walker& w) { return w; }

// The x that decides which strip holds a record.
inline double xOf(const Car& c) { return c.State.X; }
inline double xOf(const Person& p) { return p.State.X; }
inline double xOf(const traffic::Walker& w) { return w.X; }

// The read-only context of one tick, shared by every zone. The pointed-to rule sets are not
// written while zone tasks run. weapons and graph are null when their files are absent.
struct stepEnv {
  const sim::Vehicles* vehicles = nullptr;
  const sim::PersonParams* person = nullptr;
  const sim::Combat* combat = nullptr;
  const PoliceRules* police = nullptr;
  const sim::Weapons* weapons = nullptr;
  const mapdata::Map* world = nullptr;
  const traffic::Graph* graph = nullptr;
  const traffic::Settings* driver = nullptr;
  double now = 0;       // seconds: tick number / tick rate
  double tickRate = 0;  // ticks per second
  std::int64_t maxInputs = 0;
};

// A grid of 4-block cells over the items of one step, rebuilt every tick in place. Cells are
// visited by rows in y, within a row by x, each cell's items in insertion order. A point that
// is not a number (or is beyond any map) never becomes a key: it is not entered, and a
// search around it finds nothing.
template <class T>
class cellGrid {
 public:
  static constexpr double CellBlocks = 4;

  void clear() {
    entries_.clear();
    sorted_ = false;
  }
  void add(double x, double y, const T& item);
  // Calls fn(item) for the items of the (2r+1)² cells around the point's cell.
  template <class Fn>
  void around(double x, double y, int r, Fn&& fn);

  // The cell of a coordinate, or nothing for NaN, infinity or a coordinate beyond MaxCell.
  static std::optional<std::int64_t> cellOf(double v);
  // Cells are looked up within this range of indexes; far beyond any map of the loader.
  static constexpr std::int64_t MaxCell = std::int64_t{1} << 30;

 private:
  struct entry {
    std::uint64_t key;
    std::uint32_t seq;
    T item;
  };
  static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
    return (static_cast<std::uint64_t>(cy + 2 * MaxCell) << 32) | static_cast<std::uint64_t>(cx + 2 * MaxCell);
  }
  void sort();

  std::vector<entry> entries_;
  bool sorted_ = false;
};

class Zone {
 public:
  // The zone at position `index` of the server's list, owning x0 <= x < x1 (NewZones makes
  // the strips); its generator is seeded (index + 1, 23).
  Zone(int index, double x0, double x1);

  int Index = 0;
  double X0 = 0, X1 = 0;
  std::map<std::uint32_t, Car> cars;
  std::map<std::uint32_t, Person> persons;
  std::map<std::uint32_t, traffic::Walker> walkers;
  std::vector<command> inbox;

  // Outputs, refilled by every step.
  std::vector<carView> view;
  std::vector<personView> foot;
  std::vector<traffic::Walker> people;
  std::vector<useRequest> uses;
  std::vector<blast> blasts;
  std::vector<std::uint32_t> gone;
  std::vector<death> died;
  std::vector<std::uint32_t> cancels;
  std::vector<theft> thefts;
  std::vector<crime> crimes;
  std::vector<arrest> arrests;
  std::vector<Car> leaving;
  std::vector<Person> leavingPersons;
  std::vector<traffic::Walker> leavingPeople;
  std::vector<armsDrop> drops;
  std::vector<city::stowed> stowed;
  std::vector<city::volley> volleys;
  std::vector<launch> launches;
  std::vector<city::bang> bangs;
  std::vector<fireSpot> fireSpots;
  std::vector<city::douse> douses;
  std::vector<tracer> tracers;
  base::Pcg rng;

  // The hand-over's bookkeeping for one kind of entity (walkers, cars, persons), kept by
  // the tick thread between the zone tasks (zone_phase.cpp): the zone each leaving record
  // goes to, and where this zone's hand-overs and own views stand in the world view.
  struct handOver {
    std::vector<int> to;
    std::size_t handedAt = 0, ownAt = 0;
  };
  std::array<handOver, 3> handOvers;

  bool Owns(double x) const { return X0 <= x && x < X1; }

  // One tick of the zone: applies the inbox, moves, resolves contacts and damage, reports.
  void step(const stepEnv& env);
  // Applies one command; only the step calls it.
  void apply(const stepEnv& env, command& c);

  // Contact and damage rules, for the step and for the fighting code that shares them. Like
  // the hooks below they read the step's sorted lists, so they are called only inside step.
  void punch(const stepEnv& env, std::uint32_t self, double px, double py, double heading, double level);
  void provoke(const stepEnv& env, traffic::Walker& w, std::uint32_t foe);
  void explode(const stepEnv& env, Car& car);

  // Hooks of the weapon, fire and crime features, called by the step at their places in its
  // order. They arrive with those features and do nothing until then. They see the step's
  // lists in ascending identifier order; whatever a hook picks from a list (a mugger's car,
  // a shot's first victim) is the first in that order, never in the maps' hash or tree order.
  void fire(const stepEnv& env, Person& shooter);
  void carVolley(const stepEnv& env, const city::volley& v);
  void hurtBy(const stepEnv& env, const city::bang& b);
  void burnWith(const stepEnv& env, const fireSpot& f, double dt);
  void doused(const stepEnv& env, const city::douse& d);
  void burn(const stepEnv& env, sim::Vitals& v, double& down, double dt);
  void arrestOnFoot(const stepEnv& env, traffic::Walker& officer, double dt);
  void mug(const stepEnv& env, traffic::Walker& thief, double dt);
  void fight(const stepEnv& env, traffic::Walker& fighter, double dt);
  void giveArms(const stepEnv& env, const command& c);
  void stowArms(const stepEnv& env, const command& c);

 private:
  const sim::CarParams& model(const stepEnv& env, const Car& c) const;
  void clearOutputs();
  void buildLists();
  void buildCrowd(const stepEnv& env);
  void moveCars(const stepEnv& env);
  bool stepOnce(const stepEnv& env, Car& car, std::uint32_t self, const sim::CarParams& p);
  void movePersons(const stepEnv& env);
  void movePerson(const stepEnv& env, Person& p);
  void weaponsPhase(const stepEnv& env, double dt);
  void moveWalkers(const stepEnv& env, double dt);
  void carContacts(const stepEnv& env, double dt);
  void crush(const stepEnv& env, Car& by, Car& car, double nx, double ny, double dt);
  void hitPerson(const stepEnv& env, std::uint32_t id, bool officer, double& x, double& y, double& down,
                 sim::Vitals& vitals, double level, bool solid);
  bool carComing(double x, double y, double level);
  void bodyHits(const stepEnv& env, double dt);
  void burnCars(const stepEnv& env, double dt);
  void reportDeaths(const stepEnv& env, double dt);
  bool age(const stepEnv& env, sim::Vitals& v, std::uint32_t id, double dt);
  void writeOutputs();
  void ramPolice(Car& a, Car& b, double lost, double va, double vb);

  // Per-step lists in ascending identifier order and the grids; storage kept warm.
  std::vector<Car*> carList_;
  std::vector<Person*> personList_;
  std::vector<traffic::Walker*> walkerList_;
  cellGrid<traffic::Other> crowd_[2];  // ground, upper level
  // How a car looks to the drivers around it, by its place in carList_: kept up to date as
  // the cars move, so each car is measured once per move rather than once per onlooker.
  struct carSeen {
    traffic::Other other;
    double level = 0;
  };
  std::vector<carSeen> carSeen_;
  cellGrid<std::uint32_t> gridA_;  // places in carList_, at the start of the moves
  cellGrid<Car*> gridB_;
  std::vector<traffic::Other> obstacles_;
};

// True when the move from (x0, y0) to (x1, y1) crossed the stop line of a lit arm near the
// end point while its light was red.
bool ranRed(const traffic::Graph& g, double now, double x0, double y0, double x1, double y1);

template <class T>
std::optional<std::int64_t> cellGrid<T>::cellOf(double v) {
  const double c = std::floor(v / CellBlocks);
  if (!(c >= -static_cast<double>(MaxCell) && c <= static_cast<double>(MaxCell))) return std::nullopt;
  return static_cast<std::int64_t>(c);
}

template <class T>
void cellGrid<T>::add(double x, double y, const T& item) {
  auto cx = cellOf(x), cy = cellOf(y);
  if (!cx || !cy) return;
  entries_.push_back(entry{key(*cx, *cy), static_cast<std::uint32_t>(entries_.size()), item});
  sorted_ = false;
}

template <class T>
void cellGrid<T>::sort() {
  std::sort(entries_.begin(), entries_.end(),
            [](const entry& a, const entry& b) { return a.key != b.key ? a.key < b.key : a.seq < b.seq; });
  sorted_ = true;
}

template <class T>
template <class Fn>
void cellGrid<T>::around(double x, double y, int r, Fn&& fn) {
  auto cx = cellOf(x), cy = cellOf(y);
  if (!cx || !cy) return;
  if (!sorted_) sort();
  auto below = [](const entry& e, std::uint64_t k) { return e.key < k; };
  // The rows' ranges come in ascending key order, a row or so of the zone apart: the first is
  // searched for in the whole grid, each next one by doubling steps from where the last ended.
  auto it = entries_.begin();
  const auto end = entries_.end();
  for (std::int64_t dy = -r; dy <= r; ++dy) {
    const std::uint64_t lo = key(*cx - r, *cy + dy), hi = key(*cx + r, *cy + dy);
    if (dy == -r) {
      it = std::lower_bound(it, end, lo, below);
    } else {
      std::ptrdiff_t step = 1;
      auto from = it;
      while (end - from > step && below(from[step], lo)) from += step, step *= 2;
      it = std::lower_bound(from, from + std::min(step, end - from), lo, below);
    }
    for (; it != end && it->key <= hi; ++it) fn(it->item);
  }
}

}  // namespace city

// One tick of one zone, in its fixed order.
#include <cmath>

#include "city/zone.h"
#include "sim/contact.h"

namespace city {

namespace {

constexpr int driveCellReach = 3;   // a driver sees the cars and bodies of the 7×7 cells around it
constexpr double inputScale = 127;  // an input's throttle and steer are -127..127

int levelIndex(double level) { return level > 0.5 ? 1 : 0; }

double speedOf(double vx, double vy) { return std::hypot(vx, vy); }

const traffic::Settings noDriving{};

}  // namespace

const sim::CarParams& Zone::model(const stepEnv& env, const Car& c) const {
  // apply admits only cars whose model is loaded.
  return env.vehicles->Models[static_cast<std::size_t>(c.Model)];
}

void Zone::step(const stepEnv& env) {
  clearOutputs();
  for (command& c : inbox) apply(env, c);
  inbox.clear();
  const double dt = env.tickRate > 0 ? 1 / env.tickRate : 0;
  leaving.clear();
  leavingPersons.clear();
  leavingPeople.clear();

  buildLists();
  buildCrowd(env);
  gridA_.clear();
  for (std::size_t i = 0; i < carList_.size(); ++i)
    gridA_.add(carList_[i]->State.X, carList_[i]->State.Y, static_cast<std::uint32_t>(i));
  moveCars(env);
  movePersons(env);
  for (const city::volley& v : volleys) carVolley(env, v);
  volleys.clear();
  for (const city::bang& b : bangs) hurtBy(env, b);
  bangs.clear();
  weaponsPhase(env, dt);
  fireSpots.clear();
  douses.clear();
  moveWalkers(env, dt);
  gridB_.clear();
  for (Car* c : carList_) gridB_.add(c->State.X, c->State.Y, c);
  carContacts(env, dt);
  bodyHits(env, dt);
  for (Person* p : personList_)
    if (p->Tour) p->Vitals.Protect = std::max(p->Vitals.Protect, 1.0);
  for (Car* c : carList_) {
    if (!c->Training || c->Wreck) continue;
    c->State.Durability = model(env, *c).Durability;
    c->Sides = {};
    c->Burn = 0;
  }
  burnCars(env, dt);
  reportDeaths(env, dt);
  writeOutputs();
}

void Zone::clearOutputs() {
  // view, foot and people are rewritten in place at the end of the step; nothing reads them
  // before that.
  uses.clear();
  blasts.clear();
  gone.clear();
  died.clear();
  crimes.clear();
  arrests.clear();
  cancels.clear();
  thefts.clear();
  drops.clear();
  tracers.clear();
  stowed.clear();
  launches.clear();
}

void Zone::buildLists() {
  // The maps iterate in ascending identifier order, which is the order every loop needs.
  carList_.clear();
  personList_.clear();
  walkerList_.clear();
  for (auto& [id, c] : cars) carList_.push_back(&c);
  for (auto& [id, p] : persons) personList_.push_back(&p);
  for (auto& [id, w] : walkers) walkerList_.push_back(&w);
}

void Zone::buildCrowd(const stepEnv& env) {
  crowd_[0].clear();
  crowd_[1].clear();
  const double length = 2 * env.person->Radius;
  for (Person* p : personList_) {
    const sim::PersonState& s = p->State;
    crowd_[levelIndex(s.Level)].add(s.X, s.Y, traffic::Other{s.X, s.Y, s.H, length, speedOf(s.VX, s.VY)});
  }
  for (traffic::Walker* w : walkerList_)
    crowd_[levelIndex(w->Level)].add(w->X, w->Y, traffic::Other{w->X, w->Y, w->H, length, speedOf(w->VX, w->VY)});
}

void Zone::moveCars(const stepEnv& env) {
  auto seen = [&](const Car& c) {
    const sim::CarState& s = c.State;
    return carSeen{traffic::Other{s.X, s.Y, s.H, model(env, c).Length, speedOf(s.VX, s.VY)}, s.Level};
  };
  carSeen_.resize(carList_.size());
  for (std::size_t i = 0; i < carList_.size(); ++i) carSeen_[i] = seen(*carList_[i]);
  for (std::size_t i = 0; i < carList_.size(); ++i) {
    Car* c = carList_[i];
    sim::CarState& s = c->State;
    const double ox = s.X, oy = s.Y, ovx = s.VX, ovy = s.VY, od = s.Durability;
    if (stepOnce(env, *c, static_cast<std::uint32_t>(i), model(env, *c))) uses.push_back(useRequest{c->ID});
    // The drivers after this one see where it went.
    carSeen_[i] = seen(*c);
    if (!c->Driver && !c->Parked && !c->Training && env.graph != nullptr &&
        ranRed(*env.graph, env.now, ox, oy, s.X, s.Y))
      crimes.push_back(crime{c->ID, "red_light", s.X, s.Y, 0});
    // A training car's losses are undone at the end of the step and never shown as damage.
    const double lost = od - s.Durability;
    if (!c->Training && lost > 0) c->Sides[static_cast<std::size_t>(sim::SideOf(s.H, ovx, ovy))] += lost;
  }
}

bool Zone::stepOnce(const stepEnv& env, Car& car, std::uint32_t self, const sim::CarParams& p) {
  const mapdata::Map& m = *env.world;
  if (car.Driver && env.graph != nullptr) {
    // The cars of the cells around where this car stood when the moves began, in the grid's
    // order: those moved already as they are now, the others as they were.
    obstacles_.clear();
    gridA_.around(car.State.X, car.State.Y, driveCellReach, [&](std::uint32_t o) {
      if (o == self || carSeen_[o].level != car.State.Level) return;
      obstacles_.push_back(carSeen_[o].other);
    });
    crowd_[levelIndex(car.State.Level)].around(car.State.X, car.State.Y, driveCellReach,
                                               [&](const traffic::Other& o) { obstacles_.push_back(o); });
    const traffic::Settings& set = env.driver ? *env.driver : noDriving;
    sim::Step(p, car.State, car.Driver->Decide(*env.graph, set, p, car.State, obstacles_, env.now), m);
    return false;
  }
  // A parked car, and a driven one in a world without roads to follow, stands with the brake on.
  if (car.Driver || car.Parked) {
    sim::Step(p, car.State, sim::CarInput{0, 0, true}, m);
    return false;
  }
  for (std::int64_t i = 0; i < env.maxInputs; ++i) {
    std::optional<wire::Input> in = car.Inputs.next();
    if (!in) return false;
    sim::Step(p, car.State, sim::CarInput{in->Throttle / inputScale, in->Steer / inputScale, in->Brake}, m);
    car.Horn = in->Hold;
    car.Flash = in->Attack && !car.Armed;  // in an armed car the attack key fires its guns
    if (in->Lights && !car.lightsHeld) car.LightsOff = !car.LightsOff;
    car.lightsHeld = in->Lights;
    if (in->Use) return true;  // later inputs wait for the next tick
  }
  return false;
}

void Zone::movePersons(const stepEnv& env) {
  for (Person* p : personList_) movePerson(env, *p);
}

void Zone::movePerson(const stepEnv& env, Person& p) {
  const sim::PersonParams& pp = *env.person;
  const sim::Combat& cb = *env.combat;
  for (std::int64_t i = 0; i < env.maxInputs; ++i) {
    std::optional<wire::Input> in = p.Inputs.next();
    if (!in) return;
    sim::StepPerson(pp, p.State, in->Throttle / inputScale, in->Steer / inputScale, in->Brake, *env.world);
    p.holding = in->Hold && !p.Tour;
    // Cooldowns run on the body's physics step, one per input applied.
    p.punchWait = std::max(0.0, p.punchWait - pp.Dt);
    p.Arms.Wait = std::max(0.0, p.Arms.Wait - pp.Dt);
    if (in->Select > 0) p.Arms.Select(in->Select - 1);
    const bool ready = p.State.Down == 0 && p.State.Air == 0 && !p.Vitals.Dead;
    if (in->Attack && ready && !p.Tour) {
      if (p.Arms.Held() != 0) {
        fire(env, p);
      } else if (p.punchWait == 0) {
        p.punchWait = cb.PunchCooldown;
        p.Vitals.Swing = cb.SwingShow;
        punch(env, p.ID, p.State.X, p.State.Y, p.State.H, p.State.Level);
      }
    }
    if (in->Use) {
      uses.push_back(useRequest{p.ID});
      return;
    }
  }
}

void Zone::weaponsPhase(const stepEnv& env, double dt) {
  if (env.weapons == nullptr) return;
  for (const fireSpot& f : fireSpots) burnWith(env, f, dt);
  for (const city::douse& d : douses) doused(env, d);
  for (Person* p : personList_) burn(env, p->Vitals, p->State.Down, dt);
  for (traffic::Walker* w : walkerList_) {
    burn(env, w->Vitals, w->Down, dt);
    if (w->Vitals.Burn > 0 && !w->Officer && w->Down == 0) {
      w->Flee = std::max(w->Flee, w->Vitals.Burn);
      w->FleeSpeed = env.combat->FleeSpeed;
    }
  }
}

void Zone::moveWalkers(const stepEnv& env, double dt) {
  if (env.graph == nullptr) return;
  for (traffic::Walker* w : walkerList_) {
    w->Arms.Wait = std::max(0.0, w->Arms.Wait - dt);
    const bool up = !w->Vitals.Dead && w->Down == 0;
    if (w->Officer && w->Chase != 0 && up) {
      arrestOnFoot(env, *w, dt);
      continue;
    }
    if (w->Criminal && up && w->Fight == 0 && w->Flee <= 0) mug(env, *w, dt);
    if (w->Fight > 0 && up)
      fight(env, *w, dt);
    else
      w->Step(*env.graph, dt);
  }
}

void Zone::burnCars(const stepEnv& env, double dt) {
  for (Car* c : carList_) {
    if (c->Wreck || c->State.Durability > 0) continue;
    c->Burn += dt;
    if (c->Burn >= env.combat->BurnTime) explode(env, *c);
  }
}

void Zone::reportDeaths(const stepEnv& env, double dt) {
  for (Person* p : personList_) {
    if (p->Vitals.Dead && p->Vitals.DeadFor == 0)
      died.push_back(death{p->ID, p->State.X, p->State.Y, 0, true, p->Arms.Empty()});
    const std::uint32_t id = p->ID;
    if (age(env, p->Vitals, id, dt)) persons.erase(id);
  }
  for (traffic::Walker* w : walkerList_) {
    if (w->Vitals.Dead && w->Vitals.DeadFor == 0) {
      died.push_back(death{w->ID, w->X, w->Y, w->Wallet, false, w->Arms.Empty()});
      w->Wallet = 0;
    }
    const std::uint32_t id = w->ID;
    if (age(env, w->Vitals, id, dt)) walkers.erase(id);
  }
  // The lists now point at erased bodies; nothing reads them before the next buildLists.
  personList_.clear();
  walkerList_.clear();
}

bool Zone::age(const stepEnv& env, sim::Vitals& v, std::uint32_t id, double dt) {
  v.Protect = std::max(0.0, v.Protect - dt);
  v.Swing = std::max(0.0, v.Swing - dt);
  v.Hit = std::max(0.0, v.Hit - dt);
  if (!v.Dead) {
    v.Health = std::min(env.combat->Health, v.Health + env.combat->HealthRegen * dt);
    return false;
  }
  v.DeadFor += dt;
  if (v.DeadFor < env.combat->BodyTime) return false;
  gone.push_back(id);
  return true;
}

namespace {

// Cars and persons report a pending cancel press, inside or leaving.
void reportCancel(Car& c, std::vector<std::uint32_t>& out) {
  if (c.Inputs.cancel) c.Inputs.cancel = false, out.push_back(c.ID);
}
void reportCancel(Person& p, std::vector<std::uint32_t>& out) {
  if (p.Inputs.cancel) p.Inputs.cancel = false, out.push_back(p.ID);
}
void reportCancel(traffic::Walker&, std::vector<std::uint32_t>&) {}

// Shows what the zone owns and moves the rest out of the map into the leaving list. The
// shown list's entries from the last step are overwritten rather than made anew.
template <class T, class V>
void sortOut(const Zone& z, std::map<std::uint32_t, T>& m, std::vector<V>& shownList, std::vector<T>& leavingList,
             std::vector<std::uint32_t>& cancels) {
  std::size_t n = 0;
  for (auto it = m.begin(); it != m.end();) {
    reportCancel(it->second, cancels);
    if (z.Owns(xOf(it->second))) {
      if (n < shownList.size()) {
        shownList[n] = shown(it->second);
      } else {
        shownList.push_back(shown(it->second));
      }
      ++n;
      ++it;
      continue;
    }
    leavingList.push_back(std::move(it->second));
    it = m.erase(it);
  }
  shownList.resize(n);
}

}  // namespace

void Zone::writeOutputs() {
  sortOut(*this, cars, view, leaving, cancels);
  sortOut(*this, persons, foot, leavingPersons, cancels);
  sortOut(*this, walkers, people, leavingPeople, cancels);
  carList_.clear();
}

}  // namespace city

// The zone records, the input queue and the commands.
#include "city/zone.h"

#include <bit>
#include <limits>

namespace city {

// Zone i's generator: the same two words on every run, so one seed gives one outcome.
constexpr std::uint64_t zoneSeedLow = 23;

// Inputs come newest first: entry i carries the number Newest - i. With LastInput 10 and Newest
// 12, three entries are numbers 12, 11 and 10; their distances are 2, 1 and 0, so the first two
// are stored and 10, already applied, is skipped.
void inputQueue::queue(const wire::InputMsg& m) {
  for (std::size_t i = 0; i < m.Inputs.size(); ++i) {
    const std::uint32_t s = m.Newest - static_cast<std::uint32_t>(i);
    // Distances wrap with the sequence numbers, so the window slides past 2^32 unharmed.
    const std::uint32_t ahead = s - LastInput;
    // One unsigned test rejects both ends. A number older than LastInput wraps to a huge distance
    // (9 - 10 gives 2^32 - 1), so it fails the same comparison as one too far ahead.
    if (ahead == 0 || ahead > Window) continue;
    slots_[s % Window] = m.Inputs[i];
    // The one must be 64 bits wide because the slot number goes up to 63.
    present_ |= std::uint64_t{1} << (s % Window);
  }
}

// The presence bit alone can't tell two numbers that share a slot apart, so the distance is tested
// too. With LastInput 10, numbers 11 and 75 both map to slot 11, but 75 is 65 ahead and is
// refused.
bool inputQueue::waiting(std::uint32_t seq) const {
  const std::uint32_t ahead = seq - LastInput;
  return ahead != 0 && ahead <= Window && (present_ >> (seq % Window) & 1) != 0;
}

int inputQueue::pendingCount() const { return std::popcount(present_); }

// Hands out at most one input per call and strictly in sequence. When LastInput + 1 is missing,
// later inputs stay queued until a message brings the missing one.
std::optional<wire::Input> inputQueue::next() {
  const std::uint32_t s = LastInput + 1;
  if (!waiting(s)) return std::nullopt;
  present_ &= ~(std::uint64_t{1} << (s % Window));
  // Moving LastInput on makes queue drop further repeats of this input, which would otherwise be
  // applied twice.
  LastInput = s;
  const wire::Input in = slots_[s % Window];
  // The flag is sticky: a later input without Cancel doesn't lower it, so a press is kept even
  // when several inputs are taken before anyone looks.
  if (in.Cancel) cancel = true;
  return in;
}

Car NewCar(std::uint32_t id, std::int64_t model, const sim::CarState& state) {
  Car c;
  c.ID = id;
  c.Model = model;
  c.State = state;
  return c;
}

// Everything is copied out of the record, so the view stays readable after the zone has changed,
// moved or erased the car.
carView viewOf(const Car& c) {
  carView v;
  v.ID = c.ID;
  v.Model = c.Model;
  v.State = c.State;
  v.LastInput = c.Inputs.LastInput;
  v.GaveUp = c.Driver && c.Driver->DeadEnd;
  v.Sides = c.Sides;
  v.Burning = !c.Wreck && c.State.Durability <= 0;
  v.Wreck = c.Wreck;
  v.Police = c.Police;
  v.Siren = (c.Police || c.Service) && c.Driver && c.Driver->Pursue;
  v.Horn = c.Horn;
  v.Flash = c.Flash;
  v.LightsOff = c.LightsOff;
  return v;
}

personView footView(const Person& p) {
  personView v;
  v.ID = p.ID;
  v.Look = p.Look;
  v.State = p.State;
  v.LastInput = p.Inputs.LastInput;
  v.Vitals = p.Vitals;
  v.Holding = p.holding;
  v.Arms = p.Arms;
  return v;
}

Zone::Zone(int index, double x0, double x1)
    : Index(index), X0(x0), X1(x1), rng(static_cast<std::uint64_t>(index) + 1, zoneSeedLow) {}

namespace {

// Uses find rather than operator[], so an unknown id yields null and never creates an empty
// record. Map nodes don't move, so the pointer holds until that entry is erased.
template <class M>
auto* findIn(M& m, std::uint32_t id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Adds without the undefined overflow of signed integers: a sum beyond the range stops at its end.
std::int64_t addClamped(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum can only overflow when both terms have the same sign, so the sign of b tells which end
  // was passed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// One command part: whether it is set, and what it does. apply runs the first that is set.
struct part {
  bool (*set)(const command&);
  // The command is not const because the add parts move their record out of it.
  void (*act)(Zone&, const stepEnv&, command&);
};

// An id this zone doesn't hold makes the order a silent no-op; carDo works the same way.
void walkerDo(Zone& z, std::uint32_t id, auto&& fn) {
  if (auto* w = findIn(z.walkers, id)) fn(*w);
}
void carDo(Zone& z, std::uint32_t id, auto&& fn) {
  if (auto* c = findIn(z.cars, id)) fn(*c);
}

void chaseWith(const stepEnv& env, traffic::Walker& w, std::uint32_t suspect, std::int64_t weapon) {
  // Hold restarts only for a new suspect, so repeating the order for the same one keeps the value
  // reached so far.
  if (w.Chase != suspect) w.Hold = 0;
  w.Chase = suspect;
  if (weapon == 0) return w.Arms.Select(0);
  if (w.Arms.Held() == weapon || env.weapons == nullptr) return;
  const sim::Weapon* def = env.weapons->Get(weapon);
  // An unknown weapon leaves the arms as they were, but the new Chase set above stands.
  if (def == nullptr) return;
  // Give selects a slot it fills; one that already carried the weapon is topped up and the
  // selection stays. A displaced weapon is discarded.
  w.Arms.Give(*env.weapons, weapon, def->AmmoMax);
}

// Row order is precedence. Fields such as target, amount, on and foe have no row: they are
// arguments of another part and do nothing when set alone.
const part parts[] = {
    {[](const command& c) { return c.add != nullptr; },
     [](Zone& z, const stepEnv& env, command& c) {
       // A car of a model that is not loaded has no physics; it would read past the list.
       if (c.add->Model < 0 || static_cast<std::size_t>(c.add->Model) >= env.vehicles->Models.size()) return;
       const std::uint32_t id = c.add->ID;
       // A record already held under this id is replaced, not kept.
       z.cars.insert_or_assign(id, std::move(*c.add));
     }},
    {[](const command& c) { return c.addPerson != nullptr; },
     [](Zone& z, const stepEnv&, command& c) {
       const std::uint32_t id = c.addPerson->ID;
       z.persons.insert_or_assign(id, std::move(*c.addPerson));
     }},
    {[](const command& c) { return c.remove != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       // The id may name a car or a person, and erasing an absent key does nothing. Walkers are
       // removed through dropWalker instead.
       z.cars.erase(c.remove);
       z.persons.erase(c.remove);
     }},
    {[](const command& c) { return c.inputs.has_value(); },
     [](Zone& z, const stepEnv&, command& c) {
       // Cars are looked up first, so a person gets the message only when no car has the id.
       if (auto* car = findIn(z.cars, c.target)) return car->Inputs.queue(*c.inputs);
       if (auto* p = findIn(z.persons, c.target)) p->Inputs.queue(*c.inputs);
     }},
    {[](const command& c) { return c.addWalker != nullptr; },
     [](Zone& z, const stepEnv&, command& c) {
       const std::uint32_t id = c.addWalker->ID;
       z.walkers.insert_or_assign(id, std::move(*c.addWalker));
     }},
    {[](const command& c) { return c.dropWalker != 0; },
     [](Zone& z, const stepEnv&, command& c) { z.walkers.erase(c.dropWalker); }},
    {[](const command& c) { return c.pursue != 0; },
     [](Zone& z, const stepEnv& env, command& c) {
       carDo(z, c.pursue, [&](Car& car) {
         if (!car.Driver) return;
         car.Driver->Pursue = c.on;
         car.Driver->TX = c.tx;
         car.Driver->TY = c.ty;
         car.Driver->Direct = env.police ? env.police->DirectChase : 0;
       });
     }},
    {[](const command& c) { return c.chaseWith != 0; },
     [](Zone& z, const stepEnv& env, command& c) {
       walkerDo(z, c.chaseWith, [&](traffic::Walker& w) { chaseWith(env, w, c.suspect, c.weapon); });
     }},
    {[](const command& c) { return c.arm != 0; }, [](Zone& z, const stepEnv& env, command& c) { z.giveArms(env, c); }},
    {[](const command& c) { return c.stow != 0; }, [](Zone& z, const stepEnv& env, command& c) { z.stowArms(env, c); }},
    {[](const command& c) { return c.repair != 0; },
     [](Zone& z, const stepEnv& env, command& c) {
       carDo(z, c.repair, [&](Car& car) {
         // Written as a negated comparison so that NaN is refused along with 0 and below: a
         // burning car can't be repaired back to life.
         if (car.Wreck || !(car.State.Durability > 0)) return;
         const auto& models = env.vehicles->Models;
         if (car.Model >= 0 && static_cast<std::size_t>(car.Model) < models.size())
           car.State.Durability = models[static_cast<std::size_t>(car.Model)].Durability;
         car.Sides = {};
       });
     }},
    {[](const command& c) { return c.freeze != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       walkerDo(z, c.freeze, [&](traffic::Walker& w) {
         // Taking the longer wait keeps a short freeze from cutting a running one: a Wait of 5
         // with freezeFor 2 stays 5.
         w.Wait = std::max(w.Wait, c.freezeFor);
         w.Flee = 0;
       });
     }},
    {[](const command& c) { return c.hail != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       walkerDo(z, c.hail, [&](traffic::Walker& w) {
         if (!w.Vitals.Dead && w.Down == 0 && w.Flee <= 0) w.Hail = c.hailFor;
       });
     }},
    {[](const command& c) { return c.scare != 0; },
     [](Zone& z, const stepEnv& env, command& c) {
       walkerDo(z, c.scare, [&](traffic::Walker& w) {
         // Cleared here as well because provoke returns early for a dead or knocked-down walker,
         // before it touches Wait.
         w.Wait = 0;
         z.provoke(env, w, c.foe);
       });
     }},
    {[](const command& c) { return c.wallet != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       walkerDo(z, c.wallet, [&](traffic::Walker& w) { w.Wallet = addClamped(w.Wallet, c.amount); });
     }},
    {[](const command& c) { return c.stopDriver != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       carDo(z, c.stopDriver, [](Car& car) {
         // Both changes belong together: a car with neither a driver nor the parked flag counts as
         // a player's.
         car.Driver.reset();
         car.Parked = true;
       });
     }},
    {[](const command& c) { return c.emptyWallet != 0; },
     [](Zone& z, const stepEnv&, command& c) { walkerDo(z, c.emptyWallet, [](traffic::Walker& w) { w.Wallet = 0; }); }},
    {[](const command& c) { return c.take != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       carDo(z, c.take, [&](Car& car) {
         car.Driver.reset();
         car.Parked = false;
         car.Police = false;
         // Numbering continues from the new player's own sequence, so the next input accepted for
         // applying is lastInput + 1.
         car.Inputs.LastInput = c.lastInput;
         car.Inputs.cancel = false;
         // Waiting bits only make sense relative to the old LastInput. Left in place, the bit for
         // number 5 could pass for number 69, which shares its slot.
         car.Inputs.clearPending();
       });
     }},
    {[](const command& c) { return c.park != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       // Unlike take, this keeps LastInput, and unlike stopDriver it leaves Driver alone.
       carDo(z, c.park, [](Car& car) {
         car.Parked = true;
         car.Inputs.cancel = false;
         car.Inputs.clearPending();
       });
     }},
    {[](const command& c) { return c.volley.has_value(); },
     [](Zone& z, const stepEnv&, command& c) { z.volleys.push_back(*c.volley); }},
    {[](const command& c) { return c.bang.has_value(); },
     [](Zone& z, const stepEnv&, command& c) { z.bangs.push_back(*c.bang); }},
    {[](const command& c) { return c.fire.has_value(); },
     [](Zone& z, const stepEnv&, command& c) { z.fireSpots.push_back(*c.fire); }},
    {[](const command& c) { return c.douse.has_value(); },
     [](Zone& z, const stepEnv&, command& c) { z.douses.push_back(*c.douse); }},
    {[](const command& c) { return c.untour != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       if (auto* p = findIn(z.persons, c.untour)) return void(p->Tour = false);
       carDo(z, c.untour, [](Car& car) { car.Training = false; });
     }},
    {[](const command& c) { return c.pickup != 0; },
     [](Zone& z, const stepEnv& env, command& c) {
       if (auto* p = findIn(z.persons, c.pickup)) {
         // Moves the body's time since death straight to BodyTime rather than erasing the record
         // here; the living are left untouched.
         if (p->Vitals.Dead) p->Vitals.DeadFor = env.combat->BodyTime;
         return;
       }
       walkerDo(z, c.pickup, [&](traffic::Walker& w) {
         if (w.Vitals.Dead) w.Vitals.DeadFor = env.combat->BodyTime;
       });
     }},
    {[](const command& c) { return c.armed != 0; },
     [](Zone& z, const stepEnv&, command& c) { carDo(z, c.armed, [&](Car& car) { car.Armed = c.on; }); }},
    {[](const command& c) { return c.yield != 0; },
     [](Zone& z, const stepEnv&, command& c) {
       carDo(z, c.yield, [&](Car& car) {
         if (car.Driver) car.Driver->Yield = c.yieldFor;
       });
     }},
};

}  // namespace

// Stops at the first part that is set; a command with none set changes nothing.
void Zone::apply(const stepEnv& env, command& c) {
  for (const part& p : parts) {
    if (p.set(c)) return p.act(*this, env, c);
  }
}

// Shared by the scare command and by punch. The walker either fights back or runs, and a repeated
// provocation restarts the chosen time instead of adding to it.
void Zone::provoke(const stepEnv& env, traffic::Walker& w, std::uint32_t foe) {
  if (w.Vitals.Dead || w.Down > 0) return;
  w.Wait = 0;
  if (w.Fighter || w.Arms.Armed()) {
    w.Fight = env.combat->FightTime;
    w.Foe = foe;
    // Ends any flight under way, so a walker that turns to fight isn't still fleeing.
    w.Flee = 0;
    return;
  }
  w.Flee = env.combat->FleeTime;
  w.FleeSpeed = env.combat->FleeSpeed;
}

}  // namespace city

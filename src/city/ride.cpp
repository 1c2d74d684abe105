// Hitch rides and NPC riders: the ask, the driver's key, the ride without a body and the way
// out, and the NPC riders who get in and out of standing NPC cars.
#include "city/ride.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "city/server.h"
#include "sim/contact.h"

namespace city {

namespace {

double speedOf(const sim::CarState& s) { return std::hypot(s.VX, s.VY); }

// Two levels count as one when they lie on the same side of the middle between ground and deck.
bool sameLevel(double a, double b) { return (a > 0.5) == (b > 0.5); }

// The tick has reached t, in tick arithmetic that wraps.
bool reached(std::uint32_t tick, std::uint32_t t) { return static_cast<std::int32_t>(tick - t) >= 0; }

// A reference was given and not reset since, whether or not its session still lives.
bool held(const std::weak_ptr<session>& p) {
  // lock() would return null both for a reference never set and for one whose session is gone.
  // Ordering by owner tells them apart, because only an empty reference is equivalent to another
  // empty one. rideStep needs this to withdraw the prompt of an asker who has vanished.
  const std::weak_ptr<session> none;
  return p.owner_before(none) || none.owner_before(p);
}

}  // namespace

// Null stands for a reference never set, a destroyed session and one that is no longer connected,
// so callers need a single test.
std::shared_ptr<session> Server::liveSession(const std::weak_ptr<session>& p) const {
  std::shared_ptr<session> s = p.lock();
  return s && connected(s) ? s : nullptr;
}

// The table entry alone is not enough: the session must still name this car as its avatar and not
// be on foot. A car without a player at the wheel gives null.
std::shared_ptr<session> Server::driverOf(std::uint32_t car) const {
  auto d = avatars.find(car);
  if (d == avatars.end() || d->second->avatar != car || d->second->onFoot) return nullptr;
  return d->second;
}

// The result points into the view's persons on foot, so it must not be kept beyond w. Passengers
// and drivers give null, as does a body this view does not hold.
const personView* Server::bodyIn(const session& ss, const city::world& w) const {
  if (!ss.onFoot || ss.avatar == 0) return nullptr;
  const found f = w.find(ss.avatar);
  if (!f.ok || f.kind != viewKind::foot) return nullptr;
  return &w.foot[f.pos];
}

void Server::sendRide(const std::shared_ptr<session>& d, bool asked) {
  kiv::city::CityReliable m;
  m.mutable_ride()->set_asked(asked);
  sendReliable(clock->now(), d, m);
}

// One key with three meanings. The passenger case must come first, since a passenger is not on
// foot either and would otherwise be treated like a driver accepting an ask.
void Server::pressRide(const std::shared_ptr<session>& ss) {
  if (!last) return;
  const city::world& w = *last;
  if (ss->hitch.ride != 0) {
    const carView* car = carIn(w, ss->hitch.ride);
    // A press while the car is too fast, or is not in the latest view, is dropped without a
    // message; the passenger has to press again.
    if (car != nullptr && speedOf(car->State) < person.ExitMaxSpeed) leaveRide(ss, car->Model, car->State, false);
    return;
  }
  if (ss->avatar == 0) return;
  if (ss->onFoot) {
    askRide(ss, w);
    return;
  }
  // The let-in itself waits for the ride step, which sees this tick's bodies.
  const std::shared_ptr<session> a = liveSession(ss->hitch.askedBy);
  // The asker may have let this ask lapse and asked another car since, so the ask must still name
  // this very car and still be running.
  if (a == nullptr || a->hitch.askCar != ss->avatar || reached(tick, a->hitch.askUntil)) return;
  std::vector<std::weak_ptr<session>>& list = rides.letIns;
  const bool listed = std::any_of(list.begin(), list.end(), [&](const std::weak_ptr<session>& d) {
    return !d.owner_before(ss) && !ss.owner_before(d);
  });
  // A second press before the next ride step adds nothing, because the driver is already listed.
  if (!listed) list.push_back(ss);
}

void Server::askRide(const std::shared_ptr<session>& ss, const city::world& w) {
  hitchSeat& h = ss->hitch;
  // askNext is tested for 0 before reached: once the tick passes 2^31, reached(tick, 0) is false
  // and would block a player who has no pause at all.
  if (h.askCar != 0 || (h.askNext != 0 && !reached(tick, h.askNext))) return;
  const personView* me = bodyIn(*ss, w);
  if (me == nullptr || me->Vitals.Dead || me->State.Down > 0) return;
  const carView* car = carInReach(*me, w);
  if (car == nullptr) return;
  const PassengersConfig& p = cfg.Passengers;
  h.askCar = car->ID;
  // The ask lasts a random time in the configured range: with 4 and 8 seconds and a draw of 0.25
  // it is 5 seconds. The pause is counted from the end of that time, and being let in earlier does
  // not shorten it.
  h.askUntil = tick + cfg.secondsToTicks(p.AskMin + (p.AskMax - p.AskMin) * rng.uniform());
  h.askNext = h.askUntil + cfg.secondsToTicks(p.AskEvery);
  tell(ss, "You ask the driver to let you in");
  const std::shared_ptr<session> d = driverOf(car->ID);
  // The ask is already recorded here, so a car without a player driver simply lets it run out, and
  // rideStep then reports the refusal.
  if (d == nullptr) return;
  const std::shared_ptr<session> pending = liveSession(d->hitch.askedBy);
  // A driver has one pending asker at a time. A later one does not displace the first, but their
  // own ask still runs until its time is up.
  if (pending != nullptr && pending->hitch.askCar == car->ID) return;
  d->hitch.askedBy = ss;
  tell(d, "Someone asks to get in: G — let them in");
  sendRide(d, true);
}

// Picks the car whose edge, not centre, is nearest; of equals the first in the view's order stays.
// The comparisons are written negated so that a position or speed that is not a number rules the
// car out.
const carView* Server::carInReach(const personView& me, const city::world& w) const {
  const carView* best = nullptr;
  double bestEdge = std::numeric_limits<double>::infinity();
  const double x = me.State.X, y = me.State.Y;
  for (const carView& c : w.cars) {
    if (c.Model < 0 || static_cast<std::size_t>(c.Model) >= vehicles.Models.size()) continue;
    if (!(std::hypot(c.State.X - x, c.State.Y - y) <= rideReachBlocks)) continue;
    if (!(c.State.Durability > 0) || !(speedOf(c.State) < person.ExitMaxSpeed)) continue;
    const auto pen =
        sim::PersonCarOverlap(vehicles.Models[static_cast<std::size_t>(c.Model)], c.State, person.UseReach, x, y);
    if (!pen) continue;
    // The deeper the reach circle overlaps the car, the nearer its edge: a reach of 1.5 and a
    // depth of 1.2 leave 0.3 blocks.
    const double edge = person.UseReach - pen->Depth;
    if (edge < bestEdge) best = &c, bestEdge = edge;
  }
  return best;
}

// Counts player passengers, not NPC riders. The id must not be 0, which would match every session
// that rides nowhere.
std::int64_t Server::passengersIn(std::uint32_t car) const {
  std::int64_t n = 0;
  for (const auto& s : sessions) n += s->hitch.ride == car ? 1 : 0;
  return n;
}

// Checks everything again on the current view, as either side may have moved, died or become
// wanted since the key press. A refusal here leaves the ask pending, so the driver can accept
// again while it lasts.
void Server::letIn(const std::shared_ptr<session>& a, const std::shared_ptr<session>& d, const city::world& w) {
  if (d->onFoot || d->avatar == 0) return;
  const carView* car = carIn(w, d->avatar);
  const personView* me = bodyIn(*a, w);
  if (car == nullptr || me == nullptr || me->Vitals.Dead || me->State.Down > 0 || a->wanted.level > 0) return;
  // The driver's car must still be the one the asker would pick now. The test compares addresses,
  // so both pointers have to come from the same view.
  if (carInReach(*me, w) != car || seatsLeft(*car) <= 0) return;
  liftBody(a, *me);
  a->onFoot = false;
  hitchSeat& h = a->hitch;
  h.ride = car->ID;
  h.rideWith = d;
  // Model and state are stored at once, so that there is a place to get out even if the car is
  // missing from the next view.
  h.rideModel = car->Model;
  h.rideState = car->State;
  h.askCar = 0;
  d->hitch.askedBy.reset();
  sendRide(d, false);
  tell(a, "You're a passenger: G — get out");
  tell(d, "The passenger got in");
}

// Tries beside the car first, then beside the same car moved to the nearest walkway. On false the
// seat is unchanged and the player still rides, which lets rideStep try again on the next tick.
bool Server::leaveRide(const std::shared_ptr<session>& ss, std::int64_t model, const sim::CarState& c, bool dead) {
  if (!putOnFoot(ss, model, c, ss->rideSeq, dead).ok) {
    if (graph.Edges.empty() || !std::isfinite(c.X) || !std::isfinite(c.Y)) return false;
    const traffic::WalkSpot near = graph.NearestWalk(c.X, c.Y);
    if (!near.OK || near.Edge < 0 || static_cast<std::size_t>(near.Edge) >= graph.Edges.size()) return false;
    const traffic::PointDir at = graph.Edges[static_cast<std::size_t>(near.Edge)].WalkAt(near.S);
    // Only the position changes; heading, speed and level remain those of the car.
    sim::CarState moved = c;
    moved.X = at.X;
    moved.Y = at.Y;
    if (!putOnFoot(ss, model, moved, ss->rideSeq, dead).ok) return false;
  }
  ss->hitch.ride = 0;
  ss->hitch.rideWith.reset();
  return true;
}

void Server::letInsAccepted(const city::world& w) {
  // Taking the whole list empties it, so each accept is tried once and a failed one needs a new
  // key press.
  std::vector<std::weak_ptr<session>> list = std::exchange(rides.letIns, {});
  for (const std::weak_ptr<session>& ref : list) {
    const std::shared_ptr<session> d = liveSession(ref);
    if (d == nullptr || d->onFoot || d->avatar == 0) continue;
    const std::shared_ptr<session> a = liveSession(d->hitch.askedBy);
    if (a == nullptr || a->hitch.askCar != d->avatar || reached(tick, a->hitch.askUntil)) continue;
    letIn(a, d, w);
  }
}

void Server::rideStep(const std::shared_ptr<session>& ss, const city::world& w) {
  hitchSeat& h = ss->hitch;
  if (h.askCar != 0 && reached(tick, h.askUntil)) {
    h.askCar = 0;
    tell(ss, "The driver didn't let you in");
  }
  // A pause over is forgotten, so that it never comes round again as the tick wraps.
  if (h.askCar == 0 && h.askNext != 0 && reached(tick, h.askNext)) h.askNext = 0;
  if (held(h.askedBy)) {
    const std::shared_ptr<session> a = liveSession(h.askedBy);
    // A vanished asker, an ask that ended or went to another car, and a driver who left this car
    // all end the prompt. The reset makes held false, so the withdrawal is sent once.
    if (a == nullptr || a->hitch.askCar != ss->avatar || ss->onFoot) {
      h.askedBy.reset();
      sendRide(ss, false);
    }
  }
  if (h.ride == 0) return;
  const carView* car = carIn(w, h.ride);
  if (car != nullptr) {
    // Refreshed while the car is seen, so the last known place remains when it disappears.
    h.rideModel = car->Model;
    h.rideState = car->State;
  }
  // Tested before the driver checks, because a wreck must put the passenger out dead even if the
  // driver is gone as well.
  if (car != nullptr && car->Wreck) {
    leaveRide(ss, h.rideModel, h.rideState, true);
    return;
  }
  const std::shared_ptr<session> with = liveSession(h.rideWith);
  // Another player at the wheel of the same car also counts as the driver having left.
  if (car == nullptr || with == nullptr || driverOf(h.ride) != with) {
    // Copies: a successful leave clears the seat they live in.
    const std::int64_t model = h.rideModel;
    const sim::CarState state = h.rideState;
    if (leaveRide(ss, model, state, false)) tell(ss, "The driver got out — so did you");
  }
}

// Accepted asks come first, so a new passenger already goes through this tick's rideStep as a
// rider. The NPC riders follow once the players are done.
void Server::rideTick(const city::world& w) {
  letInsAccepted(w);
  std::vector<std::shared_ptr<session>>& order = rides.order;
  inJoinOrder(order, [](const session& s) {
    const hitchSeat& h = s.hitch;
    return h.askCar != 0 || h.askNext != 0 || h.ride != 0 || held(h.askedBy);
  });
  for (const auto& ss : order)
    if (connected(ss)) rideStep(ss, w);
  // Emptied at the end of the step so that the scratch list does not keep departed sessions alive;
  // its storage stays.
  order.clear();
  std::erase_if(npcs.npcRiders, [&](const auto& e) { return !npcs.npc.contains(e.first); });
  // The NPC pass runs on every n-th tick and is told the seconds it covers: 10 ticks at 20 per
  // second make 0.5.
  const std::int64_t every = cfg.Traffic.EveryTicks;
  if (every > 0 && tick % static_cast<std::uint32_t>(every) == 0)
    npcRidersStop(w, static_cast<double>(every) / static_cast<double>(cfg.TickRate));
}

// Returns the index in w.people of the first fitting pedestrian in the view's order, not the
// nearest, or -1. Keeping the lowest index makes the result independent of the order in which the
// grid visits its cells.
std::int64_t Server::boarder(const carView& car, const sim::CarParams& p, const city::world& w, bool& filed) {
  if (!filed) {
    rides.people.clear();
    for (const traffic::Walker& k : w.people) rides.people.push_back({k.X, k.Y});
    rides.grid.build(rides.people, rideCellBlocks);
    filed = true;
  }
  const double x = car.State.X, y = car.State.Y;
  std::int64_t first = -1;
  rides.grid.each(x, y, rideReachBlocks, [&](int i) {
    if (first >= 0 && i >= first) return false;
    const traffic::Walker& k = w.people[static_cast<std::size_t>(i)];
    if (k.Vitals.Dead || k.Down > 0 || k.Flee > 0 || k.Fight > 0 || k.Officer || k.Criminal || !k.Gang.empty() ||
        k.Hail > 0 || !sameLevel(k.Level, car.State.Level))
      return false;
    if (!(std::hypot(k.X - x, k.Y - y) <= rideReachBlocks) || bus.stopWait.contains(k.ID)) return false;
    if (!sim::PersonCarOverlap(p, car.State, person.UseReach, k.X, k.Y)) return false;
    first = i;
    return false;
  });
  return first;
}

void Server::npcRidersStop(const city::world& w, double secs) {
  const PassengersConfig& cfgP = cfg.Passengers;
  bool filed = false;  // the pedestrians are filed into the grid once, by the first boarding
  for (const carView& car : w.cars) {
    // The view's own flags first: most cars are moving, and then no table is asked.
    if (car.Police || car.Burning || car.Wreck || !(speedOf(car.State) < npcStopShare * person.ExitMaxSpeed)) continue;
    if (!npcs.npc.contains(car.ID) || npcs.cops.contains(car.ID) || isGangCar(car.ID)) continue;
    if (car.Model < 0 || static_cast<std::size_t>(car.Model) >= vehicles.Models.size()) continue;
    const sim::CarParams& p = vehicles.Models[static_cast<std::size_t>(car.Model)];
    auto it = npcs.npcRiders.find(car.ID);
    const std::int64_t n = it == npcs.npcRiders.end() ? 0 : it->second;
    // Riders step out only while the pedestrians are fewer than people max, which a rider
    // getting out would otherwise pass.
    const bool room = static_cast<std::int64_t>(walkers.size()) < cfg.People.Max;
    // A rate per second times the seconds of the pass gives the chance: 0.1 over 0.5 seconds is
    // 0.05. A car that lets a rider out takes nobody in during the same pass.
    if (n > 0 && room && rng.uniform() < cfgP.NPCAlight * secs) {
      // A shifted copy, so the view stays as it is. A car 4 blocks long heading along x has its
      // copy 1 block further back.
      carView behind = car;
      behind.State.X -= std::cos(car.State.H) * riderGapShare * p.Length;
      behind.State.Y -= std::sin(car.State.H) * riderGapShare * p.Length;
      ejectDriver(behind, false);
      it->second = n - 1;
      continue;
    }
    if (!(n < p.Seats) || !(rng.uniform() < cfgP.NPCBoard * secs)) continue;
    const std::int64_t i = boarder(car, p, w, filed);
    if (i < 0) continue;
    const std::uint32_t id = w.people[static_cast<std::size_t>(i)].ID;
    // The view is a snapshot and the grid is filed once per pass, so boarder can name the same
    // pedestrian for two neighbouring cars. The live table decides whether they are still there to
    // board.
    if (!walkers.contains(id)) continue;
    dropWalker(id);
    npcs.npcRiders[car.ID] = n + 1;
  }
}

}  // namespace city

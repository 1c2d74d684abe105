// On foot: doors, getting out and in, stealing and carjacking, blasts, respawn at a hospital,
// the revival of pedestrians and the spot finders that place bodies and new cars.
#include "city/foot.h"

#include <cmath>
#include <limits>

#include "city/server.h"
#include "sim/car.h"
#include "sim/contact.h"
#include "sim/person.h"

namespace city {

namespace {

double speedOf(const sim::CarState& s) { return std::hypot(s.VX, s.VY); }

bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// Two levels count as one when they lie on the same side of the middle between ground and deck.
bool sameLevel(double a, double b) { return (a > 0.5) == (b > 0.5); }

// Null for a model number outside the list. Callers must handle it: doorSpot then finds no spot,
// and enterCar passes over the car.
const sim::CarParams* modelOf(const sim::Vehicles& v, std::int64_t m) {
  if (m < 0 || static_cast<std::size_t>(m) >= v.Models.size()) return nullptr;
  return &v.Models[static_cast<std::size_t>(m)];
}

// The down time comes by reference because a player's body keeps it in State.Down and a walker in
// its own Down.
void lieDead(sim::Vitals& v, double& down) {
  v.Health = 0;
  v.Dead = true;
  down = deadDownSeconds;
}

}  // namespace

// Looks for free room beside the car, first on one side, then on the other. With heading 0 at (10,
// 10) it tries (10, 10 + a), then (10, 10 - a). The result is not ok when both are blocked or the
// car's state is not finite.
doorAt Server::doorSpot(std::int64_t model, const sim::CarState& s) const {
  const sim::CarParams* p = modelOf(vehicles, model);
  if (p == nullptr || !finite(s.X, s.Y) || !std::isfinite(s.H) || !std::isfinite(s.Level)) return {};
  const double a = p->Width / 2 + person.Radius + doorGapBlocks;
  for (const double side : {1.0, -1.0}) {
    const double x = s.X - std::sin(s.H) * a * side, y = s.Y + std::cos(s.H) * a * side;
    if (finite(x, y) && !sim::CircleCollides(person.Radius, x, y, s.Level, world)) return {x, y, true};
  }
  return {};
}

// Moves a player out of a car into a new person with a new id. The car itself is untouched:
// parking it or handing it over is left to the caller.
putResult Server::putOnFoot(std::shared_ptr<session> ss, std::int64_t model, const sim::CarState& s,
                            std::uint32_t lastInput, bool dead) {
  doorAt at = doorSpot(model, s);
  if (!at.ok) {
    // A living player with both sides blocked stays inside, and nothing has been changed yet. A
    // dead one has to leave, so the body lies at the car's own position.
    if (!dead) return {};
    at = {s.X, s.Y, true};
  }
  if (ss->avatar != 0) {
    if (!ss->onFoot) ss->lastCar = ss->avatar;
    avatars.erase(ss->avatar);
  }
  auto p = std::make_unique<Person>();
  p->ID = newID();
  p->Look = ss->look;
  p->State.X = at.x;
  p->State.Y = at.y;
  p->State.H = s.H;
  p->State.Level = s.Level;
  p->Vitals.Health = ss->health;
  p->Inputs.LastInput = lastInput;
  // The weapons move to the person and the session is left empty, so they are held in one place;
  // liftBody brings them back.
  p->Arms = std::exchange(ss->arms, {});
  p->Tour = onTour(*ss);
  // Has to follow the Health assignment above, since it sets the health to 0.
  if (dead) lieDead(p->Vitals, p->State.Down);
  const std::uint32_t id = fileAvatar(ss, std::move(p));
  return {id, at.x, at.y, true};
}

// Hands the person to its zone through the inbox, while the server's own tables point to the new
// id at once. The id is read first because p is moved away.
std::uint32_t Server::fileAvatar(const std::shared_ptr<session>& ss, std::unique_ptr<Person> p) {
  const std::uint32_t id = p->ID;
  const int zone = zoneOf(p->State.X);
  command c;
  c.addPerson = std::move(p);
  zones[static_cast<std::size_t>(zone)].inbox.push_back(std::move(c));
  entZone[id] = zone;
  ss->avatar = id;
  ss->onFoot = true;
  avatars[id] = ss;
  return id;
}

// The reverse of putOnFoot: removes the person and returns health, weapons and the last input
// number to the session. The avatar is 0 afterwards, so the caller must set the new one.
void Server::liftBody(const std::shared_ptr<session>& ss, const personView& me) {
  if (auto z = entZone.find(me.ID); z != entZone.end()) {
    command c;
    c.remove = me.ID;
    zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    entZone.erase(z);
  }
  ids.erase(me.ID);
  avatars.erase(me.ID);
  ss->avatar = 0;
  ss->health = me.Vitals.Health;
  ss->arms = me.Arms;
  ss->rideSeq = me.LastInput;
}

// Turns a car's NPC driver into a walker beside it, or at the car's position when both sides are
// blocked. It must run before the id leaves npcs.cops, which is one of the two signs that the
// driver is police.
void Server::ejectDriver(const carView& car, bool dead) {
  if (graph.Edges.empty()) return;
  doorAt at = doorSpot(car.Model, car.State);
  if (!at.ok) at = {car.State.X, car.State.Y, true};
  // A car that is not at a number has no sidewalk near it: its driver goes with it.
  if (!finite(at.x, at.y)) return;
  const traffic::WalkSpot near = graph.NearestWalk(at.x, at.y);
  const PeopleConfig& c = cfg.People;
  const double speed = c.SpeedMin + (c.SpeedMax - c.SpeedMin) * rng.uniform();
  // A Looks of 0 or less counts as 1; cast directly, a negative count would become a huge bound.
  auto look = static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(std::max<std::int64_t>(1, c.Looks))));
  const bool police = car.Police || npcs.cops.contains(car.ID);
  if (police) look = pol.OfficerLook;
  const std::uint32_t id = newID();
  traffic::Walker w = traffic::NewWalker(graph, id, look, near.Edge, near.S, speed, rng.next());
  // The walker belongs to the nearest sidewalk but starts beside the car, so the position
  // NewWalker was given is replaced.
  w.X = at.x;
  w.Y = at.y;
  w.H = car.State.H;
  if (police) {
    w.Vitals.Health = combat.Health;
    w.Officer = true;
  } else if (!gangCrew(w, car.ID)) {
    dressWalker(w);
  }
  w.Wait = 0;
  if (dead) lieDead(w.Vitals, w.Down);
  addWalker(std::move(w));
}

// The rider count is erased before anyone gets out, so the same riders cannot be ejected twice.
void Server::ejectRiders(const carView& car, bool dead) {
  auto it = npcs.npcRiders.find(car.ID);
  if (it == npcs.npcRiders.end()) return;
  const std::int64_t n = it->second;
  npcs.npcRiders.erase(it);
  const sim::CarParams* p = modelOf(vehicles, car.Model);
  const double length = p != nullptr ? p->Length : 0;
  for (std::int64_t i = n; i >= 1; --i) {
    carView behind = car;
    // Each rider leaves from a copy of the car set back by quarters of its length, so they do not
    // all land on one point: with length 4 and two riders, 2 blocks back, then 1.
    const double back = static_cast<double>(i) * 0.25 * length;
    behind.State.X -= std::cos(car.State.H) * back;
    behind.State.Y -= std::sin(car.State.H) * back;
    ejectDriver(behind, dead);
  }
}

// One action with two meanings: a driver gets out and parks, a person on foot opens a service or
// gets into a car.
void Server::use(std::uint32_t id, const city::world& w) {
  auto a = avatars.find(id);
  if (a == avatars.end() || a->second->avatar != id) return;
  // A copy, not a reference: putOnFoot erases the table entry that a points to.
  const std::shared_ptr<session> ss = a->second;
  if (!ss->onFoot) {
    const carView* car = carIn(w, id);
    // Written as a negated less-than so that a speed that is not a number also refuses the exit.
    if (car == nullptr || !(speedOf(car->State) < person.ExitMaxSpeed)) return;
    if (!putOnFoot(ss, car->Model, car->State, car->LastInput, false).ok) return;
    if (auto z = entZone.find(id); z != entZone.end()) {
      command c;
      c.park = id;
      zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    }
    npcs.parked.insert(id);
    return;
  }
  const found f = w.find(id);
  if (!f.ok || f.kind != viewKind::foot) return;
  const personView& me = w.foot[f.pos];
  if (me.State.Down > 0 || me.Vitals.Dead) return;
  const double x = me.State.X, y = me.State.Y;
  using service = bool (Server::*)(const std::shared_ptr<session>&, double, double);
  // The order is the priority: the first service to answer true ends the action, and a car is
  // tried only when none does.
  static constexpr service services[] = {&Server::atBranch, &Server::atStation, &Server::atTerminal,
                                         &Server::openRealty, &Server::atGunShop};
  for (service open : services)
    if ((this->*open)(ss, x, y)) return;
  enterCar(ss, me, w);
}

// Picks the nearest usable car, clears out whoever drives it, then moves the player from the body
// to the wheel. The checks that can refuse come before the player's own body is lifted.
void Server::enterCar(const std::shared_ptr<session>& ss, const personView& me, const city::world& w) {
  const carView* best = nullptr;
  double bestEdge = std::numeric_limits<double>::infinity();
  for (const carView& c : w.cars) {
    const sim::CarParams* p = modelOf(vehicles, c.Model);
    if (p == nullptr || c.Wreck || !(c.State.Durability > 0) || !(speedOf(c.State) < person.ExitMaxSpeed)) continue;
    if (!(std::hypot(c.State.X - me.State.X, c.State.Y - me.State.Y) <= enterSearchBlocks)) continue;
    if (!sameLevel(c.State.Level, me.State.Level)) continue;
    auto pen = sim::PersonCarOverlap(*p, c.State, person.UseReach, me.State.X, me.State.Y);
    if (!pen) continue;
    // The deeper the reach circle cuts into the car, the nearer the car is: reach 2 and depth 1.5
    // give 0.5, which beats 0.8 from depth 1.2. On a tie the earlier car stays.
    const double edge = person.UseReach - pen->Depth;
    if (edge < bestEdge) best = &c, bestEdge = edge;
  }
  if (best == nullptr) return;
  const carView car = *best;
  const std::uint32_t id = car.ID;
  if (onTour(*ss) && tourForbids(*ss, id)) return;
  if (id != ss->tour.tourCar) untrain(id);

  std::shared_ptr<session> driver;
  if (auto d = avatars.find(id); d != avatars.end() && d->second->avatar == id && !d->second->onFoot)
    driver = d->second;
  const bool npc = npcs.npc.contains(id), cop = npcs.cops.contains(id);
  const std::string owner = carOwner(id);
  // Taking an empty car is no crime here, nor is an owner taking back a car that someone else
  // drives.
  if ((driver || npc || cop) && (owner.empty() || owner != ss->player)) {
    const bool special = cop || isPoliceModel(car.Model) || serviceModel(car.Model);
    crimes.push_back(crime{id, special ? "steal_special" : "steal_car", car.State.X, car.State.Y, id});
  }
  if (driver) {
    // The owner's record says stolen only once they really lost the car.
    if (!putOnFoot(driver, car.Model, car.State, car.LastInput, false).ok) return;
    if (!owner.empty() && owner == driver->player) markStolen(id);
  } else if (npc) {
    // Both calls come before the id is erased from npcs.cops below, or a police crew could step
    // out as ordinary pedestrians.
    ejectDriver(car, false);
    ejectRiders(car, false);
    npcs.npc.erase(id);
  }
  npcs.parked.erase(id);
  if (npcs.cops.erase(id) > 0) policeCarTaken(id);

  // Comes before the avatar is set to the car, because liftBody resets it to 0.
  liftBody(ss, me);
  if (auto z = entZone.find(id); z != entZone.end()) {
    command c;
    c.take = id;
    // The car goes on from the input number the person had reached, as putOnFoot does the other
    // way round.
    c.lastInput = me.LastInput;
    zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
  }
  ss->avatar = id;
  ss->onFoot = false;
  avatars[id] = ss;
}

// Kills whoever was in the car and marks it as parked and destroyed. When the car is no longer in
// the world view, the blast's own id, model and state stand in for it.
void Server::blastAt(const blast& b, const city::world& w) {
  carView car;
  if (const carView* v = carIn(w, b.CarID)) {
    car = *v;
  } else {
    car.ID = b.CarID;
    car.Model = b.Model;
    car.State = b.State;
  }
  const std::uint32_t id = car.ID;
  if (auto a = avatars.find(id); a != avatars.end() && a->second->avatar == id && !a->second->onFoot) {
    // With dead set, a blocked door cannot refuse, so the player does not stay in the wreck.
    putOnFoot(a->second, car.Model, car.State, car.LastInput, true);
  } else if (npcs.npc.contains(id)) {
    ejectDriver(car, true);
    ejectRiders(car, true);
    npcs.npc.erase(id);
    npcs.cops.erase(id);
  }
  npcs.parked.insert(id);
  carDestroyed(id);
}

// Works over several ticks: the first sight of a player's body sets the deadline, and once that
// has passed a new person is filed at a hospital and the session is pointed to it.
void Server::respawns(const city::world& w) {
  for (const personView& body : w.foot) {
    if (!body.Vitals.Dead) continue;
    auto a = avatars.find(body.ID);
    if (a == avatars.end() || a->second->avatar != body.ID) continue;
    const std::shared_ptr<session> ss = a->second;
    // 0 means no deadline is set for this death, so the search runs when the body is first seen
    // and not on each tick of the wait.
    if (ss->respawn == 0) {
      ss->diedAt = tick;
      ss->respawn = tick + cfg.secondsToTicks(combat.RespawnTime);
      deathSearch(ss);
    }
    if (tickBefore(tick, ss->diedAt, ss->respawn)) continue;

    const spotXY at = placeSpot(places.Hospitals, body.State.X, body.State.Y);
    auto p = std::make_unique<Person>();
    p->ID = newID();
    p->Look = ss->look;
    p->State.X = at.X;
    p->State.Y = at.Y;
    p->State.H = body.State.H;
    p->Vitals.Health = combat.Health;
    p->Vitals.Protect = combat.SpawnProtect;
    p->Inputs.LastInput = body.LastInput;
    p->Tour = onTour(*ss);
    const std::uint32_t id = p->ID;
    const int zone = zoneOf(at.X);
    command add;
    add.addPerson = std::move(p);
    zones[static_cast<std::size_t>(zone)].inbox.push_back(std::move(add));
    entZone[id] = zone;
    // The old body no longer leads to the session, so the next pass skips it although it may still
    // be in the world.
    avatars.erase(body.ID);
    avatars[id] = ss;
    ss->avatar = id;
    ss->respawn = 0;
    ss->health = combat.Health;
    // The body may be filed under entZone or walkers, so both are tried; found in neither, it gets
    // no pickup command.
    if (foot.toCarry.erase(body.ID) > 0) {
      auto z = entZone.find(body.ID);
      const bool inZone = z != entZone.end();
      if (!inZone) z = walkers.find(body.ID);
      if (inZone || z != walkers.end()) {
        command c;
        c.pickup = body.ID;
        zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
      }
    }
    heal(*ss);
    if (onTour(*ss)) {
      newTrainingCar(ss, at.X, at.Y);
      sendTour(ss);
    }
    log.info("player respawned", {{"entity", id}, {"x", at.X}, {"y", at.Y}});
  }
}

void Server::revivals() {
  std::size_t kept = 0;
  std::vector<revival>& list = foot.revive;
  std::vector<revival> due;
  for (const revival& r : list) {
    if (tickBefore(tick, r.from, r.at)) {
      // Keeps the waiting entries in order within the same list; kept never runs ahead of the
      // entry being read, so nothing unread is overwritten.
      list[kept++] = r;
    } else {
      due.push_back(r);
    }
  }
  list.resize(kept);
  // A revival needs a sidewalk: without one it is dropped.
  if (graph.Edges.empty()) return;
  const PeopleConfig& c = cfg.People;
  for (const revival& r : due) {
    const spotXY at = placeSpot(places.Hospitals, r.x, r.y);
    const traffic::WalkSpot near = graph.NearestWalk(at.X, at.Y);
    const std::uint32_t id = newID();
    const auto look =
        static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(std::max<std::int64_t>(1, c.Looks))));
    // Drawn in statements of their own because C++ does not fix the order in which call arguments
    // are evaluated, and the random sequence would depend on it.
    const double u = rng.uniform();
    const std::uint64_t seed = rng.next();
    traffic::Walker w =
        traffic::NewWalker(graph, id, look, near.Edge, near.S, c.SpeedMin + u * (c.SpeedMax - c.SpeedMin), seed);
    dressWalker(w);
    w.Wait = 0;
    w.Vitals.Protect = combat.SpawnProtect;
    addWalker(std::move(w));
  }
}

// Takes the list's nearest point, or the map's centre for an empty list, and moves it to the
// closest sidewalk. If a person does not fit there, the point itself is tested with the default
// car's shape, and a road spot is the last resort.
spotXY Server::placeSpot(const std::vector<Point>& list, double x, double y) const {
  Point at{static_cast<double>(world.Width) / 2, static_cast<double>(world.Height) / 2};
  double best = std::numeric_limits<double>::infinity();
  for (const Point& p : list) {
    const double d = std::hypot(p.X - x, p.Y - y);
    if (d < best) best = d, at = p;
  }
  if (!graph.Edges.empty()) {
    const traffic::WalkSpot near = graph.NearestWalk(at.X, at.Y);
    const traffic::PointDir pd = graph.Edges[static_cast<std::size_t>(near.Edge)].WalkAt(near.S);
    if (!sim::CircleCollides(person.Radius, pd.X, pd.Y, 0, world)) return {pd.X, pd.Y};
  }
  const sim::CarParams* p = modelOf(vehicles, vehicles.PlayerDefault);
  if (p == nullptr) return {at.X, at.Y};
  if (!sim::Collides(*p, at.X, at.Y, 0, 0, world)) return {at.X, at.Y};
  const auto [rx, ry, rh] = spawnOnRoad(*p);
  return {rx, ry};
}

// Tries random lane points within r of the centre and returns the given fallback when no try
// succeeds. npcs.edges is refilled on each search, so its contents do not outlast the call.
std::tuple<double, double, double> Server::spawnNear(const sim::CarParams& p, double cx, double cy, double r, double fx,
                                                     double fy, double fh) {
  if (graph.Edges.empty() || !(r > 0)) return {fx, fy, fh};
  graph.EdgesNear(cx, cy, r, npcs.edges);
  if (npcs.edges.empty()) return {fx, fy, fh};
  for (int i = 0; i < spawnNearTries; ++i) {
    const traffic::Edge& e = graph.Edges[static_cast<std::size_t>(npcs.edges[rng.below(npcs.edges.size())])];
    const double len = e.LaneLength();
    // An unsuitable edge uses up a try, which keeps the loop bounded.
    if (e.DeadEnd || e.Level == 1 || len < spawnNearMinLane) continue;
    // Stays 2 blocks off both lane ends: a lane of 10 gives positions from 2 up to 8.
    const traffic::PointDir pd = e.PointAt(2 + rng.uniform() * (len - 4));
    const double h = std::atan2(pd.DY, pd.DX);
    // An edge found near the circle can reach beyond it, so the point itself is checked.
    if (std::hypot(pd.X - cx, pd.Y - cy) > r) continue;
    if (!sim::Collides(p, pd.X, pd.Y, h, 0, world) && !carNear(pd.X, pd.Y, p.Length + npcClearanceBlocks))
      return {pd.X, pd.Y, h};
  }
  return {fx, fy, fh};
}

std::tuple<double, double, double> Server::nearSpawn(const sim::CarParams& p, double fx, double fy, double fh) {
  return spawnNear(p, static_cast<double>(world.Width) / 2, static_cast<double>(world.Height) / 2,
                   cfg.People.SpawnSpread, fx, fy, fh);
}

void Server::heal(session& ss) {
  const std::int64_t cost = eco.HealCost;
  const std::int64_t taken = takeFromAccounts(ss, cost, "sys:hospital", "hospital");
  // Accounts pay first and cash covers the rest as far as it goes: cost 100, 30 taken and 50 in
  // cash make n = 50, and the missing 20 are not charged.
  const std::int64_t n = std::min(ss.cash, cost - taken);
  if (n <= 0) return;
  payOnce(ledger::Entry{key("heal"), "hospital", {{ledger::Cash(ss.player), -n}, {"sys:hospital", n}}, {}}, nullptr);
}

}  // namespace city

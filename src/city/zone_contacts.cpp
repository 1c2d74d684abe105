// Contacts and damage inside one zone: cars against bodies and cars, punches, wrecks, and the
// red-light test.
#include <cmath>

#include "city/zone.h"
#include "sim/contact.h"

namespace city {

namespace {

constexpr int contactCellReach = 1;                // contacts and hits look at the 3×3 cells around a point
constexpr double crushMinSpeed = 0.3;              // blocks/s a car must push with to crush another
constexpr double punchCarReachBlocks = 4;          // a punch that misses every body looks for cars this near
constexpr double fistShare = 0.8;                  // the fist lands this share of the reach ahead
constexpr double minDistanceBlocks = 0.000000001;  // nearer than this a direction is undefined
constexpr double redSideBlocks = 2.5;              // a stop line counts this far to either side of its arm
constexpr double redArmSearchBlocks = 4;           // lit arms are looked for this near the car
constexpr double comingNearBlocks = 2;             // a car this near a pedestrian may make it jump
constexpr double comingSpeed = 3;                  // blocks/s towards the pedestrian that makes it jump
// Beyond this squared distance a car is surely farther than comingNearBlocks, whatever the
// rounding of either distance.
constexpr double comingFarSquared = comingNearBlocks * comingNearBlocks * 1.001;

std::size_t side(double h, double dx, double dy) { return static_cast<std::size_t>(sim::SideOf(h, dx, dy)); }

// What a loss of durability takes off: never a negative amount, so no blow heals a car that is
// already burning below 0.
double lossOf(double durability, double amount) { return std::max(0.0, std::min(durability, amount)); }

// The explosion's share at a distance: 1 at the centre, 0 from the radius on, and 0 when the
// distance or radius make no sense. A radius of 0 or less reaches nobody, not even at the
// centre (where 1 − 0/0 is NaN) nor far away (where 1 − d/r grows with d for a negative r).
double falloff(double d, double radius) {
  if (!(radius > 0)) return 0;
  const double f = 1 - d / radius;
  return f > 0 ? f : 0;
}

}  // namespace

void Zone::carContacts(const stepEnv& env, double dt) {
  for (Car* a : carList_) {
    const sim::CarParams& pa = model(env, *a);
    gridB_.around(a->State.X, a->State.Y, contactCellReach, [&](Car* b) {
      if (!(a->ID < b->ID)) return;
      const double avx = a->State.VX, avy = a->State.VY, bvx = b->State.VX, bvy = b->State.VY;
      std::optional<sim::Contact> ct = sim::Resolve(pa, a->State, model(env, *b), b->State, *env.world);
      if (!ct) return;
      if (a->Training || b->Training) {
        a->State.Durability += ct->LostA;
        b->State.Durability += ct->LostB;
        return;
      }
      a->Sides[side(a->State.H, ct->NX, ct->NY)] += ct->LostA;
      b->Sides[side(b->State.H, -ct->NX, -ct->NY)] += ct->LostB;
      ramPolice(*a, *b, ct->LostA + ct->LostB, avx * ct->NX + avy * ct->NY, -(bvx * ct->NX + bvy * ct->NY));
      crush(env, *a, *b, ct->NX, ct->NY, dt);
      crush(env, *b, *a, -ct->NX, -ct->NY, dt);
    });
  }
}

void Zone::ramPolice(Car& a, Car& b, double lost, double va, double vb) {
  if (!(lost > 0) || a.Police == b.Police) return;
  Car& c = a.Police ? b : a;
  Car& police = a.Police ? a : b;
  const double vc = a.Police ? vb : va, vp = a.Police ? va : vb;
  if (!c.Wreck && vc > vp) crimes.push_back(crime{c.ID, "ram_police", c.State.X, c.State.Y, police.ID});
}

void Zone::crush(const stepEnv& env, Car& by, Car& car, double nx, double ny, double dt) {
  const double k = model(env, by).Crush;
  if (!(k > 0) || car.Wreck || !(by.State.VX * nx + by.State.VY * ny >= crushMinSpeed)) return;
  const double lost = lossOf(car.State.Durability, k * dt);
  car.State.Durability -= lost;
  car.Sides[side(car.State.H, -nx, -ny)] += lost;
  if (car.Police && !by.Police && lost > 0)
    crimes.push_back(crime{by.ID, "ram_police", by.State.X, by.State.Y, car.ID});
}

void Zone::hitPerson(const stepEnv& env, std::uint32_t id, bool officer, double& x, double& y, double& down,
                     sim::Vitals& vitals, double level, bool solid) {
  const sim::PersonParams& pp = *env.person;
  const sim::Combat& cb = *env.combat;
  gridB_.around(x, y, contactCellReach, [&](Car* c) {
    if (c->State.Level != level) return;
    std::optional<sim::Penetration> pen = sim::PersonCarOverlap(model(env, *c), c->State, pp.Radius, x, y);
    if (!pen) return;
    const double speed = std::hypot(c->State.VX, c->State.VY);
    if (speed > pp.KnockSpeed && down == 0 && !vitals.Dead && !c->Training) {
      down = pp.DownTime;
      vitals.Hurt(cb, cb.CarHitDamage * speed, pp.DownTime, down);
      // Raised even when the body was protected and took nothing: the driver still did it.
      const char* kind = officer ? "attack_police" : vitals.Dead ? "kill" : "hit_person";
      crimes.push_back(crime{c->ID, kind, x, y, id});
    }
    const double nx = x + pen->NX * pen->Depth, ny = y + pen->NY * pen->Depth;
    if (solid && sim::CircleCollides(pp.Radius, nx, ny, level, *env.world)) return;
    x = nx;
    y = ny;
  });
}

bool Zone::carComing(double x, double y, double level) {
  bool coming = false;
  gridB_.around(x, y, contactCellReach, [&](Car* c) {
    if (coming || c->State.Level != level) return;
    const double dx = x - c->State.X, dy = y - c->State.Y;
    // Most cars of the cells are plainly too far: spare them the exact distance.
    if (dx * dx + dy * dy > comingFarSquared) return;
    const double d = std::hypot(dx, dy);
    if (d >= minDistanceBlocks && d <= comingNearBlocks && (c->State.VX * dx + c->State.VY * dy) / d > comingSpeed)
      coming = true;
  });
  return coming;
}

void Zone::bodyHits(const stepEnv& env, double dt) {
  for (Person* p : personList_) {
    sim::PersonState& s = p->State;
    if (!(s.Air > 0)) hitPerson(env, p->ID, false, s.X, s.Y, s.Down, p->Vitals, s.Level, true);
  }
  for (traffic::Walker* w : walkerList_) {
    w->Air = std::max(0.0, w->Air - dt);
    if (w->Dodger && w->Air == 0 && !w->Vitals.Dead && w->Down == 0 && carComing(w->X, w->Y, w->Level))
      w->Air = env.person->JumpTime;
    if (!(w->Air > 0)) hitPerson(env, w->ID, w->Officer, w->X, w->Y, w->Down, w->Vitals, w->Level, false);
  }
}

void Zone::punch(const stepEnv& env, std::uint32_t self, double px, double py, double heading, double level) {
  const sim::PersonParams& pp = *env.person;
  const sim::Combat& cb = *env.combat;
  const double reach = 2 * pp.Radius + cb.PunchReach;
  const double hx = std::cos(heading), hy = std::sin(heading), cone = std::cos(cb.PunchCone);
  double best = 0;
  Person* person = nullptr;
  traffic::Walker* walker = nullptr;
  auto consider = [&](std::uint32_t id, bool dead, double lvl, double x, double y) {
    if (id == self || dead || lvl != level) return false;
    const double dx = x - px, dy = y - py, d = std::hypot(dx, dy);
    if (!(d <= reach) || d < minDistanceBlocks || cone > (dx * hx + dy * hy) / d) return false;
    if ((person != nullptr || walker != nullptr) && !(d < best)) return false;
    best = d;
    return true;
  };
  for (Person* p : personList_) {
    if (consider(p->ID, p->Vitals.Dead, p->State.Level, p->State.X, p->State.Y)) person = p, walker = nullptr;
  }
  for (traffic::Walker* w : walkerList_) {
    if (consider(w->ID, w->Vitals.Dead, w->Level, w->X, w->Y)) walker = w, person = nullptr;
  }
  if (person != nullptr) {
    person->Vitals.Beat(cb, cb.PunchDamage, pp.DownTime, person->State.Down);
    crimes.push_back(crime{self, "punch", px, py, person->ID});
    return;
  }
  if (walker != nullptr) {
    walker->Vitals.Beat(cb, cb.PunchDamage, pp.DownTime, walker->Down);
    if (!walker->Officer) provoke(env, *walker, self);
    crimes.push_back(crime{self, walker->Officer ? "attack_police" : "punch", px, py, walker->ID});
    return;
  }
  if (!(cb.PunchCarDamage > 0)) return;
  const double fx = px + fistShare * reach * hx, fy = py + fistShare * reach * hy;
  for (Car* c : carList_) {
    sim::CarState& s = c->State;
    if (s.Level != level || !(std::hypot(s.X - px, s.Y - py) <= punchCarReachBlocks) || c->Wreck) continue;
    if (!sim::PersonCarOverlap(model(env, *c), s, pp.Radius, fx, fy)) continue;
    const double lost = lossOf(s.Durability, cb.PunchCarDamage);
    s.Durability -= lost;
    c->Sides[side(s.H, -hx, -hy)] += lost;
    return;
  }
}

void Zone::explode(const stepEnv& env, Car& car) {
  const sim::Combat& cb = *env.combat;
  car.Wreck = true;
  car.Driver.reset();
  car.Parked = true;
  car.Inputs.clearPending();
  car.Inputs.cancel = false;
  blasts.push_back(blast{car.ID, car.Model, car.State});
  const double cx = car.State.X, cy = car.State.Y, down = env.person->DownTime;
  auto share = [&](double x, double y) { return falloff(std::hypot(x - cx, y - cy), cb.ExplosionRadius); };
  for (Person* p : personList_)
    p->Vitals.Hurt(cb, share(p->State.X, p->State.Y) * cb.ExplosionDamage, down, p->State.Down);
  for (traffic::Walker* w : walkerList_) w->Vitals.Hurt(cb, share(w->X, w->Y) * cb.ExplosionDamage, down, w->Down);
  for (Car* o : carList_) {
    if (o == &car || o->Wreck) continue;
    o->State.Durability = std::max(0.0, o->State.Durability - share(o->State.X, o->State.Y) * cb.ExplosionCarDamage);
  }
}

bool ranRed(const traffic::Graph& g, double now, double x0, double y0, double x1, double y1) {
  bool ran = false;
  g.LitArmsNear(x1, y1, redArmSearchBlocks, [&](const traffic::Arm& a) {
    const bool before = (x0 - a.X) * a.DX + (y0 - a.Y) * a.DY < 0;
    const bool after = (x1 - a.X) * a.DX + (y1 - a.Y) * a.DY >= 0;
    const bool beside = std::abs((y1 - a.Y) * a.DX - (x1 - a.X) * a.DY) < redSideBlocks;
    ran = before && after && beside && g.Cycle.Colour(a.Phase, now) == traffic::Red;
    return ran;
  });
  return ran;
}

}  // namespace city

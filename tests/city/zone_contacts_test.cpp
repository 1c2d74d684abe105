// Cars hitting bodies, car crashes, punches, burning wrecks, deaths and ageing in one zone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "city/zone_scene.h"
#include "sim/contact.h"

namespace {

using zonetest::OneZone;

// The identifiers are distinct so that a crime's By and Victim tell who did what to whom. Further
// bodies in a scene take bodyID + 1 and bodyID + 2.
constexpr std::uint32_t carID = 1, otherCar = 2, bodyID = 10;

// The car hook changes the car before it is added to the zone, while the body hook changes the
// body already standing in it. For a person the walker pointer is null, so only cases with onFoot
// false may dereference it.
struct hitCase {
  const char* name;
  bool onFoot;  // a player's person; else a walker
  double speed;
  std::function<void(city::Car&)> car;
  std::function<void(sim::Vitals&, double& down, double& air, traffic::Walker*)> body;
  const char* crime;  // "" for none
  bool knocked;
};

// A sedan at (50, 50) facing +x at `speed`, its nose over a body at (50.9, 50).
TEST(HitPerson, ACarKnocksABodyDownOnlyAboveKnockSpeed) {
  auto noCar = [](city::Car&) {};
  auto nothing = [](sim::Vitals&, double&, double&, traffic::Walker*) {};
  // The speeds bracket the knock threshold of 4: at exactly 4 the body is pushed without harm or
  // crime, at 6 it falls, and at 30 it dies and the crime becomes "kill". The later cases keep
  // speed 6 and change one condition each, so a different outcome can come only from that
  // condition.
  const hitCase cases[] = {
      {"person above knock speed", true, 6, noCar, nothing, "hit_person", true},
      {"walker above knock speed", false, 6, noCar, nothing, "hit_person", true},
      {"exactly knock speed pushes only", true, 4, noCar, nothing, "", false},
      {"fast enough to kill", true, 30, noCar, nothing, "kill", true},
      {"an officer walker", false, 6, noCar,
       [](sim::Vitals&, double&, double&, traffic::Walker* w) { w->Officer = true; }, "attack_police", true},
      {"a protected body is knocked down and the crime still counts", true, 6, noCar,
       [](sim::Vitals& v, double&, double&, traffic::Walker*) { v.Protect = 2; }, "hit_person", true},
      {"a body already lying is only pushed", true, 6, noCar,
       [](sim::Vitals&, double& down, double&, traffic::Walker*) { down = 1; }, "", false},
      {"a training car knocks nobody down", true, 6, [](city::Car& c) { c.Training = true; }, nothing, "", false},
      {"a car on the other level misses", true, 6, [](city::Car& c) { c.State.Level = 1; }, nothing, "", false},
      {"a person in the air is not hit", true, 6, noCar,
       [](sim::Vitals&, double&, double& air, traffic::Walker*) { air = 0.3; }, "", false},
      {"a dodger jumps over a coming car", false, 6, noCar,
       [](sim::Vitals&, double&, double&, traffic::Walker* w) { w->Dodger = true; }, "", false},
      {"a dodger sees no car coming from exactly its own point", false, 6, noCar,
       [](sim::Vitals&, double&, double&, traffic::Walker* w) {
         w->Dodger = true;
         // This puts the walker on the car's own centre, (50, 50), so the offset between them is
         // zero and gives no direction to see the car coming from. The walker is then hit like one
         // that does not dodge.
         w->X = 50;
       },
       "hit_person", true},
  };
  for (const hitCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneZone s(zonetest::openRules());
    city::Car car = zonetest::playerCar(s.rules, carID, 50, 50);
    car.State.VX = tc.speed;
    tc.car(car);
    // The car and body are applied at once instead of queued with send, because the body hook
    // needs the body to be in the zone before the step runs.
    s.apply(zonetest::add(std::move(car)));
    // These point at the body inside the zone, whichever kind it is, so the checks after the step
    // read its new state without branching again.
    double* down;
    sim::Vitals* vitals;
    if (tc.onFoot) {
      s.apply(zonetest::add(zonetest::person(s.rules, bodyID, 50.9, 50)));
      city::Person& p = s.body(bodyID);
      tc.body(p.Vitals, p.State.Down, p.State.Air, nullptr);
      down = &p.State.Down, vitals = &p.Vitals;
    } else {
      s.apply(zonetest::add(zonetest::walker(s.rules, bodyID, 50.9, 50)));
      traffic::Walker& w = s.walk(bodyID);
      // A walker hands no air value to the hook, so this local only fills the parameter and writes
      // to it are lost. A case about being in the air must therefore use a person.
      double air = 0;
      tc.body(w.Vitals, w.Down, air, &w);
      down = &w.Down, vitals = &w.Vitals;
    }
    // Taken after the hook has run, so a body that starts with Down = 1 is compared with that
    // value and not with zero.
    const double healthBefore = vitals->Health, downBefore = *down;
    s.step();
    const std::string want = tc.crime;
    // This must stop the test on a mismatch, because crimes[0] is read next.
    ASSERT_EQ(s.zone.crimes.size(), want.empty() ? 0u : 1u);
    if (!want.empty()) {
      EXPECT_EQ(s.zone.crimes[0].Kind, want);
      EXPECT_EQ(s.zone.crimes[0].By, carID);
      EXPECT_EQ(s.zone.crimes[0].Victim, bodyID);
    }
    if (tc.knocked) {
      EXPECT_GT(*down, downBefore);
      // Protection of 2 s is still running after one tick, so the health must be exactly unchanged
      // even though the body fell and the crime was raised.
      if (vitals->Protect > 0) {
        EXPECT_EQ(vitals->Health, healthBefore);
      } else {
        EXPECT_LT(vitals->Health, healthBefore);
      }
    } else {
      // Health may rise but not fall: a step also heals the living, so equality would be too
      // strict for a body that starts hurt.
      EXPECT_GE(vitals->Health, healthBefore);
    }
  }
}

// The car stands still, so only the overlap moves the bodies. The expected 51 and 49 are the nose
// and tail of a sedan 2 blocks long centred on 50. Each body leaves by the nearer end and comes to
// rest touching it, its centre one radius away.
TEST(HitPerson, PushesTheBodyOutOfTheCar) {
  OneZone s(zonetest::openRules());
  city::Car car = zonetest::playerCar(s.rules, carID, 50, 50);
  s.send(zonetest::add(std::move(car)));
  s.send(zonetest::add(zonetest::person(s.rules, bodyID, 50.9, 50)));
  s.send(zonetest::add(zonetest::walker(s.rules, bodyID + 1, 49.1, 50)));
  s.step();
  EXPECT_NEAR(s.body(bodyID).State.X, 51 + s.rules.person.Radius, 1e-9);
  EXPECT_NEAR(s.walk(bodyID + 1).X, 49 - s.rules.person.Radius, 1e-9);
}

// Both bodies start at y = 50.6, on the car's left, and 0.3 to either side of its centre in x. The
// player's y must stay exactly the same, because a push that would end in the wall is dropped for
// a person, while the walker's y grows.
TEST(HitPerson, APlayerPressedAgainstAWallStaysWhileAWalkerIsPushedIntoIt) {
  zonetest::Rules r = zonetest::openRules();
  // A wall from y = 50.7 up: a body pushed out of the car's left side would end inside it.
  for (std::int64_t fy = static_cast<std::int64_t>(50.7 * 4); fy < 60 * 4; ++fy)
    for (std::int64_t fx = 40 * 4; fx < 60 * 4; ++fx)
      r.map.Fine[static_cast<std::size_t>(fx + fy * r.map.FineWidth)] = mapdata::Wall;
  // The cells were written directly, so the map is reindexed before it is moved into the zone and
  // the step looks anything up in it.
  r.map.Reindex();
  OneZone s(std::move(r));
  s.send(zonetest::add(zonetest::playerCar(s.rules, carID, 50, 50)));
  s.send(zonetest::add(zonetest::person(s.rules, bodyID, 50.3, 50.6)));
  s.send(zonetest::add(zonetest::walker(s.rules, bodyID + 1, 49.7, 50.6)));
  s.step();
  EXPECT_EQ(s.body(bodyID).State.Y, 50.6);
  EXPECT_GT(s.walk(bodyID + 1).Y, 50.6);
}

// Both speeds are magnitudes. The test negates the second one, since car b faces the other way.
// ramPolice is the number of ram_police crimes expected from a single step.
struct crashCase {
  const char* name;
  const char* modelA;
  const char* modelB;
  double speedA, speedB;  // towards each other
  bool trainingA;
  int ramPolice;
};

// Car a at (50, 50) facing +x, car b just overlapping its nose, facing back at it.
TEST(CarContacts, CrashesDamageTheLeadingSidesAndRaiseRamsOnPolice) {
  // The first and third cases both close at 10 in total, 8 + 2 and 2 + 8. Only the share differs,
  // and the ram is raised only when the civilian brings the larger one.
  const crashCase cases[] = {
      {"a civilian ramming a police car", "sedan", "police", 8, 2, false, 1},
      {"two police cars", "police", "police", 8, 2, false, 0},
      {"a police car closing faster than the civilian", "sedan", "police", 2, 8, false, 0},
      {"a crushing bus rams twice", "bus", "police", 8, 0, false, 2},
      {"a training car", "sedan", "police", 8, 2, true, 0},
  };
  for (const crashCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneZone s(zonetest::openRules());
    const zonetest::Rules& r = s.rules;
    const double la = r.params(r.modelOf(tc.modelA)).Length, lb = r.params(r.modelOf(tc.modelB)).Length;
    city::Car a = zonetest::playerCar(r, carID, 50, 50, 0, tc.modelA);
    // Half the summed lengths would make the noses just touch, and the 0.1 taken off makes them
    // overlap from the first step. With two cars 2 blocks long, b would stand at 50 + 2 - 0.1 =
    // 51.9.
    city::Car b = zonetest::playerCar(r, otherCar, 50 + (la + lb) / 2 - 0.1, 50, std::numbers::pi, tc.modelB);
    a.State.VX = tc.speedA;
    b.State.VX = -tc.speedB;
    a.Police = std::string(tc.modelA) == "police";
    b.Police = std::string(tc.modelB) == "police";
    a.Training = tc.trainingA;
    const double fullA = a.State.Durability, fullB = b.State.Durability;
    s.send(zonetest::add(std::move(a)));
    s.send(zonetest::add(std::move(b)));
    s.step();
    EXPECT_EQ(static_cast<int>(s.crimes("ram_police")), tc.ramPolice);
    for (const city::crime& c : s.zone.crimes) EXPECT_EQ(c.Victim, b.Police ? otherCar : carID);
    const city::Car &ca = s.car(carID), &cb = s.car(otherCar);
    // One training car in the crash spares both: the ordinary police car it hits keeps its full
    // durability and clean sides too.
    if (tc.trainingA) {
      EXPECT_EQ(ca.State.Durability, fullA);
      EXPECT_EQ(cb.State.Durability, fullB);
      EXPECT_EQ(cb.Sides, (std::array<double, 4>{}));
      continue;
    }
    // Every point of durability lost is recorded on a side, and the noses took the blow.
    for (const city::Car* c : {&ca, &cb}) {
      const double full = c == &ca ? fullA : fullB;
      EXPECT_NEAR(c->Sides[0] + c->Sides[1] + c->Sides[2] + c->Sides[3], full - c->State.Durability, 1e-9);
      // Together with the sum above, this leaves nothing for the other three sides: the whole loss
      // must be on the front.
      EXPECT_NEAR(c->Sides[sim::SideFront], full - c->State.Durability, 1e-9);
    }
    // Only the sum has to drop, so a crash in which one car takes all the damage still passes.
    EXPECT_LT(ca.State.Durability + cb.State.Durability, fullA + fullB);
  }
}

TEST(TrainingCar, ScrapingAWallEndsTheTickWithoutDamage) {
  zonetest::Rules r = zonetest::openRules();
  for (std::int64_t fy = 0; fy < r.map.FineHeight(); ++fy)
    for (std::int64_t fx = static_cast<std::int64_t>(51.2 * 4); fx < 60 * 4; ++fx)
      r.map.Fine[static_cast<std::size_t>(fx + fy * r.map.FineWidth)] = mapdata::Wall;
  r.map.Reindex();
  // The ordinary car is the control: the same scene must damage it, or the training car's clean
  // result would prove nothing.
  for (bool training : {true, false}) {
    SCOPED_TRACE(training ? "training" : "ordinary");
    // The rules are copied here, not moved, because the second round needs the same walled map.
    OneZone s(r);
    city::Car c = zonetest::playerCar(s.rules, carID, 50, 50);
    c.Training = training;
    c.State.VX = 12;
    s.send(zonetest::add(std::move(c)));
    s.send(zonetest::inputsFor(carID, zonetest::message(4, std::vector<wire::Input>(4, zonetest::drive(127)))));
    s.step();
    const city::Car& car = s.car(carID);
    if (training) {
      EXPECT_EQ(car.State.Durability, s.rules.params(car.Model).Durability);
      EXPECT_EQ(car.Sides, (std::array<double, 4>{}));
    } else {
      EXPECT_LT(car.State.Durability, s.rules.params(car.Model).Durability);
      EXPECT_GT(car.Sides[sim::SideFront], 0);
    }
  }
}

// Punches thrown by a player at (50, 50) facing +x, with a reach of exactly 1 block and a cone
// of 0 radians, so the edges of both are exact.
struct punchCase {
  const char* name;
  double tx, ty;  // the target walker
  bool officer;
  bool hit;
};

TEST(Punch, HitsTheNearestInReachAndConeAndRaisesTheCrime) {
  const punchCase cases[] = {
      {"straight ahead", 50.5, 50, false, true}, {"exactly at reach and on the cone's edge", 51, 50, false, true},
      {"beyond reach", 51.01, 50, false, false}, {"off the cone", 50.5, 50.01, false, false},
      {"behind", 49.5, 50, false, false},        {"an officer", 50.5, 50, true, true},
  };
  for (const punchCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    zonetest::Rules r = zonetest::openRules();
    // The full reach is two radii plus PunchReach: 2 * 0.25 + 0.5 = 1. These values are exact in
    // binary, so a target at 51 lies exactly on the limit and is hit, while 51.01 is missed. With
    // a zero cone, even 0.01 sideways at half a block is outside.
    r.person.Radius = 0.25;
    r.combat.PunchReach = 0.5;
    r.combat.PunchCone = 0;
    OneZone s(std::move(r));
    s.send(zonetest::add(zonetest::person(s.rules, bodyID, 50, 50)));
    traffic::Walker w = zonetest::walker(s.rules, bodyID + 1, tc.tx, tc.ty);
    w.Officer = tc.officer;
    s.send(zonetest::add(std::move(w)));
    wire::Input attack;
    attack.Attack = true;
    s.send(zonetest::inputsFor(bodyID, zonetest::message(1, {attack})));
    s.step();
    const traffic::Walker& hit = s.walk(bodyID + 1);
    ASSERT_EQ(s.zone.crimes.size(), tc.hit ? 1u : 0u);
    // Checked before the misses are skipped, since a punch that hits nothing costs the same
    // cooldown. The cooldown is still full after this step, but the swing has already aged by one
    // tick.
    EXPECT_EQ(s.body(bodyID).punchWait, s.rules.combat.PunchCooldown);
    EXPECT_EQ(s.body(bodyID).Vitals.Swing, s.rules.combat.SwingShow - 1 / s.rules.tickRate);
    if (!tc.hit) continue;
    const city::crime& c = s.zone.crimes[0];
    EXPECT_EQ(c.Kind, tc.officer ? "attack_police" : "punch");
    EXPECT_EQ(c.By, bodyID);
    EXPECT_EQ(c.Victim, bodyID + 1);
    EXPECT_LT(hit.Vitals.Health, s.rules.combat.Health);
    EXPECT_EQ(hit.Flee > 0, !tc.officer);  // a punched civilian flees, an officer is not provoked
  }
}

// Persons and walkers compete by distance alone: the walker at 0.5 wins over the person at 0.6,
// although it was added later. The single crime shows that one swing strikes one body.
TEST(Punch, TheNearerOfTwoWinsAndAPersonIsBeatenToo) {
  OneZone s(zonetest::openRules());
  s.send(zonetest::add(zonetest::person(s.rules, bodyID, 50, 50)));
  s.send(zonetest::add(zonetest::person(s.rules, bodyID + 1, 50.6, 50)));
  s.send(zonetest::add(zonetest::walker(s.rules, bodyID + 2, 50.5, 50)));
  wire::Input attack;
  attack.Attack = true;
  s.send(zonetest::inputsFor(bodyID, zonetest::message(1, {attack})));
  s.step();
  ASSERT_EQ(s.zone.crimes.size(), 1u);
  EXPECT_EQ(s.zone.crimes[0].Victim, bodyID + 2);
  // The cooldown holds the next swing back.
  s.send(zonetest::inputsFor(bodyID, zonetest::message(2, {attack})));
  s.step();
  // The list holds the latest step's crimes only, so the first punch's entry must be gone as well
  // as no new one raised.
  EXPECT_TRUE(s.zone.crimes.empty());
}

TEST(Punch, MissingEveryBodyDentsTheCarInFrontWithoutACrime) {
  OneZone s(zonetest::openRules());
  const zonetest::Rules& r = s.rules;
  const double reach = 2 * r.person.Radius + r.combat.PunchReach;
  // The car's rear lies just under the fist point.
  const double length = r.params(r.modelOf("sedan")).Length;
  // The fist point lies at 0.8 of the reach, and the car's centre is half a length beyond it. With
  // a reach of 1 and a car 2 blocks long, the centre would be at 51.8 and the rear at 50.8.
  s.send(zonetest::add(zonetest::playerCar(r, carID, 50 + 0.8 * reach + length / 2, 50)));
  s.send(zonetest::add(zonetest::person(r, bodyID, 50, 50)));
  wire::Input attack;
  attack.Attack = true;
  s.send(zonetest::inputsFor(bodyID, zonetest::message(1, {attack})));
  s.step();
  EXPECT_TRUE(s.zone.crimes.empty());
  const city::Car& c = s.car(carID);
  EXPECT_EQ(c.State.Durability, r.params(c.Model).Durability - r.combat.PunchCarDamage);
  // The car faces +x and the puncher stands behind it, so the dent belongs to the rear.
  EXPECT_EQ(c.Sides[sim::SideRear], r.combat.PunchCarDamage);
}

TEST(Punch, OnATourNobodyIsHit) {
  OneZone s(zonetest::openRules());
  city::Person p = zonetest::person(s.rules, bodyID, 50, 50);
  p.Tour = true;
  s.send(zonetest::add(std::move(p)));
  s.send(zonetest::add(zonetest::walker(s.rules, bodyID + 1, 50.5, 50)));
  wire::Input attack;
  attack.Attack = true;
  // Hold is sent along with the attack to show that a tour suppresses both: no crime is raised and
  // the person is not recorded as holding.
  attack.Hold = true;
  s.send(zonetest::inputsFor(bodyID, zonetest::message(1, {attack})));
  s.step();
  EXPECT_TRUE(s.zone.crimes.empty());
  EXPECT_FALSE(s.zone.foot[0].Holding);
  // Protected up to 1 s at the tour step, then aged by one tick.
  EXPECT_DOUBLE_EQ(s.body(bodyID).Vitals.Protect, 1 - 1 / s.rules.tickRate);
}

// The loop must run longer than the burn time, or explodedAt stays at -1. Each step's blasts are
// added up, so a second explosion at any later tick would show in the count.
TEST(Wreck, ABurningCarExplodesOnceAfterBurnTimeAndHurtsOnlyItsOwnZone) {
  const zonetest::Rules r = zonetest::openRules();
  std::vector<city::Zone> zones = city::NewZones(2, 104);  // the strips meet at x = 52
  auto send = [&](int z, city::command c) { zones[static_cast<std::size_t>(z)].inbox.push_back(std::move(c)); };
  city::Car burning = zonetest::playerCar(r, carID, 50, 50);
  burning.State.Durability = 0;
  send(0, zonetest::add(std::move(burning)));
  send(0, zonetest::add(zonetest::playerCar(r, otherCar, 50, 47)));   // 3 blocks away
  send(0, zonetest::add(zonetest::person(r, bodyID, 51.8, 50)));      // 1.8 blocks away
  send(0, zonetest::add(zonetest::walker(r, bodyID + 1, 50, 53)));    // 3 blocks away
  send(1, zonetest::add(zonetest::person(r, bodyID + 2, 52.1, 50)));  // across the edge
  int explodedAt = -1, blasts = 0;
  for (int t = 0; t < 260; ++t) {
    for (city::Zone& z : zones) z.step(r.env(static_cast<std::uint32_t>(t)));
    const city::Zone& z0 = zones[0];
    blasts += static_cast<int>(z0.blasts.size());
    // Set before the view is checked, so on the very tick of the blast the car must already appear
    // as a wreck and no longer as burning.
    if (!z0.blasts.empty()) explodedAt = t;
    const city::carView& v = z0.view[0];
    ASSERT_EQ(v.ID, carID);
    if (explodedAt < 0) {
      EXPECT_TRUE(v.Burning) << t;
    } else {
      EXPECT_TRUE(v.Wreck);
      EXPECT_FALSE(v.Burning);
    }
  }
  EXPECT_EQ(blasts, 1);
  EXPECT_NEAR(explodedAt, r.combat.BurnTime * r.tickRate, 1.0);
  const city::Zone& z0 = zones[0];
  EXPECT_TRUE(z0.crimes.empty());
  EXPECT_LT(z0.persons.at(bodyID).Vitals.Health, r.combat.Health * 0.8);
  EXPECT_LT(z0.walkers.at(bodyID + 1).Vitals.Health, r.combat.Health);
  EXPECT_LT(z0.cars.at(otherCar).State.Durability, r.params(0).Durability);
  // This person is only 2.1 blocks from the wreck, nearer than the walker hurt at 3, but stands
  // past x = 52 in the other strip. A blast is applied only to the bodies of its own zone.
  EXPECT_EQ(zones[1].persons.at(bodyID + 2).Vitals.Health, r.combat.Health);
  EXPECT_TRUE(z0.cars.at(carID).Parked);
}

// A zero burn time makes the car explode in the first step. The blast must still be reported once,
// yet with a zero or negative radius even the person 1.8 blocks away keeps full health.
TEST(Wreck, AnExplosionWithoutARadiusHurtsNobody) {
  for (double radius : {0.0, -2.0}) {
    SCOPED_TRACE(radius);
    OneZone s(zonetest::openRules());
    s.rules.combat.ExplosionRadius = radius;
    s.rules.combat.BurnTime = 0;
    city::Car burning = zonetest::playerCar(s.rules, carID, 50, 50);
    burning.State.Durability = 0;
    s.send(zonetest::add(std::move(burning)));
    s.send(zonetest::add(zonetest::playerCar(s.rules, otherCar, 50, 47)));
    s.send(zonetest::add(zonetest::person(s.rules, bodyID, 51.8, 50)));
    s.send(zonetest::add(zonetest::walker(s.rules, bodyID + 1, 50, 56)));
    s.step();
    ASSERT_EQ(s.zone.blasts.size(), 1u);
    EXPECT_EQ(s.body(bodyID).Vitals.Health, s.rules.combat.Health);
    EXPECT_EQ(s.walk(bodyID + 1).Vitals.Health, s.rules.combat.Health);
    EXPECT_EQ(s.car(otherCar).State.Durability, s.rules.params(s.rules.modelOf("sedan")).Durability);
  }
}

TEST(Deaths, ABodyThatDiesIsReportedOnceWithItsWeaponsAndGoesAfterBodyTime) {
  OneZone s(zonetest::openRules());
  const zonetest::Rules& r = s.rules;
  city::Car killer = zonetest::playerCar(r, carID, 50, 50);
  killer.State.VX = 40;
  s.send(zonetest::add(std::move(killer)));
  city::Person p = zonetest::person(r, bodyID, 50.9, 50);
  p.Arms.Slots[0] = sim::Slot{1, 5};
  p.Arms.Sel = 1;
  s.send(zonetest::add(std::move(p)));
  traffic::Walker w = zonetest::walker(r, bodyID + 1, 50.9, 50.3);
  w.Wallet = 30;
  s.send(zonetest::add(std::move(w)));
  s.step();
  ASSERT_EQ(s.zone.died.size(), 2u);
  // The references dp and dw point into a list that the next step empties, so everything about the
  // deaths is read before stepping again. The player comes first, then the walker.
  const city::death& dp = s.zone.died[0];
  EXPECT_EQ(dp.ID, bodyID);
  EXPECT_TRUE(dp.Player);
  EXPECT_EQ(dp.Wallet, 0);
  EXPECT_EQ(dp.Arms, (std::vector<sim::Slot>{sim::Slot{1, 5}}));
  // The weapons and the wallet move into the death record and leave the body, so they cannot be
  // handed out a second time while it lies there.
  EXPECT_EQ(s.body(bodyID).Arms.Held(), 0);
  const city::death& dw = s.zone.died[1];
  EXPECT_EQ(dw.ID, bodyID + 1);
  EXPECT_FALSE(dw.Player);
  EXPECT_EQ(dw.Wallet, 30);
  EXPECT_EQ(s.walk(bodyID + 1).Wallet, 0);
  EXPECT_EQ(s.crimes("kill"), 2u);
  int ticks = 1;
  std::vector<std::uint32_t> gone;
  // The count starts at 1 for the step that killed. The limit of 2000 ends the loop if the body
  // never goes, and the checks below then fail instead of the test hanging.
  while (s.zone.persons.count(bodyID) != 0 && ticks < 2000) {
    s.step();
    ++ticks;
    EXPECT_TRUE(s.zone.died.empty());
    gone.insert(gone.end(), s.zone.gone.begin(), s.zone.gone.end());
  }
  // The loop ends on the tick the player's body goes, so the walker's must have gone by that same
  // tick. Both identifiers appear once, the person's first.
  EXPECT_EQ(gone, (std::vector<std::uint32_t>{bodyID, bodyID + 1}));
  EXPECT_NEAR(ticks, r.combat.BodyTime * r.tickRate, 1.5);
  EXPECT_EQ(s.zone.walkers.count(bodyID + 1), 0u);
}

TEST(Ageing, TheLivingHealAndTimersRunDown) {
  OneZone s(zonetest::openRules());
  city::Person p = zonetest::person(s.rules, bodyID, 50, 50);
  p.Vitals.Health = 50;
  // Less than one tick is left, so the timer must stop at exactly 0 and not go negative. At 30
  // ticks a second, for example, a tick takes 0.033 s from the 0.01.
  p.Vitals.Protect = 0.01;
  p.Vitals.Hit = 1;
  s.send(zonetest::add(std::move(p)));
  s.step();
  const sim::Vitals& v = s.body(bodyID).Vitals;
  const double dt = 1 / s.rules.tickRate;
  EXPECT_DOUBLE_EQ(v.Health, 50 + s.rules.combat.HealthRegen * dt);
  EXPECT_EQ(v.Protect, 0);
  EXPECT_DOUBLE_EQ(v.Hit, 1 - dt);
}

// Without weapon rules nothing acts on fire spots, volleys or bangs, yet the step must still clear
// them, or they would pile up from tick to tick.
TEST(WithoutOptionalRules, FireSpotsAndVolleysAreEmptiedAndWalkersStandWithoutRoads) {
  zonetest::Rules r = zonetest::openRules();
  r.withWeapons = false;
  OneZone s(std::move(r));
  traffic::Walker w = zonetest::walker(s.rules, bodyID, 50, 50);
  // The walker has a speed, so its unchanged x shows that it stands for want of roads and not
  // because it was never meant to move.
  w.Speed = 1.5;
  s.send(zonetest::add(std::move(w)));
  city::command fire, vol, bang;
  fire.fire = city::fireSpot{0, 50, 50, 3, 0, true};
  vol.volley = city::volley{};
  bang.bang = city::bang{};
  s.send(std::move(fire));
  s.send(std::move(vol));
  s.send(std::move(bang));
  s.step();
  EXPECT_TRUE(s.zone.fireSpots.empty());
  EXPECT_TRUE(s.zone.volleys.empty());
  EXPECT_TRUE(s.zone.bangs.empty());
  EXPECT_EQ(s.walk(bodyID).X, 50);
  EXPECT_EQ(s.walk(bodyID).Vitals.Health, s.rules.combat.Health);
}

}  // namespace

// Zone commands and the player input window.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "city/zone_scene.h"

namespace {

using city::command;
using zonetest::OneZone;

// Car, person and walker ids do not overlap, because parts such as remove, inputs, pickup and
// untour take a bare id that may name more than one kind of entity.
constexpr std::uint32_t npcCar = 10, playerCar = 11, burningCar = 12, wreckCar = 13;
constexpr std::uint32_t alive = 20, deadBody = 21;
constexpr std::uint32_t plain = 30, fighter = 31, deadWalker = 32, fleeing = 33, lying = 34;

// A zone holding one entity of every kind the commands act on.
OneZone commandScene() {
  OneZone s(zonetest::openRules());
  const zonetest::Rules& r = s.rules;
  city::Car npc = zonetest::playerCar(r, npcCar, 20, 20);
  // An empty driver is enough to make this car differ from the player's: pursue, yield and
  // stopDriver act on Driver, and two of the refused cases rely on playerCar having none.
  npc.Driver.emplace();
  npc.Police = true;
  city::Car burning = zonetest::playerCar(r, burningCar, 40, 20);
  // Durability below zero stands for burning here, while the wreck has 0 and its own flag. Repair
  // must refuse both.
  burning.State.Durability = -1;
  // Four different side values let the digest notice a refused repair that still touched the
  // sides.
  burning.Sides = {1, 2, 3, 4};
  city::Car wreck = zonetest::playerCar(r, wreckCar, 50, 20);
  wreck.Wreck = true;
  wreck.State.Durability = 0;
  city::Person dead = zonetest::person(r, deadBody, 20, 60);
  dead.Vitals.Dead = true;
  traffic::Walker f = zonetest::walker(r, fighter, 40, 80), dw = zonetest::walker(r, deadWalker, 50, 80),
                  fl = zonetest::walker(r, fleeing, 60, 80), ly = zonetest::walker(r, lying, 70, 80);
  f.Fighter = true;
  dw.Vitals.Dead = true;
  // The walker starts out fleeing so that freeze has something to clear: Flee goes from 2 to 0
  // while Wait takes the ordered time.
  fl.Flee = 2;
  ly.Down = 1;
  // Elements of a braced list are const, so each loop variable is a copy of its element, and that
  // copy can then be moved into the add command.
  for (city::Car c : {std::move(npc), zonetest::playerCar(r, playerCar, 30, 20), std::move(burning), std::move(wreck)})
    s.apply(zonetest::add(std::move(c)));
  for (city::Person p : {zonetest::person(r, alive, 10, 60), std::move(dead)}) s.apply(zonetest::add(std::move(p)));
  for (traffic::Walker w :
       {zonetest::walker(r, plain, 30, 80), std::move(f), std::move(dw), std::move(fl), std::move(ly)})
    s.apply(zonetest::add(std::move(w)));
  return s;
}

// Everything a command can change in a zone.
std::uint64_t digest(const city::Zone& z) {
  // Tests compare this value before and after a command, so they only see changes in fields added
  // to the hash. When a command starts changing a new field, add it here too, or a refused case
  // can pass although something changed.
  zonetest::hasher h;
  for (const auto& [id, c] : z.cars) {
    city::carView v = city::viewOf(c);
    h.add(id);
    zonetest::addState(h, v.State);
    h.add(c.Sides);
    // Whether there is a driver is hashed as a flag of its own, so losing or gaining one shows
    // even though the driver's fields are added only when it exists.
    for (bool b : {c.Parked, c.Wreck, c.Police, c.Armed, c.Training, c.Inputs.cancel, c.Driver.has_value()}) h.add(b);
    h.add(c.Inputs.LastInput);
    h.add(c.Inputs.pendingCount());
    if (c.Driver) {
      h.add(c.Driver->Pursue);
      for (double d : {c.Driver->TX, c.Driver->TY, c.Driver->Direct, c.Driver->Yield}) h.add(d);
    }
  }
  for (const auto& [id, p] : z.persons) {
    h.add(id);
    zonetest::addState(h, p.State);
    zonetest::addVitals(h, p.Vitals);
    h.add(p.Tour);
    h.add(p.Inputs.pendingCount());
  }
  for (const auto& [id, w] : z.walkers) {
    h.add(id);
    for (double d : {w.Wait, w.Flee, w.FleeSpeed, w.Fight, w.Hold, w.Hail, w.Vitals.DeadFor}) h.add(d);
    h.add(w.Chase);
    h.add(w.Foe);
    h.add(w.Wallet);
    h.add(w.Arms.Slots);
    h.add(w.Arms.Sel);
  }
  // For the queued events only the number is hashed: a command that adds one changes the digest,
  // but editing one in place would not.
  h.add(z.volleys.size());
  h.add(z.bangs.size());
  h.add(z.fireSpots.size());
  h.add(z.douses.size());
  return h.value();
}

// One row of the command table. make builds the command when the row runs, and check sees the
// scene after exactly that one command.
struct commandCase {
  const char* name;
  std::function<command()> make;
  std::function<void(OneZone&)> check;
};

// The pointer to member picks which id part is set, so idCommand(&command::park, 99) gives a
// command with park = 99 and all else at its default. Arguments such as amount or weapon are
// filled in by the caller.
command idCommand(std::uint32_t command::*part, std::uint32_t id) {
  command c;
  c.*part = id;
  return c;
}

TEST(ZoneCommands, EveryKindActsAsTheTableSays) {
  const zonetest::Rules rules = zonetest::openRules();
  // Indexes are looked up by name, so the cases do not depend on where a weapon stands in the
  // rules. The cases use 0 for fists.
  const std::int64_t pistol = rules.weapons.Index("pistol"), shotgun = rules.weapons.Index("shotgun");
  const commandCase cases[] = {
      {"add", [&] { return zonetest::add(zonetest::playerCar(rules, 99, 5, 5)); },
       [](OneZone& s) { EXPECT_EQ(s.car(99).State.X, 5); }},
      {"addPerson", [&] { return zonetest::add(zonetest::person(rules, 98, 6, 6)); },
       [](OneZone& s) { EXPECT_EQ(s.body(98).State.Y, 6); }},
      {"remove car", [] { return idCommand(&command::remove, playerCar); },
       [](OneZone& s) { EXPECT_EQ(s.zone.cars.count(playerCar), 0u); }},
      {"remove person", [] { return idCommand(&command::remove, alive); },
       [](OneZone& s) { EXPECT_EQ(s.zone.persons.count(alive), 0u); }},
      {"inputs to a car",
       [] {
         // A message carries the number of its newest input and lists inputs newest first, so
         // these two blanks are numbers 2 and 1. Both follow the initial LastInput of 0 and are
         // kept.
         return zonetest::inputsFor(playerCar, zonetest::message(2, {{}, {}}));
       },
       [](OneZone& s) { EXPECT_EQ(s.car(playerCar).Inputs.pendingCount(), 2); }},
      {"inputs to a person", [] { return zonetest::inputsFor(alive, zonetest::message(1, {{}})); },
       [](OneZone& s) { EXPECT_EQ(s.body(alive).Inputs.pendingCount(), 1); }},
      {"addWalker", [&] { return zonetest::add(zonetest::walker(rules, 97, 7, 7)); },
       [](OneZone& s) { EXPECT_EQ(s.walk(97).X, 7); }},
      {"dropWalker", [] { return idCommand(&command::dropWalker, plain); },
       [](OneZone& s) { EXPECT_EQ(s.zone.walkers.count(plain), 0u); }},
      {"pursue",
       [] {
         command c = idCommand(&command::pursue, npcCar);
         c.on = true, c.tx = 3, c.ty = 4;
         return c;
       },
       [](OneZone& s) {
         const traffic::Driver& d = *s.car(npcCar).Driver;
         EXPECT_TRUE(d.Pursue);
         EXPECT_EQ(d.TX, 3);
         EXPECT_EQ(d.TY, 4);
         // Direct is not part of the command: pursue takes it from the police rules.
         EXPECT_EQ(d.Direct, s.rules.police.DirectChase);
       }},
      {"chaseWith gives the weapon full and selects it",
       [&] {
         command c = idCommand(&command::chaseWith, plain);
         c.suspect = 77, c.weapon = pistol;
         return c;
       },
       [&](OneZone& s) {
         const traffic::Walker& w = s.walk(plain);
         EXPECT_EQ(w.Chase, 77u);
         EXPECT_EQ(w.Arms.Held(), pistol);
         // Sel counts from one with 0 for fists, so the weapon selected by Sel = 1 lies in
         // Slots[0].
         EXPECT_EQ(w.Arms.Slots[0].Ammo, s.rules.weapons.Get(pistol)->AmmoMax);
       }},
      {"repair", [] { return idCommand(&command::repair, playerCar); },
       [](OneZone& s) {
         // The loop below lowers Durability to 1 first, so this holds only if the repair really
         // restored the model's full value.
         EXPECT_EQ(s.car(playerCar).State.Durability, s.rules.params(s.car(playerCar).Model).Durability);
       }},
      {"freeze",
       [] {
         command c = idCommand(&command::freeze, fleeing);
         c.freezeFor = 4;
         return c;
       },
       [](OneZone& s) {
         EXPECT_EQ(s.walk(fleeing).Wait, 4);
         EXPECT_EQ(s.walk(fleeing).Flee, 0);
       }},
      {"hail",
       [] {
         command c = idCommand(&command::hail, plain);
         c.hailFor = 5;
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.walk(plain).Hail, 5); }},
      {"scare makes a fighter fight",
       [] {
         command c = idCommand(&command::scare, fighter);
         c.foe = 66;
         return c;
       },
       [](OneZone& s) {
         EXPECT_EQ(s.walk(fighter).Fight, s.rules.combat.FightTime);
         EXPECT_EQ(s.walk(fighter).Foe, 66u);
       }},
      {"scare makes anyone else flee", [] { return idCommand(&command::scare, plain); },
       [](OneZone& s) {
         EXPECT_EQ(s.walk(plain).Flee, s.rules.combat.FleeTime);
         EXPECT_EQ(s.walk(plain).FleeSpeed, s.rules.combat.FleeSpeed);
       }},
      {"wallet",
       [] {
         command c = idCommand(&command::wallet, plain);
         c.amount = 40;
         // The amount is added to the wallet, not stored over it: the loop puts 10 in, and 10 + 40
         // gives the 50 checked below.
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.walk(plain).Wallet, 50); }},
      {"stopDriver", [] { return idCommand(&command::stopDriver, npcCar); },
       [](OneZone& s) {
         EXPECT_FALSE(s.car(npcCar).Driver.has_value());
         EXPECT_TRUE(s.car(npcCar).Parked);
       }},
      {"take clears the police flag",
       [] {
         command c = idCommand(&command::take, npcCar);
         // The command brings the number to count on from. With LastInput at 500 the car then
         // keeps inputs 501 to 564, given the window of 64.
         c.lastInput = 500;
         return c;
       },
       [](OneZone& s) {
         const city::Car& c = s.car(npcCar);
         EXPECT_FALSE(c.Driver.has_value());
         EXPECT_FALSE(c.Parked);
         EXPECT_FALSE(c.Police);
         EXPECT_EQ(c.Inputs.LastInput, 500u);
       }},
      {"park", [] { return idCommand(&command::park, playerCar); },
       [](OneZone& s) { EXPECT_TRUE(s.car(playerCar).Parked); }},
      {"volley",
       [] {
         command c;
         // Volley, bang, fire and douse have no target id. The command carries the whole value,
         // and the zone's list grows from none to one.
         c.volley = city::volley{playerCar, 1, 0, true};
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.zone.volleys.size(), 1u); }},
      {"bang",
       [] {
         command c;
         c.bang = city::bang{};
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.zone.bangs.size(), 1u); }},
      {"fire",
       [] {
         command c;
         c.fire = city::fireSpot{};
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.zone.fireSpots.size(), 1u); }},
      {"douse",
       [] {
         command c;
         c.douse = city::douse{};
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.zone.douses.size(), 1u); }},
      {"pickup of a dead person", [] { return idCommand(&command::pickup, deadBody); },
       [](OneZone& s) { EXPECT_EQ(s.body(deadBody).Vitals.DeadFor, s.rules.combat.BodyTime); }},
      {"pickup of a dead walker", [] { return idCommand(&command::pickup, deadWalker); },
       [](OneZone& s) { EXPECT_EQ(s.walk(deadWalker).Vitals.DeadFor, s.rules.combat.BodyTime); }},
      {"armed",
       [] {
         command c = idCommand(&command::armed, playerCar);
         c.on = true;
         return c;
       },
       [](OneZone& s) { EXPECT_TRUE(s.car(playerCar).Armed); }},
      {"yield",
       [] {
         command c = idCommand(&command::yield, npcCar);
         c.yieldFor = 2.5;
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.car(npcCar).Driver->Yield, 2.5); }},
      {"emptyWallet", [] { return idCommand(&command::emptyWallet, plain); },
       [](OneZone& s) { EXPECT_EQ(s.walk(plain).Wallet, 0); }},
      {"chaseWith with weapon 0 selects fists and a new suspect resets the hold",
       [] {
         command c = idCommand(&command::chaseWith, fighter);
         // The weapon is left unset, which is the case of weapon 0. Suspect 5 differs from the one
         // the fighter had, so the Hold of 2 set in the loop must drop to 0.
         c.suspect = 5;
         return c;
       },
       [](OneZone& s) {
         EXPECT_EQ(s.walk(fighter).Arms.Sel, 0);
         EXPECT_EQ(s.walk(fighter).Hold, 0);
       }},
      {"chaseWith with an unknown weapon gives nothing",
       [] {
         command c = idCommand(&command::chaseWith, plain);
         // The index is meant to lie outside the weapon table. The chase may still start, but the
         // walker's hands must stay empty.
         c.suspect = 5, c.weapon = 250;
         return c;
       },
       [](OneZone& s) { EXPECT_EQ(s.walk(plain).Arms.Held(), 0); }},
      // Give tops up a weapon already carried without selecting it.
      {"chaseWith with the weapon in the other slot fills it and keeps the selection",
       [&] {
         command c = idCommand(&command::chaseWith, lying);
         // The shotgun goes from 2 rounds to its maximum in the second slot. The pistol stays
         // selected with its 3 rounds.
         c.suspect = 5, c.weapon = shotgun;
         return c;
       },
       [&](OneZone& s) {
         const traffic::Walker& w = s.walk(lying);
         EXPECT_EQ(w.Arms.Held(), pistol);
         EXPECT_EQ(w.Arms.Slots[1].Ammo, s.rules.weapons.Get(shotgun)->AmmoMax);
         EXPECT_EQ(w.Arms.Slots[0].Ammo, 3);
       }},
      {"chaseWith with the weapon held changes nothing of the arms",
       [&] {
         command c = idCommand(&command::chaseWith, lying);
         // Unlike the case before, the weapon is already in hand, so there is no refill and the
         // pistol keeps its 3 rounds.
         c.suspect = 5, c.weapon = pistol;
         return c;
       },
       [&](OneZone& s) {
         const traffic::Walker& w = s.walk(lying);
         EXPECT_EQ(w.Arms.Held(), pistol);
         EXPECT_EQ(w.Arms.Slots[0].Ammo, 3);
       }},
  };
  for (const commandCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets a fresh scene, so a removed or parked entity cannot leak into the next one.
    OneZone s = commandScene();
    // The walker lying down carries a pistol selected and a shotgun in its second slot.
    s.walk(lying).Arms.Slots = {sim::Slot{pistol, 3}, sim::Slot{shotgun, 2}};
    // Selects the first slot, the pistol. The two cases on the lying walker's arms need a selected
    // weapon and another one to tell apart.
    s.walk(lying).Arms.Sel = 1;
    // These values are set so that a change can be seen: a Hold to reset, a Wallet to add to or
    // empty, and a damaged car to repair. With the defaults some checks would pass even if the
    // command did nothing.
    s.walk(fighter).Hold = 2;
    s.walk(plain).Wallet = 10;
    s.car(playerCar).State.Durability = 1;
    s.car(playerCar).Sides = {1, 1, 1, 1};
    s.apply(tc.make());
    tc.check(s);
  }
}

// Commands that the table says leave their target as it was.
TEST(ZoneCommands, RefusedCasesChangeNothing) {
  const zonetest::Rules rules = zonetest::openRules();
  // Builds an id command and lets set fill in its arguments, so that each refusal comes from the
  // state of the target and not from a missing argument.
  auto with = [](std::uint32_t command::*part, std::uint32_t id, auto&& set) {
    command c = idCommand(part, id);
    set(c);
    return c;
  };
  auto none = [](command&) {};
  const struct {
    const char* name;
    std::function<command()> make;
  } cases[] = {
      {"pursue on a car without a driver",
       [&] { return with(&command::pursue, playerCar, [](command& c) { c.on = true; }); }},
      {"yield on a car without a driver",
       [&] { return with(&command::yield, playerCar, [](command& c) { c.yieldFor = 1; }); }},
      {"repair of a burning car", [&] { return with(&command::repair, burningCar, none); }},
      {"repair of a wreck", [&] { return with(&command::repair, wreckCar, none); }},
      {"hail on a fleeing walker", [&] { return with(&command::hail, fleeing, [](command& c) { c.hailFor = 3; }); }},
      {"hail on a walker lying down", [&] { return with(&command::hail, lying, [](command& c) { c.hailFor = 3; }); }},
      {"hail on a dead walker", [&] { return with(&command::hail, deadWalker, [](command& c) { c.hailFor = 3; }); }},
      {"pickup of a living person", [&] { return with(&command::pickup, alive, none); }},
      {"pickup of a living walker", [&] { return with(&command::pickup, plain, none); }},
      {"inputs for an id the zone lacks", [&] { return zonetest::inputsFor(404, zonetest::message(1, {{}})); }},
      {"stopDriver of a person", [&] { return with(&command::stopDriver, alive, none); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneZone s = commandScene();
    // Taken after the scene is complete, so the only thing between the two digests is the one
    // command under test.
    const std::uint64_t before = digest(s.zone);
    s.apply(tc.make());
    EXPECT_EQ(digest(s.zone), before);
  }
}

TEST(ZoneCommands, ScareOnADeadWalkerOnlyStopsItsWait) {
  OneZone s = commandScene();
  // Wait must start above zero, or the check that it ends at 0 would hold even if scare skipped
  // the dead walker altogether.
  s.walk(deadWalker).Wait = 3;
  s.apply(idCommand(&command::scare, deadWalker));
  EXPECT_EQ(s.walk(deadWalker).Wait, 0);
  EXPECT_EQ(s.walk(deadWalker).Flee, 0);
  EXPECT_EQ(s.walk(deadWalker).Fight, 0);
}

TEST(ZoneCommands, UntourActsOnAPersonElseACar) {
  OneZone s = commandScene();
  // Both flags start set, so each has to be cleared by its own command: Tour on the person,
  // Training on the car.
  s.body(alive).Tour = true;
  s.car(playerCar).Training = true;
  s.apply(idCommand(&command::untour, alive));
  s.apply(idCommand(&command::untour, playerCar));
  EXPECT_FALSE(s.body(alive).Tour);
  EXPECT_FALSE(s.car(playerCar).Training);
}

TEST(ZoneCommands, TakeAndParkForgetWaitingInputsAndACancel) {
  for (auto part : {&command::take, &command::park}) {
    OneZone s = commandScene();
    wire::Input cancel;
    cancel.Cancel = true;
    // Newest first, the cancel is number 1 and the blanks are 3 and 2. Taking one input below
    // therefore raises the cancel flag and leaves two waiting, so take and park have both kinds of
    // leftover to clear.
    s.apply(zonetest::inputsFor(playerCar, zonetest::message(3, {{}, {}, cancel})));
    ASSERT_TRUE(s.car(playerCar).Inputs.next().has_value());  // applies the cancel press
    ASSERT_TRUE(s.car(playerCar).Inputs.cancel);
    s.apply(idCommand(part, playerCar));
    EXPECT_EQ(s.car(playerCar).Inputs.pendingCount(), 0);
    EXPECT_FALSE(s.car(playerCar).Inputs.cancel);
  }
}

TEST(ZoneCommands, AWalletBeyondTheRangeStopsAtItsEnd) {
  OneZone s = commandScene();
  // Only 1 below the largest value, so adding 10 would overflow a signed 64-bit number. The wallet
  // must stop at the maximum and not wrap to a negative sum.
  s.walk(plain).Wallet = std::numeric_limits<std::int64_t>::max() - 1;
  command c = idCommand(&command::wallet, plain);
  c.amount = 10;
  s.apply(std::move(c));
  EXPECT_EQ(s.walk(plain).Wallet, std::numeric_limits<std::int64_t>::max());
}

TEST(ZoneCommands, AnUnknownIdDoesNothingForEveryIdPart) {
  // An id part added to command belongs in this list as well, since nothing else here checks all
  // of them against an unknown id.
  const std::uint32_t command::*parts[] = {
      &command::remove, &command::dropWalker, &command::pursue,      &command::chaseWith, &command::arm,
      &command::stow,   &command::repair,     &command::freeze,      &command::hail,      &command::scare,
      &command::wallet, &command::stopDriver, &command::emptyWallet, &command::take,      &command::park,
      &command::untour, &command::pickup,     &command::armed,       &command::yield};
  for (auto part : parts) {
    OneZone s = commandScene();
    const std::uint64_t before = digest(s.zone);
    // The list holds pointers to const members, which idCommand does not accept, so the cast takes
    // the const off again. The members themselves are writable, so setting one through the result
    // is fine.
    command c = idCommand(const_cast<std::uint32_t command::*>(part), 404);
    // Every argument gets a non-zero value, whichever part is tested. If a command reached some
    // entity in spite of the unknown id, it would then be likely to leave a trace in the digest.
    c.on = true, c.amount = 5, c.freezeFor = 1, c.hailFor = 1, c.yieldFor = 1, c.suspect = 1, c.lastInput = 9;
    s.apply(std::move(c));
    EXPECT_EQ(digest(s.zone), before);
  }
}

TEST(ZoneCommands, OnlyTheFirstSetPartInTheTablesOrderActs) {
  const zonetest::Rules rules = zonetest::openRules();
  // Each command here sets two parts. The check looks for the effect of the earlier one and for
  // the absence of the later one's.
  const struct {
    const char* name;
    std::function<command()> make;
    std::function<void(OneZone&)> check;
  } cases[] = {
      {"add before remove",
       [&] {
         command c = zonetest::add(zonetest::playerCar(rules, 99, 5, 5));
         c.remove = playerCar;
         return c;
       },
       [](OneZone& s) {
         EXPECT_EQ(s.zone.cars.count(99), 1u);
         EXPECT_EQ(s.zone.cars.count(playerCar), 1u);
       }},
      {"remove before inputs",
       [&] {
         command c = zonetest::inputsFor(playerCar, zonetest::message(1, {{}}));
         // Set after the inputs, yet it wins: precedence follows the order in which the zone tests
         // the parts, not the order of assignment.
         c.remove = alive;
         return c;
       },
       [](OneZone& s) {
         EXPECT_EQ(s.zone.persons.count(alive), 0u);
         EXPECT_EQ(s.car(playerCar).Inputs.pendingCount(), 0);
       }},
      {"dropWalker before wallet",
       [] {
         command c = idCommand(&command::wallet, fighter);
         c.amount = 9;
         c.dropWalker = plain;
         return c;
       },
       [](OneZone& s) {
         EXPECT_EQ(s.zone.walkers.count(plain), 0u);
         EXPECT_EQ(s.walk(fighter).Wallet, 0);
       }},
      {"park before volley",
       [] {
         command c = idCommand(&command::park, playerCar);
         c.volley = city::volley{};
         return c;
       },
       [](OneZone& s) {
         EXPECT_TRUE(s.car(playerCar).Parked);
         EXPECT_TRUE(s.zone.volleys.empty());
       }},
      {"an id part of an unknown entity still shadows the later ones",
       [] {
         command c = idCommand(&command::repair, 404);
         // The part is chosen by being set, before its id is looked up. Repair of 404 finds no
         // car, but the command is used up and the park is not tried.
         c.park = playerCar;
         return c;
       },
       [](OneZone& s) { EXPECT_FALSE(s.car(playerCar).Parked); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneZone s = commandScene();
    s.apply(tc.make());
    tc.check(s);
  }
}

TEST(ZoneCommands, TheInboxIsAppliedInOrderAtTheNextStepAndEmptied) {
  OneZone s = commandScene();
  s.send(zonetest::add(zonetest::playerCar(s.rules, 99, 5, 5)));
  // Parking car 99 can only work if the add sent before it has been applied, so the Parked check
  // proves the order of the inbox. In the reverse order the park would meet an unknown id.
  s.send(idCommand(&command::park, 99));
  EXPECT_EQ(s.zone.cars.count(99), 0u);  // nothing happens before the step
  s.step();
  EXPECT_TRUE(s.car(99).Parked);
  EXPECT_TRUE(s.zone.inbox.empty());
}

// The input window: which sequence numbers are kept.
TEST(InputQueue, KeepsOnlyTheSixtyFourNumbersAfterTheLastApplied) {
  // A message with newest n and count c carries numbers n - c + 1 to n, and the queue keeps those
  // from last + 1 to last + 64. With last = 100 the far edge is 164: message 98 to 102 keeps 101
  // and 102, and 165 is dropped.
  const struct {
    const char* name;
    // Numbers are 32 bits wide and wrap. In the last row the message holds 0xfffffffe, 0xffffffff,
    // 0 and 1. The first equals the last applied and is dropped, and the other three count as
    // later although two are smaller.
    std::uint32_t last, newest;
    int count;
    std::vector<std::uint32_t> kept;
  } cases[] = {
      {"all beyond the window", 100, 170, 3, {}},
      {"some at or before the last applied", 100, 102, 5, {101, 102}},
      {"the window's far edge", 100, 164, 2, {163, 164}},
      {"one past the far edge", 100, 165, 1, {}},
      {"across the wrap of the numbers", 0xfffffffeu, 1, 4, {0xffffffffu, 0, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    city::inputQueue q;
    q.LastInput = tc.last;
    q.queue(zonetest::message(tc.newest, std::vector<wire::Input>(static_cast<std::size_t>(tc.count))));
    // The count and the loop work together: each expected number is waiting, and an equal count
    // means nothing else was kept.
    EXPECT_EQ(q.pendingCount(), static_cast<int>(tc.kept.size()));
    for (std::uint32_t s : tc.kept) EXPECT_TRUE(q.waiting(s)) << s;
  }
}

TEST(InputQueue, AResentNumberTakesTheNewCopy) {
  city::inputQueue q;
  q.queue(zonetest::message(1, {zonetest::drive(10)}));
  // Newest first, so 30 is number 2 and 20 is number 1 again. The resend replaces the 10 without
  // adding an entry, and next then hands them out by number: 20, then 30.
  q.queue(zonetest::message(2, {zonetest::drive(30), zonetest::drive(20)}));
  EXPECT_EQ(q.pendingCount(), 2);
  EXPECT_EQ(q.next()->Throttle, 20);
  EXPECT_EQ(q.next()->Throttle, 30);
  EXPECT_FALSE(q.next().has_value());
}

// Inputs applied by steps of a player's car.
struct windowStep {
  const char* name;
  std::vector<wire::InputMsg> sent;  // all sent before the first step
  // LastInput expected after each step. The length of this list also sets how many steps the case
  // runs.
  std::vector<std::uint32_t> lastAfterStep;
  // Uses reported by the first step only. Later steps are not checked for them.
  std::size_t usesFirstStep;
};

TEST(InputWindow, StepsApplyInputsInSequenceWithinTheLimit) {
  wire::Input use = zonetest::drive(100);
  use.Use = true;
  const std::vector<wire::Input> ten(10, zonetest::drive(100));
  // Traced with a limit of four: ten inputs go as 1 to 4, 5 to 8, then 9 and 10. In the message of
  // five the use is number 2, so the first step ends there and the second takes 3 to 5. In the gap
  // case 8 and 9 wait for number 1, so LastInput stays 0.
  const windowStep cases[] = {
      {"no input leaves LastInput", {}, {0, 0}, 0},
      {"ten waiting, four a tick", {zonetest::message(10, ten)}, {4, 8, 10, 10}, 0},
      {"a use as the second input ends the tick's inputs",
       {zonetest::message(5, {zonetest::drive(1), zonetest::drive(1), zonetest::drive(1), use, zonetest::drive(1)})},
       {2, 5},
       1},
      {"a gap stops everything after it", {zonetest::message(9, {zonetest::drive(1), zonetest::drive(1)})}, {0, 0}, 0},
      {"a duplicate message is applied once",
       {zonetest::message(2, {zonetest::drive(1), zonetest::drive(1)}),
        zonetest::message(2, {zonetest::drive(1), zonetest::drive(1)})},
       {2, 2},
       0},
  };
  for (const windowStep& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneZone s(zonetest::openRules());
    // The expected numbers in the table assume this limit, so a changed rule stops the test here
    // and does not show up as puzzling mismatches.
    ASSERT_EQ(s.rules.maxInputs, 4);
    s.send(zonetest::add(zonetest::playerCar(s.rules, 1, 50, 50)));
    // This step only lets the car in. The steps counted in the table start after it, with all
    // messages already in the inbox.
    s.step();
    for (const wire::InputMsg& m : tc.sent) s.send(zonetest::inputsFor(1, m));
    for (std::size_t i = 0; i < tc.lastAfterStep.size(); ++i) {
      s.step();
      EXPECT_EQ(s.zone.view.at(0).LastInput, tc.lastAfterStep[i]) << "step " << i;
      if (i == 0) {
        EXPECT_EQ(s.zone.uses.size(), tc.usesFirstStep);
      }
    }
  }
}

TEST(InputWindow, AMissingInputArrivingLateReleasesTheOnesAfterIt) {
  OneZone s(zonetest::openRules());
  s.send(zonetest::add(zonetest::playerCar(s.rules, 1, 50, 50)));
  s.send(zonetest::inputsFor(1, zonetest::message(6, {zonetest::drive(1), zonetest::drive(1)})));  // 6, 5
  s.step();
  EXPECT_EQ(s.car(1).Inputs.LastInput, 0u);
  // Fills the gap below 5 and 6, which have been waiting since the first message. The next step
  // spends its limit of four on 1 to 4, so 5 and 6 need one more.
  s.send(zonetest::inputsFor(1, zonetest::message(4, {{}, {}, {}, {}})));  // 4..1
  s.step();
  EXPECT_EQ(s.car(1).Inputs.LastInput, 4u);
  s.step();
  EXPECT_EQ(s.car(1).Inputs.LastInput, 6u);
}

TEST(InputWindow, WithoutInputsAMovingPlayerCarKeepsItsStateExactly) {
  OneZone s(zonetest::openRules());
  city::Car c = zonetest::playerCar(s.rules, 1, 50, 50);
  // A speed makes the test meaningful: a step that moved the car without an input would change X
  // from 50, and any drag would lower VX. The comparisons are exact, with no tolerance.
  c.State.VX = 5;
  s.send(zonetest::add(std::move(c)));
  s.step();
  const sim::CarState& st = s.car(1).State;
  EXPECT_EQ(st.X, 50);
  EXPECT_EQ(st.VX, 5);
}

TEST(InputWindow, APersonsUseIsReportedAndEndsItsInputs) {
  OneZone s(zonetest::openRules());
  s.send(zonetest::add(zonetest::person(s.rules, 2, 50, 50)));
  wire::Input use;
  use.Use = true;
  // The use is number 2 of three. The step applies 1 and 2 and then stops, so LastInput is 2
  // although 3 has also arrived and the limit would allow it.
  s.send(zonetest::inputsFor(2, zonetest::message(3, {{}, use, {}})));
  s.step();
  ASSERT_EQ(s.zone.uses.size(), 1u);
  EXPECT_EQ(s.zone.uses[0].ID, 2u);
  EXPECT_EQ(s.body(2).Inputs.LastInput, 2u);
}

TEST(InputWindow, ACancelIsReportedOnceAndTheCarsKeysActOnPress) {
  OneZone s(zonetest::openRules());
  s.send(zonetest::add(zonetest::playerCar(s.rules, 1, 50, 50)));
  wire::Input cancel, lights, horn;
  cancel.Cancel = true;
  lights.Lights = true;
  horn.Hold = true;
  horn.Lights = true;  // still held: no second toggle
  // Newest first, so the car sees cancel as 1, lights as 2 and horn as 3, all within one step's
  // limit. Lights toggles at 2 and is still down at 3. A second toggle there would switch them
  // back on and fail the LightsOff check.
  s.send(zonetest::inputsFor(1, zonetest::message(3, {horn, lights, cancel})));
  s.step();
  // The braces make a list holding the single id 1, the car that cancelled.
  EXPECT_EQ(s.zone.cancels, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(s.zone.view[0].LightsOff);
  EXPECT_TRUE(s.zone.view[0].Horn);
  s.step();
  // The report lasts for one step: with no new input, the next step starts with an empty list.
  EXPECT_TRUE(s.zone.cancels.empty());
}

TEST(InputWindow, AttackFlashesTheLightsOnlyInAnUnarmedCar) {
  for (bool armed : {false, true}) {
    OneZone s(zonetest::openRules());
    city::Car c = zonetest::playerCar(s.rules, 1, 50, 50);
    // The same attack input goes to both cars, so the difference in Flash can only come from this
    // flag.
    c.Armed = armed;
    s.send(zonetest::add(std::move(c)));
    wire::Input attack;
    attack.Attack = true;
    s.send(zonetest::inputsFor(1, zonetest::message(1, {attack})));
    s.step();
    EXPECT_EQ(s.zone.view[0].Flash, !armed);
  }
}

}  // namespace

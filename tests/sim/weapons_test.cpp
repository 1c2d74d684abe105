/*
 * Checks how a weapons file is loaded or refused, and how Arms takes, fires and gives up weapons.
 * Weapons go by number: Index turns an id into its place in the list counted from 1, Get turns the
 * number back into the weapon, and 0 stands for none. Give puts a number and its ammo into a slot,
 * Fire spends from the selected slot and starts the Wait that blocks the next shot, and Empty
 * hands back what the slots held. The Arms tests use the hand-built kit and so do not depend on
 * the bundled data.
 */
#include "sim/weapons.h"

#include <gtest/gtest.h>

#include <set>

#include "sim/support/maps.h"

namespace {

// The list is the inside of the JSON array: objects joined by commas, or nothing for an empty
// array.
std::string weaponsText(const std::string& list, int slots = 2) {
  return R"({"slots":)" + std::to_string(slots) + R"(,"weapons":[)" + list + "]}";
}

// Passes every check of the loader, so a case that adds something wrong to it fails for that
// alone.
const std::string pistol = R"({"id":"pistol","pellets":1,"range":20,"cooldown":0.5,"ammo_max":30})";

TEST(Weapons, LoadErrors) {
  std::string many;
  // One more than the 250 allowed; the comma goes before every entry but the first.
  for (int i = 0; i < 251; ++i) many += (i ? "," : "") + pistol;
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    std::string want;
    bool prefix;
  };
  const std::string count = "weapons: need 1..250 weapons and 1..2 slots";
  // Each weapon case leaves out one required field, and an absent number fails like a zero. The
  // stick has no range and follows a valid pistol, which shows that the error names the weapon at
  // fault and not the first in the list. A rocket passes without a fuse check of its own, so only
  // the grenade case is about the fuse.
  const Case cases[] = {
      {"missing", "", "read weapons: open ", true},
      {"bad json", "{", "parse weapons: json: ", true},
      {"fraction pellets", weaponsText(R"({"id":"x","pellets":1.5})"), "parse weapons: json: ", true},
      {"no weapons", weaponsText(""), count, false},
      {"251 weapons", weaponsText(many), count, false},
      {"zero slots", weaponsText(pistol, 0), count, false},
      {"three slots", weaponsText(pistol, 3), count, false},
      {"zero range", weaponsText(pistol + R"(,{"id":"stick","pellets":1,"cooldown":1,"ammo_max":1})"),
       R"(weapon "stick": pellets, range, cooldown and ammo_max must be positive)", false},
      {"explosive without speed",
       weaponsText(
           R"({"id":"rpg","pellets":1,"range":9,"cooldown":1,"ammo_max":1,"projectile":"rocket","blast_radius":2})"),
       R"(weapon "rpg": an explosive needs speed, blast_radius or fire_radius (and a grenade a fuse))", false},
      {"explosive without radius",
       weaponsText(R"({"id":"rpg","pellets":1,"range":9,"cooldown":1,"ammo_max":1,"projectile":"rocket","speed":9})"),
       R"(weapon "rpg": an explosive needs speed, blast_radius or fire_radius (and a grenade a fuse))", false},
      {"grenade without fuse",
       weaponsText(
           R"({"id":"nade","pellets":1,"range":9,"cooldown":1,"ammo_max":1,"projectile":"grenade","speed":9,"blast_radius":2})"),
       R"(weapon "nade": an explosive needs speed, blast_radius or fire_radius (and a grenade a fuse))", false},
      {"fire without time",
       weaponsText(
           R"({"id":"fire","pellets":1,"range":9,"cooldown":1,"ammo_max":1,"projectile":"molotov","speed":9,"fire_radius":2})"),
       R"(weapon "fire": fire_radius needs fire_time)", false},
  };
  for (const auto& c : cases) {
    // An empty text becomes nullptr, for which fileOrMissing returns a path that does not exist.
    auto r = sim::LoadWeapons(
        simtest::fileOrMissing(std::string("weapons-") + c.name + ".json", c.text.empty() ? nullptr : c.text.c_str()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(simtest::errorIs(r.error(), c.want, c.prefix)) << c.name;
  }
}

TEST(Weapons, BundledFile) {
  auto r = sim::LoadWeapons(std::string(CITY_SOURCE_DIR) + "/data/weapons.json");
  ASSERT_TRUE(r) << r.error().text();
  std::set<std::string> projectiles;
  for (const char* id : {"pistol", "shotgun", "smg", "rocket", "grenade", "molotov", "taser"}) {
    // An unknown id gives Index 0 and so a null Get, which the check below turns into a failure
    // that names the id.
    const sim::Weapon* w = r->Get(r->Index(id));
    ASSERT_NE(w, nullptr) << id;
    projectiles.insert(w->Projectile);
  }
  EXPECT_EQ(projectiles.count("grenade"), 1u);
  EXPECT_GT(r->Get(r->Index("shotgun"))->Pellets, 1);
  EXPECT_GT(r->Get(r->Index("taser"))->Stun, 0);
  EXPECT_GT(r->Get(r->Index("molotov"))->FireRadius, 0);
  EXPECT_NE(r->Index(r->OfficerTaser), 0);
}

// Three weapons: 1 pistol (ammo_max 30), 2 smg (ammo_max 100), 3 shotgun (ammo_max 8).
sim::Weapons kit(std::int64_t slots = 2) {
  // Filled in directly, without the loader's checks, so pellets and range can stay unset.
  sim::Weapons w;
  w.Slots = slots;
  // The first element spells out std::pair because the bare braces after it give the compiler no
  // type to deduce.
  for (auto [id, most] : {std::pair{"pistol", 30}, {"smg", 100}, {"shotgun", 8}}) {
    sim::Weapon x;
    x.ID = id;
    x.Cooldown = 0.5;
    x.AmmoMax = most;
    w.List.push_back(x);
  }
  return w;
}

// Numbers run from 1 to the size of the list; those outside it give nullptr and not an error.
TEST(Weapons, GetAndIndex) {
  const auto w = kit();
  EXPECT_EQ(w.Get(0), nullptr);
  EXPECT_EQ(w.Get(4), nullptr);
  EXPECT_EQ(w.Get(-1), nullptr);
  EXPECT_EQ(w.Get(2)->ID, "smg");
  EXPECT_EQ(w.Index("shotgun"), 3);
  EXPECT_EQ(w.Index("bazooka"), 0);
  EXPECT_EQ(sim::Weapons{}.Get(1), nullptr);  // not loaded
}

TEST(Arms, Give) {
  using sim::Slot;
  struct Case {
    const char* name;
    std::int64_t slots;
    sim::Arms start;
    std::int64_t n, ammo;
    std::optional<Slot> wantOut;
    Slot want0, want1;
    std::int64_t wantSel;
  };
  const sim::Arms none{};
  const sim::Arms pistolHeld{{Slot{1, 10}, Slot{}}, 1, 0, 0, 0, 0};
  const sim::Arms bothFists{{Slot{1, 10}, Slot{2, 50}}, 0, 0, 0, 0, 0};
  const sim::Arms bothSecond{{Slot{1, 10}, Slot{2, 50}}, 2, 0, 0, 0, 0};
  // In the case that adds ammo, 50 + 70 = 120 is cut to the smg's 100. With INT64_MAX on top of 10
  // cartridges a plain sum would overflow before it could be capped, so Give has to limit the
  // amount first. When both slots are full, the old weapon comes back with its ammo; an unknown
  // weapon or zero ammo changes nothing.
  const Case cases[] = {
      {"into the first empty slot", 2, none, 1, 12, std::nullopt, {1, 12}, {}, 1},
      {"capped at ammo_max", 2, none, 1, 99, std::nullopt, {1, 30}, {}, 1},
      {"second weapon takes slot 2 and is selected", 2, pistolHeld, 2, 5, std::nullopt, {1, 10}, {2, 5}, 2},
      {"same weapon adds ammo, selection kept", 2, bothFists, 2, 70, std::nullopt, {1, 10}, {2, 100}, 0},
      {"huge ammo does not overflow", 2, pistolHeld, 1, INT64_MAX, std::nullopt, {1, 30}, {}, 1},
      {"full, fists selected: slot 1 replaced", 2, bothFists, 3, 4, Slot{1, 10}, {3, 4}, {2, 50}, 1},
      {"full, slot 2 selected: slot 2 replaced", 2, bothSecond, 3, 4, Slot{2, 50}, {1, 10}, {3, 4}, 2},
      {"one slot only: replaces slot 1", 1, pistolHeld, 2, 5, Slot{1, 10}, {2, 5}, {}, 1},
      {"unknown weapon", 2, none, 9, 5, std::nullopt, {}, {}, 0},
      {"no ammo", 2, none, 1, 0, std::nullopt, {}, {}, 0},
  };
  for (const auto& c : cases) {
    sim::Arms a = c.start;
    auto out = a.Give(kit(c.slots), c.n, c.ammo);
    EXPECT_EQ(out, c.wantOut) << c.name;
    EXPECT_EQ(a.Slots[0], c.want0) << c.name;
    EXPECT_EQ(a.Slots[1], c.want1) << c.name;
    EXPECT_EQ(a.Sel, c.wantSel) << c.name;
  }
}

TEST(Arms, OneSlotOnlyEverFillsTheFirst) {
  sim::Arms a;
  const auto w = kit(1);
  // Each weapon replaces the one before it. The second smg therefore ends with 3 cartridges and
  // not 6, as the shotgun had pushed the first one out.
  for (std::int64_t n : {1, 2, 3, 2}) a.Give(w, n, 3);
  EXPECT_EQ(a.Slots[1], sim::Slot{});
  EXPECT_EQ(a.Slots[0], (sim::Slot{2, 3}));
}

TEST(Arms, FireSelectEmpty) {
  const auto w = kit();
  sim::Arms a;
  EXPECT_EQ(a.Fire(w, 1), nullptr);  // fists
  a.Give(w, 1, 2);
  a.Give(w, 2, 5);
  // Giving the smg selected slot 2, so the pistol has to be chosen again.
  a.Select(1);
  const sim::Weapon* shot = a.Fire(w, 2);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->ID, "pistol");
  EXPECT_EQ(a.Wait, 1);  // scale × cooldown
  EXPECT_EQ(a.Slots[0].Ammo, 1);
  EXPECT_EQ(a.Fire(w, 1), nullptr);  // still cooling down
  a.Wait = 0;
  EXPECT_NE(a.Fire(w, 1), nullptr);  // the last cartridge
  EXPECT_EQ(a.Slots[0], sim::Slot{});
  EXPECT_EQ(a.Sel, 0);
  // Only the two shots that left the gun count, not the tries with fists or during the cooldown.
  EXPECT_EQ(a.Shots, 2);

  a.Select(1);  // empty slot: ignored
  EXPECT_EQ(a.Sel, 0);
  a.Select(2);
  EXPECT_EQ(a.Held(), 2);
  a.Select(3);  // no such slot
  EXPECT_EQ(a.Sel, 2);
  EXPECT_TRUE(a.Armed());
  a.Select(0);
  EXPECT_EQ(a.Held(), 0);

  a.Wait = 0.3;
  a.Shots = 255;
  // Slot 1 was freed by the last cartridge, so the shotgun goes there and the smg stays in slot 2.
  // Empty then returns them in slot order.
  a.Give(w, 3, 1);
  auto dropped = a.Empty();
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], (sim::Slot{3, 1}));
  EXPECT_EQ(dropped[1], (sim::Slot{2, 5}));
  EXPECT_FALSE(a.Armed());
  EXPECT_EQ(a.Sel, 0);
  EXPECT_EQ(a.Wait, 0.3);  // cooldown and shot counter stay
  EXPECT_EQ(a.Shots, 255);
}

TEST(Arms, ShotCounterWraps) {
  auto w = kit();
  // The smg normally holds 100, too few for the 256 shots needed to bring the counter from 0 past
  // 255 and back to 0.
  w.List[1].AmmoMax = 1000;
  sim::Arms a;
  a.Give(w, 2, 1000);
  for (int i = 0; i < 256; ++i) {
    // Clears the cooldown of the shot before, which would otherwise make Fire return nullptr.
    a.Wait = 0;
    ASSERT_NE(a.Fire(w, 1), nullptr) << i;
  }
  EXPECT_EQ(a.Shots, 0);
  // 1000 - 256 = 744: the ammo keeps falling while the counter wraps.
  EXPECT_EQ(a.Slots[0].Ammo, 744);
}

}  // namespace

// Weapons: the weapon list with its settings, and the weapons one body carries.
//
// weapons.json is read once at start-up and shared read-only. A weapon's number is its
// position in the list plus 1; 0 is no weapon (fists). Every operation on Arms takes the
// weapon list: a number the list does not hold (and every number, when the list is empty
// because the file was not loaded) is no weapon, so Give and Fire then do nothing.
// Arms lives in every person and walker record and holds no heap memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace sim {

struct Weapon {
  std::string ID;              // the name other rules give the weapon
  std::string Name;            // shown to players
  double Damage = 0;           // per hit to a body
  double CarDamage = 0;        // durability per hit off a car
  double Range = 0;            // blocks
  double Cooldown = 0;         // s between shots
  double Spread = 0;           // radians of scatter
  std::int64_t Pellets = 0;    // projectiles per shot
  std::int64_t AmmoMax = 0;    // most ammunition a slot holds
  std::int64_t CrateAmmo = 0;  // ammunition found in a crate
  std::int64_t Price = 0;      // dollars in an arms shop
  std::int64_t ShopAmmo = 0;   // ammunition sold with it
  std::string Projectile;      // empty: hits at once; "grenade": a grenade with a fuse
  double Speed = 0;            // projectile blocks/s
  double Fuse = 0;             // grenade fuse, s
  double BlastRadius = 0;      // blocks
  double BlastDamage = 0;      // to bodies
  double BlastCarDamage = 0;   // to cars
  double FireRadius = 0;       // blocks of the fire it starts
  double FireTime = 0;         // s that fire burns
  double Stun = 0;             // s a hit body lies stunned
  double CrateWeight = 0;      // relative chance in crates
  std::int64_t GangPrice = 0;  // dollars for gang members

  bool Explosive() const { return !Projectile.empty(); }
};

constexpr auto jsonFields(base::json::Tag<Weapon>) {
  using base::json::field;
  using W = Weapon;
  return std::tuple{field("id", &W::ID),
                    field("name", &W::Name),
                    field("damage", &W::Damage),
                    field("car_damage", &W::CarDamage),
                    field("range", &W::Range),
                    field("cooldown", &W::Cooldown),
                    field("spread", &W::Spread),
                    field("pellets", &W::Pellets),
                    field("ammo_max", &W::AmmoMax),
                    field("crate_ammo", &W::CrateAmmo),
                    field("price", &W::Price),
                    field("shop_ammo", &W::ShopAmmo),
                    field("projectile", &W::Projectile),
                    field("speed", &W::Speed),
                    field("fuse", &W::Fuse),
                    field("blast_radius", &W::BlastRadius),
                    field("blast_damage", &W::BlastDamage),
                    field("blast_car_damage", &W::BlastCarDamage),
                    field("fire_radius", &W::FireRadius),
                    field("fire_time", &W::FireTime),
                    field("stun", &W::Stun),
                    field("crate_weight", &W::CrateWeight),
                    field("gang_price", &W::GangPrice)};
}

// The number of weapon slots a body has; the file's slots may allow fewer.
inline constexpr std::int64_t ArmsSlots = 2;

// The longest weapon list a weapons file may hold.
inline constexpr std::size_t MaxWeapons = 250;

struct Weapons {
  std::vector<Weapon> List;
  std::int64_t Slots = 0;   // usable slots, 1 or 2
  double PickupRadius = 0;  // blocks
  std::int64_t CratesPerPlayer = 0;
  double CrateSpawnMin = 0;    // blocks
  double CrateSpawnMax = 0;    // blocks
  double CrateDropRadius = 0;  // blocks
  std::int64_t Shops = 0;
  double ShopSpacing = 0;  // blocks
  double ShopRadius = 0;   // blocks
  double ArmedCriminalShare = 0;
  std::int64_t OfficerShootLevel = 0;  // 0: never
  double NPCFireShare = 0;             // share of range within which an armed NPC fires
  double NPCCooldownScale = 0;         // factor on NPC shot cooldowns
  std::int64_t ConfiscateLevel = 0;    // 0: never
  double CarShotShow = 0;              // s
  double BlastShow = 0;                // s
  double MissileRadius = 0;            // blocks
  std::int64_t GangArmsRespect = 0;
  std::string OfficerTaser;            // weapon identifier
  std::int64_t OfficerTaserLevel = 0;  // 0: never
  double FireDamage = 0;               // per s to a body in a fire
  double PersonBurnTime = 0;           // s
  double FireCarDamage = 0;            // per s off a car
  std::int64_t FiresMax = 0;

  // The weapon numbered n, or nullptr.
  const Weapon* Get(std::int64_t n) const;
  // The number of the first weapon with this identifier, 0 when none.
  std::int64_t Index(std::string_view id) const;
};

constexpr auto jsonFields(base::json::Tag<Weapons>) {
  using base::json::field;
  using W = Weapons;
  return std::tuple{field("weapons", &W::List),
                    field("slots", &W::Slots),
                    field("pickup_radius", &W::PickupRadius),
                    field("crates_per_player", &W::CratesPerPlayer),
                    field("crate_spawn_min", &W::CrateSpawnMin),
                    field("crate_spawn_max", &W::CrateSpawnMax),
                    field("crate_drop_radius", &W::CrateDropRadius),
                    field("shops", &W::Shops),
                    field("shop_spacing", &W::ShopSpacing),
                    field("shop_radius", &W::ShopRadius),
                    field("armed_criminal_share", &W::ArmedCriminalShare),
                    field("officer_shoot_level", &W::OfficerShootLevel),
                    field("npc_fire_share", &W::NPCFireShare),
                    field("npc_cooldown_scale", &W::NPCCooldownScale),
                    field("confiscate_level", &W::ConfiscateLevel),
                    field("car_shot_show", &W::CarShotShow),
                    field("blast_show", &W::BlastShow),
                    field("missile_radius", &W::MissileRadius),
                    field("gang_arms_respect", &W::GangArmsRespect),
                    field("officer_taser", &W::OfficerTaser),
                    field("officer_taser_level", &W::OfficerTaserLevel),
                    field("fire_damage", &W::FireDamage),
                    field("person_burn_time", &W::PersonBurnTime),
                    field("fire_car_damage", &W::FireCarDamage),
                    field("fires_max", &W::FiresMax)};
}

struct Slot {
  std::int64_t Weapon = 0;  // weapon number, 0 empty
  std::int64_t Ammo = 0;

  friend bool operator==(const Slot&, const Slot&) = default;
};

// The weapons one body carries.
struct Arms {
  std::array<Slot, ArmsSlots> Slots{};
  std::int64_t Sel = 0;    // 0 fists, 1 or 2 the selected slot
  double Wait = 0;         // seconds until the next shot
  std::uint8_t Shots = 0;  // shots fired, wrapping; clients see its lowest bit flip
  double ShotLen = 0;      // length of the last shot shown
  double ShotAngle = 0;    // direction of the last shot shown

  // Adds ammo of weapon n: to the slot that already holds it, else to the first empty usable
  // slot, else in place of the selected one, whose old content is returned to be dropped.
  std::optional<Slot> Give(const Weapons& w, std::int64_t n, std::int64_t ammo);
  // Fires the held weapon when the cooldown allows; the caller applies its effect.
  const Weapon* Fire(const Weapons& w, double cooldownScale);
  // The weapon number in the selected slot, 0 for fists.
  std::int64_t Held() const;
  bool Armed() const;
  // 0 selects fists; 1 or 2 selects that slot if it holds a weapon; anything else is ignored.
  void Select(std::int64_t sel);
  // The filled slots in slot order; the arms are left empty (cooldown and shots stay).
  std::vector<Slot> Empty();
};

base::Result<Weapons> LoadWeapons(const std::string& path);

// The decoding and checks of LoadWeapons on text already read.
base::Result<Weapons> parseWeapons(std::string_view text);

}  // namespace sim

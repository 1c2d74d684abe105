// Health and fighting: the combat settings and the health state of every body.
//
// combat.json is read once at start-up and shared read-only. Vitals lives in every person and
// walker record; Beat and Hurt are the only ways a body takes damage: a blow (Beat) never
// kills and always leaves at least 1 health, anything else (Hurt) can. A dead or protected
// body takes nothing. Damage that is not a positive number (zero, negative, NaN) is ignored.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace sim {

// Times in seconds, distances in blocks.
struct Combat {
  double Health = 0;              // full health of a body
  double PunchDamage = 0;         // damage of a punch
  double PunchCarDamage = 0;      // durability a punch takes off a car
  double PunchReach = 0;          // reach of a punch beyond the two body radii
  double PunchCone = 0;           // half-angle (radians) in which a punch hits
  double PunchCooldown = 0;       // time between punches
  double FallHealth = 0;          // a hit body at or below this health falls
  double CarHitDamage = 0;        // damage per block/s of a car that knocks a body down
  double RespawnTime = 0;         // death to a player's respawn
  double BodyTime = 0;            // time a dead body stays
  double SpawnProtect = 0;        // invulnerability after respawn or revival
  double FleeTime = 0;            // how long a scared walker flees
  double FleeSpeed = 0;           // speed of a fleeing walker
  double BurnTime = 0;            // time a wreck burns before it explodes
  double ExplosionRadius = 0;     // radius of a car explosion
  double ExplosionDamage = 0;     // damage at the centre, linear to 0 at the radius
  double ExplosionCarDamage = 0;  // durability off cars at the centre
  double FightBackShare = 0;      // share of walkers that fight back
  double FightTime = 0;           // how long a walker fights back
  double FightSpeed = 0;          // speed of a fighting walker
  double SwingShow = 0;           // time a punch swing is shown
  double HitShow = 0;             // time a hit is shown
  double HealthRegen = 0;         // health per second regained by the living
};

constexpr auto jsonFields(base::json::Tag<Combat>) {
  using base::json::field;
  using C = Combat;
  return std::tuple{field("health", &C::Health),
                    field("punch_damage", &C::PunchDamage),
                    field("punch_car_damage", &C::PunchCarDamage),
                    field("punch_reach", &C::PunchReach),
                    field("punch_cone", &C::PunchCone),
                    field("punch_cooldown", &C::PunchCooldown),
                    field("fall_health", &C::FallHealth),
                    field("car_hit_damage", &C::CarHitDamage),
                    field("respawn_time", &C::RespawnTime),
                    field("body_time", &C::BodyTime),
                    field("spawn_protect", &C::SpawnProtect),
                    field("flee_time", &C::FleeTime),
                    field("flee_speed", &C::FleeSpeed),
                    field("burn_time", &C::BurnTime),
                    field("explosion_radius", &C::ExplosionRadius),
                    field("explosion_damage", &C::ExplosionDamage),
                    field("explosion_car_damage", &C::ExplosionCarDamage),
                    field("fight_back_share", &C::FightBackShare),
                    field("fight_time", &C::FightTime),
                    field("fight_speed", &C::FightSpeed),
                    field("swing_show", &C::SwingShow),
                    field("hit_show", &C::HitShow),
                    field("health_regen", &C::HealthRegen)};
}

// The dead lie down for good: the Down time Hurt gives a body that it kills.
inline constexpr double DeadDownSeconds = 1000000;

// The health state of one body.
struct Vitals {
  double Health = 0;
  bool Dead = false;
  double DeadFor = 0;  // seconds since death
  double Protect = 0;  // seconds of invulnerability left
  double Swing = 0;    // seconds a punch swing is still shown
  double Hit = 0;      // seconds a hit is still shown
  double Burn = 0;     // seconds of burning left

  // A blow: at least 1 health is left, even on a body that had less before.
  void Beat(const Combat& c, double dmg, double downTime, double& down);
  // Damage that can kill: at 0 health or less the body is dead and lies down for good.
  void Hurt(const Combat& c, double dmg, double downTime, double& down);
};

base::Result<Combat> LoadCombat(const std::string& path);

// The decoding and checks of LoadCombat on text already read.
base::Result<Combat> parseCombat(std::string_view text);

}  // namespace sim

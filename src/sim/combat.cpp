/*
 * Loads the combat settings, refusing inconsistent ones, and takes damage off a body's health,
 * raising the caller's down time when the body falls or dies.
 */
#include "sim/combat.h"

#include <algorithm>

#include "base/file.h"

namespace sim {

base::Result<Combat> parseCombat(std::string_view text) {
  Combat c;
  if (auto r = base::json::decodeInto(text, c); !r) return base::fail(base::wrap("parse combat settings", r.error()));
  // Equal times are refused too, and the negated tests also refuse a NaN.
  if (!(c.Health > 0) || !(c.RespawnTime < c.BodyTime)) {
    return base::fail("combat settings: health must be positive and respawn_time shorter than body_time");
  }
  return c;
}

base::Result<Combat> LoadCombat(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read combat settings", text.error()));
  return parseCombat(*text);
}

void Vitals::Beat(const Combat& c, double dmg, double downTime, double& down) {
  if (Dead || Protect > 0 || !(dmg > 0)) return;
  Health = std::max(1.0, Health - dmg);
  Hit = c.HitShow;
  // Tests the health already reduced; max keeps a longer lie that is still running.
  if (Health <= c.FallHealth) down = std::max(down, downTime);
}

void Vitals::Hurt(const Combat& c, double dmg, double downTime, double& down) {
  if (Dead || Protect > 0 || !(dmg > 0)) return;
  Health -= dmg;
  Hit = c.HitShow;
  if (Health <= 0) {
    Health = 0;
    Dead = true;
    // Replaces whatever down time was left.
    down = DeadDownSeconds;
  } else if (Health <= c.FallHealth) {
    down = std::max(down, downTime);
  }
}

}  // namespace sim

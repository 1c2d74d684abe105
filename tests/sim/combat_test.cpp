/*
 * Checks how combat settings load and how a body's health answers a hit. The loading tests write
 * small JSON texts to files and compare the error text or the loaded value, then read the settings
 * file kept in the data folder. The hit tests take rules() as their settings and put each row of a
 * table through one call of Beat or Hurt, then compare health, death, down time and the hit
 * marker.
 */
#include "sim/combat.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/support/maps.h"

namespace {

TEST(Combat, LoadErrors) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    // Only the start of the message when prefix is set, because what follows differs with the path
    // or the JSON parser's own words.
    std::string want;
    bool prefix;
  };
  const std::string rule = "combat settings: health must be positive and respawn_time shorter than body_time";
  const Case cases[] = {
      {"missing", nullptr, "read combat settings: open ", true},
      {"bad json", "{\"health\":", "parse combat settings: json: ", true},
      {"wrong type", R"({"health":true})", "parse combat settings: json: ", true},
      {"empty", "{}", rule, false},
      {"zero health", R"({"health":0,"respawn_time":1,"body_time":2,"explosion_radius":3})", rule, false},
      {"respawn equals body time", R"({"health":100,"respawn_time":5,"body_time":5,"explosion_radius":3})", rule,
       false},
  };
  for (const auto& c : cases) {
    auto r = sim::LoadCombat(simtest::fileOrMissing(std::string("combat-") + c.name + ".json", c.text));
    // r.error() is read next, so a load that succeeds has to stop the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(simtest::errorIs(r.error(), c.want, c.prefix)) << c.name;
  }
  // The file holds no other rule: an explosion may have no radius (it reaches nobody).
  for (const char* radius : {"0", "-2"}) {
    const std::string text =
        std::string(R"({"health":100,"respawn_time":5,"body_time":6,"explosion_radius":)") + radius + "}";
    auto r = sim::LoadCombat(simtest::writeTemp(std::string("combat-radius") + radius + ".json", text));
    ASSERT_TRUE(r) << radius << ": " << r.error().text();
    EXPECT_EQ(r->ExplosionRadius, std::stod(radius));
  }
}

TEST(Combat, BundledFile) {
  auto r = sim::LoadCombat(std::string(CITY_SOURCE_DIR) + "/data/combat.json");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Health, 100);
  EXPECT_LT(r->FallHealth, r->Health);
}

// The table below is worked out from these: 100 - 80 lands exactly on the fall health of 20, and
// 0.4 is what Hit reads after a hit that counted.
sim::Combat rules() {
  sim::Combat c;
  c.Health = 100;
  c.FallHealth = 20;
  c.HitShow = 0.4;
  return c;
}

TEST(Vitals, BeatAndHurt) {
  struct Case {
    const char* name;
    bool hurt;  // Hurt, else Beat
    sim::Vitals start;
    double dmg, down;  // down before
    double wantHealth;
    bool wantDead;
    double wantDown, wantHit;
  };
  const sim::Vitals healthy{100, false, 0, 0, 0, 0, 0};
  const sim::Vitals weak{5, false, 0, 0, 0, 0, 0};
  const sim::Vitals faint{0.5, false, 0, 0, 0, 0, 0};
  // Besides the health, only the 1 sets this body apart from the healthy one, and with it neither
  // Beat nor Hurt changes a value the test compares.
  const sim::Vitals guarded{50, false, 0, 1, 0, 0, 0};
  const sim::Vitals dead{0, true, 3, 0, 0, 0, 0};
  // A blow stops at 1 health where hurt goes on to 0 and death: from 5, Beat by 10 leaves 1 and
  // Hurt by 5 leaves 0. A down time of 7 already running is not cut to the 2 passed in.
  const Case cases[] = {
      {"blow", false, healthy, 10, 0, 90, false, 0, 0.4},
      {"blow leaves 1", false, weak, 10, 0, 1, false, 2, 0.4},
      {"blow lifts a faint body to 1, as written", false, faint, 10, 0, 1, false, 2, 0.4},
      {"blow keeps a longer down time", false, weak, 10, 7, 1, false, 7, 0.4},
      {"blow on the protected", false, guarded, 10, 0, 50, false, 0, 0},
      {"blow on the dead", false, dead, 10, 0, 0, true, 0, 0},
      {"zero blow", false, healthy, 0, 0, 100, false, 0, 0},
      {"NaN blow", false, healthy, std::nan(""), 0, 100, false, 0, 0},
      {"hurt", true, healthy, 30, 0, 70, false, 0, 0.4},
      {"hurt to fall health falls", true, healthy, 80, 0, 20, false, 2, 0.4},
      {"hurt equal to health kills", true, weak, 5, 0, 0, true, sim::DeadDownSeconds, 0.4},
      {"overkill", true, weak, 50, 0, 0, true, sim::DeadDownSeconds, 0.4},
      {"hurt on the protected", true, guarded, 60, 0, 50, false, 0, 0},
      {"hurt on the dead", true, dead, 60, 0, 0, true, 0, 0},
      {"negative hurt heals nothing", true, weak, -5, 0, 5, false, 0, 0},
  };
  for (const auto& c : cases) {
    sim::Vitals v = c.start;
    // Beat and Hurt change the down time through their last argument, so each case works on its
    // own copy.
    double down = c.down;
    if (c.hurt)
      v.Hurt(rules(), c.dmg, 2, down);
    else
      v.Beat(rules(), c.dmg, 2, down);
    EXPECT_EQ(v.Health, c.wantHealth) << c.name;
    EXPECT_EQ(v.Dead, c.wantDead) << c.name;
    EXPECT_EQ(down, c.wantDown) << c.name;
    EXPECT_EQ(v.Hit, c.wantHit) << c.name;
  }
}

}  // namespace

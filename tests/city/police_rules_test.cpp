/*
 * Tests how the police rules are loaded: files that can't be read or decoded, values that break a
 * rule, the decoded fields, the key order of the encoded records and the bundled file. Most cases
 * write a short JSON text to a temporary file and compare the loaded record or the error text.
 * Several cases hold two faults at once to fix the order of the checks: the per-level lists first,
 * then the squads, then the search share.
 */
#include "city/police_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "city/temp_file.h"

namespace {

using citytest::writeTemp;

// The smallest file that passes every check, with room for one more key.
std::string withLevels(const std::string& extra) {
  // Two levels call for two chase_cars and two fines. The extra text is bare key and value pairs
  // without braces, and the comma is added only when there is some, since JSON allows none before
  // the closing brace.
  std::string text = R"({"levels": [1, 5], "chase_cars": [1, 2], "fines": [0.1, 0.2])";
  if (!extra.empty()) text += ", " + extra;
  return text + "}";
}

const std::string perLevel = "police rules: levels, chase_cars and fines need one entry per level";
const std::string shareOrder = "police rules: search_share must be 0 <= low <= high <= 1";

TEST(PoliceRules, Errors) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string want;
    bool prefix;  // want is the start of the error, not all of it
  };
  // The empty object shows that matching lengths are not enough: its three lists are all empty,
  // and it is still refused.
  const Case cases[] = {
      {"missing", nullptr, "read police rules: open ", true},
      {"not json", "{", "parse police rules: json: ", true},
      {"fraction for dollars", R"({"respray_cost": 2.5})", "parse police rules: json: ", true},
      {"one share", R"({"search_share": [0.5]})", "parse police rules: json: ", true},
      {"three shares", R"({"search_share": [0, 0.5, 1]})", "parse police rules: json: ", true},
      {"share as text", R"({"search_share": ["0", 1]})", "parse police rules: json: ", true},
      {"no levels", "{}", perLevel, false},
      {"short chase_cars", R"({"levels": [1, 5], "chase_cars": [1], "fines": [0.1, 0.2]})", perLevel, false},
      {"long fines", R"({"levels": [1], "chase_cars": [1], "fines": [0.1, 0.2]})", perLevel, false},
      // The per-level rule is checked before the squads.
      {"levels before squads", R"({"levels": [1], "squads": [{"id": "swat"}]})", perLevel, false},
  };
  for (const auto& c : cases) {
    // The null case points into a directory that should not exist, so opening fails without a file
    // being prepared.
    std::string path = c.text ? writeTemp(std::string(c.name) + ".json", c.text) : "/nonexistent/police.json";
    auto r = city::LoadPolice(path);
    ASSERT_FALSE(r) << c.name;
    // Read and decode errors end in text from the system or the JSON library, so only their start
    // is fixed. The rules' own messages are compared whole.
    if (c.prefix) {
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

// Each extra joins a file that already passes, so an error can only come from the extra itself.
TEST(PoliceRules, Checks) {
  struct Case {
    const char* name;
    std::string extra;
    std::string want;  // empty: loads
  };
  // The limits of the share are inclusive: 0 to 1 loads, and so does 0.3 to 0.3. With several bad
  // squads the first one is named, and a quote inside its id comes out escaped.
  const Case cases[] = {
      {"squad without model", R"("squads": [{"id": "swat", "levels": [2], "cars": 1}])",
       R"(police rules: squad "swat" needs a model, cars and levels)"},
      {"squad without cars", R"("squads": [{"id": "swat", "levels": [2], "model": "armoured", "cars": 0}])",
       R"(police rules: squad "swat" needs a model, cars and levels)"},
      {"squad with negative cars", R"("squads": [{"id": "swat", "levels": [2], "model": "armoured", "cars": -1}])",
       R"(police rules: squad "swat" needs a model, cars and levels)"},
      {"squad without levels", R"("squads": [{"id": "swat", "model": "armoured", "cars": 1}])",
       R"(police rules: squad "swat" needs a model, cars and levels)"},
      {"first bad squad named", R"("squads": [{"id": "ok", "levels": [1], "model": "police", "cars": 1},
                                               {"id": "a\"b", "cars": 1}, {"id": "later"}])",
       R"(police rules: squad "a\"b" needs a model, cars and levels)"},
      {"low below zero", R"("search_share": [-0.1, 0.5])", shareOrder},
      {"high above one", R"("search_share": [0.5, 1.01])", shareOrder},
      {"low above high", R"("search_share": [0.6, 0.5])", shareOrder},
      {"squads before the share", R"("squads": [{"id": "x"}], "search_share": [1, 0])",
       R"(police rules: squad "x" needs a model, cars and levels)"},
      {"share absent", "", ""},
      {"share a single point", R"("search_share": [0.3, 0.3])", ""},
      {"share everything", R"("search_share": [0, 1])", ""},
      {"short per-level lists allowed", R"("bank_fines": [0.1], "roadblocks": [])", ""},
      {"squad with empty id", R"("squads": [{"id": "", "levels": [2], "model": "armoured", "cars": 2}])", ""},
  };
  for (const auto& c : cases) {
    auto r = city::LoadPolice(writeTemp("checks.json", withLevels(c.extra)));
    if (c.want.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // result that loaded.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

// Field names match in any case, and an unknown name such as vision_x is ignored without an error.
TEST(PoliceRules, DecodingRules) {
  auto r = city::LoadPolice(writeTemp("fold.json", withLevels(R"("VISION": 40, "Decay_Rate": 0.5, "vision_x": 9,
      "weights": {"shoot": 2, "Shoot": 7}, "squads": [{"ID": "swat", "Levels": [2, 3], "MODEL": "armoured",
      "cars": 2, "crew_stays": true}], "search_share": [0.25, 0.75])")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Vision, 40);
  EXPECT_EQ(r->DecayRate, 0.5);
  // Map keys are data, not field names: both spellings are kept.
  EXPECT_EQ(r->Weights.size(), 2u);
  EXPECT_EQ(r->Weights.at("Shoot"), 7);
  ASSERT_EQ(r->Squads.size(), 1u);
  EXPECT_EQ(r->Squads[0].ID, "swat");
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(r->Squads[0].Levels, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(r->Squads[0].Model, "armoured");
  EXPECT_TRUE(r->Squads[0].CrewStays);
  // Weapon, search_level and unseen are not in the text, so this and the last two checks pin what
  // an absent key leaves behind: empty or zero.
  EXPECT_TRUE(r->Squads[0].Weapon.empty());
  EXPECT_EQ(r->SearchShare.Low, 0.25);
  EXPECT_EQ(r->SearchShare.High, 0.75);
  EXPECT_EQ(r->SearchLevel, 0);
  EXPECT_TRUE(r->Unseen.empty());
}

// Returns the keys in the order the value itself keeps them, without sorting, so the caller can
// compare order as well as names.
std::vector<std::string> keysOf(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Default records are encoded, so fields that are empty or zero must still be written. The
// expected order is not alphabetical; it holds only while the value type keeps keys as they were
// inserted. A new field has to be added here at its own place.
TEST(PoliceRules, KeysInRecordOrder) {
  const std::vector<std::string> police = {"vision",
                                           "weights",
                                           "unseen",
                                           "repeat",
                                           "levels",
                                           "decay_delay",
                                           "decay_rate",
                                           "patrol_per_player",
                                           "chase_cars",
                                           "chase_radius",
                                           "direct_chase",
                                           "officer_out",
                                           "officer_speed",
                                           "officer_look",
                                           "arrest_reach",
                                           "arrest_time",
                                           "officer_punch_every",
                                           "officer_punch_damage",
                                           "cuff_time",
                                           "car_arrest_speed",
                                           "fines",
                                           "bank_fines",
                                           "arrest_protect",
                                           "respray_cost",
                                           "respray_radius",
                                           "respray_speed",
                                           "criminal_share",
                                           "crime_every_min",
                                           "crime_every_max",
                                           "roadblocks",
                                           "roadblock_ahead",
                                           "roadblock_time",
                                           "roadblock_min_speed",
                                           "squads",
                                           "cannon_aim",
                                           "search_level",
                                           "search_share"};
  const std::vector<std::string> squad = {"id", "levels", "model", "cars", "weapon", "crew_stays"};
  EXPECT_EQ(keysOf(base::json::toValue(city::PoliceRules{})), police);
  EXPECT_EQ(keysOf(base::json::toValue(city::Squad{})), squad);
}

// The identifiers a bundled file lists under key: plain texts, or objects with an "id".
std::vector<std::string> idsIn(const std::string& file, const std::string& key) {
  auto text = base::readFile(std::string(CITY_SOURCE_DIR) + file);
  EXPECT_TRUE(text) << file;
  std::vector<std::string> ids;
  // An unreadable file has already been recorded as a failure; the empty list then makes the
  // caller's membership checks fail too.
  if (!text) return ids;
  auto doc = nlohmann::json::parse(*text);
  for (const auto& v : doc.at(key)) ids.push_back(v.is_string() ? v : v.at("id"));
  return ids;
}

TEST(PoliceRules, BundledFile) {
  std::string path = std::string(CITY_SOURCE_DIR) + "/data/police.json";
  auto r = city::LoadPolice(path);
  ASSERT_TRUE(r) << r.error().text();
  // Every key of the file is one the record reads: decoding and encoding again gives the file.
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  // Both sides are parsed into the plain JSON type, which ignores key order and spacing and treats
  // 1 and 1.0 as equal. The check also works the other way: a key the record writes but the file
  // lacks makes them differ, so the bundled file must spell out every key.
  EXPECT_EQ(nlohmann::json::parse(base::json::encode(*r)), nlohmann::json::parse(*text));

  const auto& p = *r;
  // Strictly rising thresholds together with a first one above zero make them all positive.
  // Reading the first entry needs no size check, because a file without levels does not load.
  for (std::size_t i = 1; i < p.Levels.size(); ++i) EXPECT_LT(p.Levels[i - 1], p.Levels[i]) << "level " << i;
  EXPECT_GT(p.Levels[0], 0);
  // These two lists may be shorter than the levels, but an entry past the last level would belong
  // to none.
  EXPECT_LE(p.BankFines.size(), p.Levels.size());
  EXPECT_LE(p.Roadblocks.size(), p.Levels.size());
  EXPECT_LE(p.CrimeEveryMin, p.CrimeEveryMax);
  // The loader takes any text as a kind, since map keys are data, so a misspelt one would load
  // without complaint. This list catches it, and a new kind in the file must be added here as
  // well.
  const std::vector<std::string> kinds = {"shoot",     "kill",       "hit_person", "attack_police",
                                          "punch",     "rob",        "steal_car",  "steal_special",
                                          "red_light", "ram_police", "contraband", "burglary"};
  auto known = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  for (const auto& [kind, w] : p.Weights) EXPECT_TRUE(known(kind)) << kind;
  for (const auto& kind : p.Unseen) EXPECT_TRUE(known(kind)) << kind;
  for (const auto& [kind, s] : p.Repeat) EXPECT_TRUE(known(kind)) << kind;
  // A squad model turns every car of that model into a police car, so it must be a special one;
  // an unknown model or weapon would quietly leave the squad out or unarmed.
  const std::vector<std::string> special = {"police", "armoured"};
  auto models = idsIn("/data/vehicles/index.json", "models");
  auto weapons = idsIn("/data/weapons.json", "weapons");
  for (const auto& s : p.Squads) {
    // Two separate demands: the model must be one of the special ones, and it must also exist in
    // the vehicle index.
    EXPECT_THAT(special, testing::Contains(s.Model)) << s.ID;
    EXPECT_THAT(models, testing::Contains(s.Model)) << s.ID;
    if (!s.Weapon.empty()) {
      EXPECT_THAT(weapons, testing::Contains(s.Weapon)) << s.ID;
    }
    // Squad levels count from 1, so the number of thresholds is itself a valid level: two
    // thresholds allow 1 and 2, but not 0 or 3.
    for (auto level : s.Levels) {
      EXPECT_GE(level, 1) << s.ID;
      EXPECT_LE(level, static_cast<std::int64_t>(p.Levels.size())) << s.ID;
    }
  }
}

}  // namespace

/*
 * Checks the loader of the gang rules: which texts it refuses and with what message, which odd
 * ones it accepts, and how keys and values land in the record. The error and decoding tests write
 * small JSON texts to temporary files and load them back, while the key test encodes default
 * records. The last two tests load the bundled file and check what the loader lets pass, such as
 * unknown rivals or headquarters. The final one also needs the built map and is skipped when that
 * is absent.
 */
#include "city/gangs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "city/places.h"
#include "city/temp_file.h"

namespace {

using citytest::writeTemp;

// A fragment without its outer braces, so a case can add its own maps after it. Only a names an
// enemy; b leaves the key out.
const char* twoGangs = R"("gangs": {"a": {"name": "A", "enemy": "b"}, "b": {"name": "B"}})";

// The messages for unknown gangs are compared in full, which also fixes which mistake is reported
// first when a file has several. Messages that go on with text from the system or the JSON parser
// are compared by their start.
TEST(Gangs, Errors) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    std::string want;
    bool prefix;  // want is the start of the error, not all of it
  };
  // Three cases depend on order or spelling. Members are checked before phones though phones come
  // first in the text, so q is named and not p; map alpha is checked before zeta; and the
  // identifier A does not match the gang a. A weight of 0 does not excuse an unknown name.
  const Case cases[] = {
      {"missing", "", "read gangs: open ", true},
      {"not json", "[", "parse gangs: json: ", true},
      {"gangs as a list", R"({"gangs": ["a"]})", "parse gangs: json: ", true},
      {"fractional look", R"({"gangs": {"a": {"look": 1.5}}})", "parse gangs: json: ", true},
      {"text weight", R"({"maps": {"m": {"members": {"a": "1"}}}})", "parse gangs: json: ", true},
      {"group of one", R"({"group": [2]})", "parse gangs: json: ", true},
      {"group of three", R"({"group": [2, 3, 4]})", "parse gangs: json: ", true},
      {"fractional crew", R"({"cars": {"crew": [1.5, 2]}})", "parse gangs: json: ", true},
      {"unknown member gang",
       std::string("{") + twoGangs + R"(, "maps": {"riverside": {"members": {"a": 1, "ghosts": 2}}}})",
       R"(gangs: map riverside names unknown gang "ghosts")", false},
      {"unknown phone gang", std::string("{") + twoGangs + R"(, "maps": {"riverside": {"phones": {"c": 1}}}})",
       R"(gangs: map riverside names unknown gang "c")", false},
      {"members before phones",
       std::string("{") + twoGangs + R"(, "maps": {"m": {"phones": {"p": 1}, "members": {"q": 1}}}})",
       R"(gangs: map m names unknown gang "q")", false},
      {"maps in identifier order",
       std::string("{") + twoGangs + R"(, "maps": {"zeta": {"members": {"z": 1}}, "alpha": {"phones": {"y": 1}}}})",
       R"(gangs: map alpha names unknown gang "y")", false},
      {"identifiers match exactly", std::string("{") + twoGangs + R"(, "maps": {"m": {"members": {"A": 1}}}})",
       R"(gangs: map m names unknown gang "A")", false},
      {"no gangs at all", R"({"maps": {"m": {"members": {"a": 0}}}})", R"(gangs: map m names unknown gang "a")", false},
  };
  for (const auto& c : cases) {
    // An empty text stands for a missing file, so it gets a path that does not exist instead of an
    // empty temporary file, which would fail in the parser.
    std::string path = c.text.empty() ? "/nonexistent/gangs.json" : writeTemp("errors.json", c.text);
    auto r = city::LoadGangs(path);
    ASSERT_FALSE(r) << c.name;
    if (c.prefix) {
      // rfind with position 0 can match at the very start and nowhere else, so this is a
      // starts-with test.
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST(Gangs, Loads) {
  struct Case {
    const char* name;
    std::string text;
  };
  // What the loader deliberately leaves alone.
  const Case cases[] = {
      {"empty file", "{}"},
      {"unknown rival", R"({"gangs": {"a": {"enemy": "nobody"}}})"},
      {"unknown headquarters gang", std::string("{") + twoGangs + R"(, "maps": {"m": {"hq": {"x": "1 Main St"}}}})"},
      {"unknown home", std::string("{") + twoGangs + R"(, "maps": {"m": {"home": "x", "members": {"a": 1}}}})"},
      {"null range", R"({"group": null, "cars": {"crew": null}})"},
  };
  for (const auto& c : cases) {
    auto r = city::LoadGangs(writeTemp("loads.json", c.text));
    // The message is built only when the expectation fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(r) << c.name << ": " << r.error().text();
  }
}

// Record keys match whatever their case, as GANGS, Home_Share and HQ show, unlike the gang
// identifiers, which match exactly.
TEST(Gangs, DecodingRules) {
  auto r = city::LoadGangs(writeTemp("fold.json", R"({
    "GANGS": {"b": {"Name": "Bees", "DISTRICTS": ["Docks"], "look": 9}, "a": {"name": "Ants", "enemy": "b"}},
    "Respect": {"MIN": -100, "max": 100, "hostile": -20, "friendly": 30, "kill_enemy": 12},
    "maps": {"riverside": {"Home_Share": 0.5, "members": {"a": 1, "b": 3}, "HQ": {"a": "1 Dock Road"}}},
    "group": [2, 5], "cars": {"crew": [1, 3], "range": 20.5}, "neutral_radius": -1})"));
  ASSERT_TRUE(r) << r.error().text();
  const auto& g = *r;
  ASSERT_EQ(g.List.size(), 2u);
  // Gangs come in ascending identifier order whatever the file's order.
  EXPECT_EQ(g.List.begin()->first, "a");
  EXPECT_EQ(g.List.at("a").Enemy, "b");
  EXPECT_EQ(g.List.at("b").Name, "Bees");
  EXPECT_EQ(g.List.at("b").Districts, std::vector<std::string>{"Docks"});
  EXPECT_EQ(g.List.at("b").Look, 9);
  EXPECT_EQ(g.Respect.Min, -100);
  EXPECT_EQ(g.Respect.Friendly, 30);
  EXPECT_EQ(g.Respect.KillEnemy, 12);
  // A key left out of the file gives zero, and a missing table, like the phones below, gives an
  // empty one.
  EXPECT_EQ(g.Respect.Job, 0);
  const auto& m = g.Maps.at("riverside");
  EXPECT_EQ(m.HomeShare, 0.5);
  EXPECT_EQ(m.Members.at("b"), 3);
  EXPECT_TRUE(m.Phones.empty());
  EXPECT_EQ(m.HQ.at("a"), "1 Dock Road");
  // A range is written as a list of two numbers, the low end first: [2, 5] gives 2 and 5.
  EXPECT_EQ(g.Group.Low, 2);
  EXPECT_EQ(g.Group.High, 5);
  EXPECT_EQ(g.Cars.Crew.High, 3);
  EXPECT_EQ(g.Cars.Range, 20.5);
  // The loader keeps a negative radius as it stands; it does no range check here.
  EXPECT_EQ(g.NeutralRadius, -1);
}

// Returns the keys in the order the value holds them, without sorting, so the comparisons below
// catch a moved key as well as a missing one.
std::vector<std::string> keysOf(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Gangs, KeysInRecordOrder) {
  using base::json::toValue;
  // Default records are enough here, because a key is written even when its value is empty or
  // zero.
  EXPECT_EQ(keysOf(toValue(city::Gangs{})),
            (std::vector<std::string>{"gangs", "respect", "maps", "members_per_player", "group", "armed_share", "sight",
                                      "help_radius", "neutral_radius", "cars"}));
  EXPECT_EQ(keysOf(toValue(city::Gang{})), (std::vector<std::string>{"name", "districts", "enemy", "look", "colour"}));
  EXPECT_EQ(keysOf(toValue(city::RespectRules{})),
            (std::vector<std::string>{"min", "max", "hostile", "friendly", "job", "job_enemy", "hurt", "hurt_enemy",
                                      "kill", "kill_enemy"}));
  EXPECT_EQ(keysOf(toValue(city::GangMap{})),
            (std::vector<std::string>{"home", "home_share", "members", "phones", "hq"}));
  EXPECT_EQ(keysOf(toValue(city::GangCars{})), (std::vector<std::string>{"share", "crew", "weapon", "range", "every"}));
}

TEST(Gangs, BundledFile) {
  std::string path = std::string(CITY_SOURCE_DIR) + "/data/gangs.json";
  auto r = city::LoadGangs(path);
  ASSERT_TRUE(r) << r.error().text();
  // Every key of the file is one the record reads: decoding and encoding again gives the file.
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  // Both sides are parsed before comparing, so spacing and key order do not count. A key the
  // loader does not read would be missing on the left; a key the file leaves out would appear
  // there with its default.
  EXPECT_EQ(nlohmann::json::parse(base::json::encode(*r)), nlohmann::json::parse(*text));

  const auto& g = *r;
  ASSERT_TRUE(g.Maps.contains("riverside"));
  EXPECT_FALSE(g.Maps.at("riverside").Members.empty());
  // Together these four lines ask for min <= hostile < 0 < friendly <= max, so a player with zero
  // respect is neither hostile nor friendly.
  EXPECT_LE(g.Respect.Min, g.Respect.Hostile);
  EXPECT_LT(g.Respect.Hostile, 0);
  EXPECT_LT(0, g.Respect.Friendly);
  EXPECT_LE(g.Respect.Friendly, g.Respect.Max);
  // A group or crew of zero would put nobody on the street or in the car, so the low ends start at
  // 1.
  EXPECT_LE(1, g.Group.Low);
  EXPECT_LE(g.Group.Low, g.Group.High);
  EXPECT_LE(1, g.Cars.Crew.Low);
  EXPECT_LE(g.Cars.Crew.Low, g.Cars.Crew.High);
  for (const auto& [id, gang] : g.List) {
    EXPECT_FALSE(gang.Name.empty()) << id;
    // An empty enemy means the gang has none. The loader accepts any name here, so a misspelt
    // rival would otherwise go unnoticed.
    EXPECT_TRUE(gang.Enemy.empty() || g.List.contains(gang.Enemy)) << id;
    EXPECT_NE(gang.Enemy, id);
  }
  // Headquarters belong to known gangs; a district is held by one gang only.
  std::map<std::string, std::string> holder;
  for (const auto& [id, gang] : g.List) {
    // emplace() reports false when the district already has a holder, so a second gang claiming it
    // fails, and so does one gang listing it twice.
    for (const auto& d : gang.Districts) EXPECT_TRUE(holder.emplace(d, id).second) << d;
  }
  for (const auto& [mapID, m] : g.Maps) {
    for (const auto& [gang, address] : m.HQ) EXPECT_TRUE(g.List.contains(gang)) << mapID << " " << gang;
  }
}

// The names in gangs.json that only the map can confirm: nothing checks them at start, and a
// miss quietly leaves a district to no gang or a gang without headquarters.
TEST(Gangs, BundledFileFitsTheBundledMap) {
  std::string mapDir = std::string(CITY_SOURCE_DIR) + "/data/map";
  // The map is produced by the build, so a tree without it skips the test instead of failing.
  if (!std::filesystem::exists(mapDir + "/manifest.json")) GTEST_SKIP() << "the build writes " << mapDir;
  auto places = city::LoadPlaces(mapDir);
  ASSERT_TRUE(places) << places.error().text();
  ASSERT_TRUE(places->Districts);
  auto gangs = city::LoadGangs(std::string(CITY_SOURCE_DIR) + "/data/gangs.json");
  ASSERT_TRUE(gangs) << gangs.error().text();
  const auto& names = places->Districts->Names;
  for (const auto& [id, gang] : gangs->List) {
    for (const auto& d : gang.Districts) {
      EXPECT_THAT(names, testing::Contains(d)) << id << " " << d;
    }
  }
  auto& m = gangs->Maps.at("riverside");
  // An address has to equal the text of one of the map's homes exactly; there is no looser match
  // for spelling or case.
  for (const auto& [gang, text] : m.HQ) {
    auto at = [&](const std::vector<city::Address>& list) {
      return std::find_if(list.begin(), list.end(), [&](const city::Address& a) { return a.Text == text; });
    };
    auto home = at(places->Homes);
    // Stops the test before the end iterator is read on the lines below.
    ASSERT_NE(home, places->Homes.end()) << gang << " " << text;
    // A gang's headquarters stand on its own ground.
    const auto& held = gangs->List.at(gang).Districts;
    EXPECT_THAT(held, testing::Contains(places->Districts->At(home->X, home->Y))) << gang;
  }
}

}  // namespace

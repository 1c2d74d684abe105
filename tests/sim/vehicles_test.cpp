/*
 * Checks how vehicle models are loaded, refused and then driven. The loading tests write small
 * JSON files through writeDir or writeTemp and compare the loader's result or its exact error
 * text. Another test steps extreme but accepted models through the physics and looks for values
 * that are not finite. The last one reads the real data directory and compares its vehicles,
 * weapons, person and server settings with each other, so a change to one data file can fail here
 * because of another.
 */
#include "sim/vehicles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "sim/car.h"
#include "sim/contact.h"
#include "sim/person.h"
#include "sim/support/maps.h"
#include "sim/weapons.h"

namespace {

// A model the loader accepts, so that a case using it can fail only for what its index says.
const std::string good = R"({"id":"x","length":2,"width":1,"mass":1,"durability":50,"turn_full_speed":3})";

// Writes a vehicles directory: index text plus model files, and returns it.
std::string writeDir(const std::string& name, const char* index, const std::map<std::string, std::string>& models) {
  std::string dir = base::joinPath(simtest::tempDir(), name);
  // Files left from an earlier use of the same name would otherwise be found, and "no index" could
  // then load one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (index) simtest::writeTemp(name + "/index.json", index);
  for (const auto& [file, text] : models) simtest::writeTemp(name + "/" + file, text);
  return dir;
}

TEST(Vehicles, Errors) {
  struct Case {
    const char* name;
    const char* index;  // nullptr: no index file
    std::map<std::string, std::string> models;
    std::string want;  // the error text, or its start when it ends in a path or a parser message
    bool prefix;
  };
  // The cases with a bad model name supply no model file, yet expect the name's own error and not
  // "read car params: open". The name must therefore be checked before any file is opened. In the
  // backslash case the JSON text sub\\a decodes to a single backslash, which the message prints
  // escaped again; a NUL is printed as \x00.
  const Case cases[] = {
      {"no index", nullptr, {}, "read vehicle index: open ", true},
      {"bad index json", "{", {}, "parse vehicle index: json: ", true},
      {"models not a list", R"({"dt":0.1,"models":"sedan"})", {}, "parse vehicle index: json: ", true},
      {"missing model", R"({"dt":0.1,"models":["a"],"player_default":"a"})", {}, "read car params: open ", true},
      {"bad model json",
       R"({"dt":0.1,"models":["a"],"player_default":"a"})",
       {{"a.json", R"({"mass":"heavy"})"}},
       "parse car params: json: ",
       true},
      {"empty list",
       R"({"dt":0.1,"models":[],"player_default":"a"})",
       {},
       R"(player_default "a" is not a model)",
       false},
      {"default not listed",
       R"({"dt":0.1,"models":["a"],"player_default":"b"})",
       {{"a.json", good}},
       R"(player_default "b" is not a model)",
       false},
      {"parent dir",
       R"({"dt":0.1,"models":["../a"],"player_default":"a"})",
       {},
       R"(vehicle index: model name "../a" must not hold a path separator or "..")",
       false},
      {"slash",
       R"({"dt":0.1,"models":["sub/a"],"player_default":"a"})",
       {},
       R"(vehicle index: model name "sub/a" must not hold a path separator or "..")",
       false},
      {"backslash",
       R"({"dt":0.1,"models":["sub\\a"],"player_default":"a"})",
       {},
       R"(vehicle index: model name "sub\\a" must not hold a path separator or "..")",
       false},
      {"dots alone",
       R"({"dt":0.1,"models":[".."],"player_default":"a"})",
       {},
       R"(vehicle index: model name ".." must not hold a path separator or "..")",
       false},
      {"nul",
       R"({"dt":0.1,"models":["a\u0000b"],"player_default":"a"})",
       {},
       R"(vehicle index: model name "a\x00b" must not hold a path separator or "..")",
       false},
  };
  for (const auto& c : cases) {
    auto r = sim::LoadVehicles(writeDir("v-" + std::string(c.name), c.index, c.models));
    // Stops at a wrongly accepted case, since error() is read next.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(simtest::errorIs(r.error(), c.want, c.prefix)) << c.name;
  }
}

// Only what would make the physics divide 0 by 0, walk cells for ever or grow speed without
// bound is refused, naming the file and the field; everything else loads.
TEST(Vehicles, ModelValues) {
  struct Case {
    const char* name;
    const char* json;
    std::string refused;  // "" when the model loads
  };
  // Limits are tested from both sides: a length of 64 loads and 65 does not, a bounce of -1 loads
  // and -1.01 does not. An absent mass is refused just like a negative one, while absent or
  // negative sizes are accepted.
  const Case cases[] = {
      {"all absent", "{}", "mass must be positive"},
      {"negative mass", R"({"mass":-1})", "mass must be positive"},
      {"huge body", R"({"mass":1,"length":65})", "length must be at most 64 blocks"},
      {"huge width", R"({"mass":1,"width":64.5})", "width must be at most 64 blocks"},
      {"bounce above 1", R"({"mass":1,"bounce":1.5})", "bounce must lie between -1 and 1"},
      {"bounce below -1", R"({"mass":1,"bounce":-1.01})", "bounce must lie between -1 and 1"},
      {"kerb above 1", R"({"mass":1,"curb_speed_keep":2})", "curb_speed_keep must lie between -1 and 1"},
      {"only a mass", R"({"mass":1})", ""},
      {"no size, durability or turn speed", R"({"mass":1,"length":0,"width":0,"durability":0,"turn_full_speed":0})",
       ""},
      {"negative size", R"({"mass":1,"length":-2,"width":-1})", ""},
      {"largest body", R"({"mass":1,"length":64,"width":64})", ""},
      {"bounce and kerb at -1 and 1", R"({"mass":1,"bounce":-1,"curb_speed_keep":1})", ""},
      {"negative kerb", R"({"mass":1,"curb_speed_keep":-0.5})", ""},
  };
  for (const auto& c : cases) {
    // The path is kept because the expected error text contains it.
    std::string path = simtest::writeTemp(std::string("model-") + c.name + ".json", c.json);
    auto r = sim::LoadCarParams(path);
    if (c.refused.empty()) {
      // gtest evaluates the streamed part only when the check fails, so error() is not touched for
      // a model that loaded.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "car params " + path + ": " + c.refused) << c.name;
  }
}

// A model the loader takes but the bundled data would never hold still steps without a NaN.
TEST(Vehicles, OddModelsStepFinite) {
  struct Case {
    const char* name;
    const char* json;
  };
  const Case cases[] = {
      {"only a mass: a wreck with no size", R"({"mass":1})"},
      {"no turn speed, full durability", R"({"mass":1,"durability":9,"accel":5,"max_speed":9,"turn_rate":2})"},
      {"negative size and speeds",
       R"({"mass":1,"durability":9,"length":-2,"width":-1,"accel":5,"max_speed":-3,"reverse_max_ratio":-1})"},
      {"negative bounce and kerb", R"({"mass":1,"durability":9,"length":2,"width":1,"accel":9,"max_speed":20,)"
                                   R"("turn_full_speed":1,"bounce":-1,"curb_speed_keep":-1})"},
  };
  // At 4 fine cells to a block, the wall covers y from 0 to 1 and the sidewalk y from 7.5 to 10.
  // Both cars start at y = 8, on the sidewalk and half a block apart, so the kerb, wall and
  // contact code can all come into play.
  auto m = simtest::openMap(20, 20);
  simtest::fill(m, 0, 0, 80, 4, mapdata::Wall);
  simtest::fill(m, 0, 30, 80, 40, mapdata::Sidewalk);
  for (const auto& c : cases) {
    auto p = sim::parseCarParams(c.json, "odd.json");
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    // These texts hold no dt, and parsing alone takes none from an index, so the step is set by
    // hand.
    p->Dt = 0.1;
    sim::CarState a = sim::NewState(*p, 10, 8, -1.2), b = sim::NewState(*p, 10.5, 8, 2);
    for (int i = 0; i < 300; ++i) {
      // Car a drives forward, changes its steering side every 20 steps and brakes on every 7th,
      // while b reverses with constant steering. The 300 steps make 30 s of driving.
      sim::Step(*p, a, {1, i % 40 < 20 ? 1.0 : -1.0, i % 7 == 0}, m);
      sim::Step(*p, b, {-1, 1, false}, m);
      (void)sim::Resolve(*p, a, *p, b, m);
    }
    // The states are checked once after the last step, which is enough because a NaN normally
    // spreads through later sums instead of vanishing.
    for (const sim::CarState& s : {a, b})
      for (double v : {s.X, s.Y, s.H, s.VX, s.VY, s.Durability}) EXPECT_TRUE(std::isfinite(v)) << c.name;
  }
  // Without a turn speed a moving car steers at the full rate at once.
  auto p =
      sim::parseCarParams(R"({"mass":1,"durability":9,"length":2,"width":1,"max_speed":5,"turn_rate":1})", "turn.json");
  ASSERT_TRUE(p);
  p->Dt = 0.1;
  sim::CarState s = sim::NewState(*p, 10, 10, 0);
  // Slow but moving: if the steering still grew with speed here, the heading would fall short of
  // the full turn rate 1 × 0.1 s = 0.1.
  s.VX = 0.5;
  sim::Step(*p, s, {0, 1, false}, simtest::openMap(20, 20));
  EXPECT_NEAR(s.H, 0.1, 1e-12);
}

TEST(Vehicles, IndexOrderDefaultsAndDt) {
  const std::string noKerb = R"({"id":"b","length":3,"width":1,"mass":2,"durability":9,"turn_full_speed":1,"dt":5})";
  // The upper-case "DT" shows that the key is matched without regard to case. Model "a" is listed
  // twice on purpose.
  auto r = sim::LoadVehicles(writeDir("v-ok", R"({"DT":0.25,"models":["a","b","a"],"player_default":"a"})",
                                      {{"a.json", good}, {"b.json", noKerb}}));
  ASSERT_TRUE(r) << r.error().text();
  // Repeated names are kept as separate entries, so a model's number is its place in the index's
  // list.
  ASSERT_EQ(r->Models.size(), 3u);
  EXPECT_EQ(r->PlayerDefault, 2);  // the last of repeated names counts
  EXPECT_EQ(r->Models[1].ID, "b");
  for (const auto& m : r->Models) EXPECT_EQ(m.Dt, 0.25);  // the index's dt replaces each file's
  EXPECT_EQ(r->Models[1].CurbSpeedKeep, 1);               // absent: full speed at the kerb
  EXPECT_EQ(r->Models[1].Bounce, 0);

  // A time step of 0 or less loads: its cars stand still or run backwards, but stay finite.
  for (const char* dt : {"0", "-0.1"}) {
    // The index text is a temporary string; its c_str() stays valid because the temporary lives
    // until the whole statement ends.
    auto z = sim::LoadVehicles(writeDir(
        std::string("v-dt") + dt, (std::string(R"({"models":["a"],"player_default":"a","dt":)") + dt + "}").c_str(),
        {{"a.json", good}}));
    ASSERT_TRUE(z) << dt << ": " << z.error().text();
    // Exact equality holds because both sides parse the same decimal text.
    EXPECT_EQ(z->Models[0].Dt, std::stod(dt));
  }
}

// A single dot inside a name is fine, but two in a row are refused even where they could not climb
// a directory, as in "a..b".
TEST(Vehicles, SafeNames) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const Case cases[] = {{"sedan", true}, {"fire-engine_2", true}, {"a.b", true}, {"a..b", false},
                        {"/abs", false}, {"a\\b", false},         {"..", false}};
  for (const auto& c : cases) EXPECT_EQ(sim::safeModelName(c.name), c.ok) << c.name;
}

struct TrafficBlock {
  std::map<std::string, double> Models;
};
// Holds just the settings of city.json that BundledData compares with the vehicle data.
struct CityFile {
  std::int64_t TickRate = 0;
  TrafficBlock Traffic;
};
// Nothing here calls the jsonFields overloads by name: the decoder finds them through the
// namespace of the Tag's type argument, so they must stay in the same namespace as their structs.
constexpr auto jsonFields(base::json::Tag<TrafficBlock>) {
  return std::tuple{base::json::field("models", &TrafficBlock::Models)};
}
constexpr auto jsonFields(base::json::Tag<CityFile>) {
  return std::tuple{base::json::field("tick_rate", &CityFile::TickRate),
                    base::json::field("traffic", &CityFile::Traffic)};
}

// The bundled data agrees with itself and with the server's settings.
TEST(Vehicles, BundledData) {
  const std::string data = std::string(CITY_SOURCE_DIR) + "/data";
  auto v = sim::LoadVehicles(data + "/vehicles");
  ASSERT_TRUE(v) << v.error().text();
  auto city = base::readFile(data + "/server/city.json");
  ASSERT_TRUE(city);
  auto cfg = base::json::decode<CityFile>(*city);
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto weapons = sim::LoadWeapons(data + "/weapons.json");
  ASSERT_TRUE(weapons) << weapons.error().text();
  auto person = sim::LoadPersonParams(data + "/people/person.json");
  ASSERT_TRUE(person) << person.error().text();
  // The comparison is exact, so the file's dt must parse to the very double that the division
  // gives. For a rate of 30, a dt shortened to 0.0333 would fail.
  EXPECT_EQ(person->Dt, 1.0 / static_cast<double>(cfg->TickRate));

  // The wire carries the model number modulo 16.
  EXPECT_LE(v->Models.size(), 16u);
  EXPECT_EQ(v->Models[static_cast<std::size_t>(v->PlayerDefault)].ID, "sedan");
  // The pointers refer into v->Models, which must not be changed while this map is in use.
  std::map<std::string, const sim::CarParams*> byID;
  for (const auto& m : v->Models) {
    EXPECT_EQ(m.Dt, 1.0 / static_cast<double>(cfg->TickRate)) << m.ID;
    // emplace leaves an existing entry alone and returns false in second, which reveals a repeated
    // id.
    EXPECT_TRUE(byID.emplace(m.ID, &m).second) << "repeated id " << m.ID;
    if (!m.Gun.empty()) {
      // Index answers 0 for an unknown id, so this catches a gun that weapons.json does not
      // define.
      EXPECT_NE(weapons->Index(m.Gun), 0) << m.ID << " gun " << m.Gun;
    }
  }
  // These ids must exist; further models may be added without a change here, up to the limit of
  // 16.
  for (const char* id :
       {"sedan", "hatch", "taxi", "van", "bus", "police", "fire", "ambulance", "cashvan", "armoured"}) {
    EXPECT_TRUE(byID.count(id)) << id;
  }
  for (const auto& [id, weight] : cfg->Traffic.Models) EXPECT_TRUE(byID.count(id)) << "traffic model " << id;
  // Must stop the test on failure: operator[] below would insert a null pointer for a missing id,
  // and the next access would go through it.
  ASSERT_TRUE(byID.count("armoured"));
  EXPECT_FALSE(byID["armoured"]->Gun.empty());
  EXPECT_TRUE(byID["armoured"]->Bulletproof);
}

}  // namespace

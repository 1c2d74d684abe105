/*
 * Checks city::LoadConfig through the result it returns: either a config or an error whose text is
 * compared. A table of bad inputs goes through one loop that tells failure to open, to parse and
 * to validate apart by the start of the error text. Two further tests load a minimal text and the
 * bundled city.json and read the fields back.
 */
#include "city/config.h"

#include <gtest/gtest.h>

#include "city/temp_file.h"

namespace {

using citytest::writeTemp;

const char* positive = "city config: tick_rate, snapshot_every, zones_x, max_inputs_per_tick must be positive";

TEST(Config, Errors) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string prefix;
  };
  // In the last row a rate of 1000000001 leaves a tick shorter than one nanosecond, which whole
  // nanoseconds can only hold as 0, so it gets the same error as a zero rate.
  const Case cases[] = {
      {"missing", nullptr, "read city config: open "},
      {"not json", "{", "parse city config: json: "},
      {"fraction", R"({"tick_rate": 20.5, "snapshot_every":1, "zones_x":1, "max_inputs_per_tick":1})",
       "parse city config: json: "},
      {"negative protocol", R"({"protocol": -1})", "parse city config: json: "},
      {"text rate", R"({"tick_rate": "20.0"})", "parse city config: json: "},
      {"empty object", "{}", positive},
      {"zero zones", R"({"tick_rate":30,"snapshot_every":3,"zones_x":0,"max_inputs_per_tick":4})", positive},
      {"negative inputs", R"({"tick_rate":30,"snapshot_every":3,"zones_x":1,"max_inputs_per_tick":-1})", positive},
      {"rate beyond a nanosecond", R"({"tick_rate":1000000001,"snapshot_every":1,"zones_x":1,"max_inputs_per_tick":1})",
       positive},
  };
  for (const auto& c : cases) {
    std::string path = c.text ? writeTemp(std::string(c.name) + ".json", c.text) : "/nonexistent/city.json";
    auto r = city::LoadConfig(path);
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 can match only at the very start, so this is a prefix test and the
    // parser's own wording may follow.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(Config, MinimalAndCaseInsensitive) {
  // The stray "tickrate" comes last with 5, so reading 30 back shows that case is ignored but the
  // underscore is not.
  auto r = city::LoadConfig(writeTemp(
      "min.json", R"({"TICK_RATE": 30, "snapshot_every": 1, "Zones_X": 1, "max_inputs_per_tick": 1, "tickrate": 5})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TickRate, 30);
  // 1000000000 / 30 is 33333333.3, cut to whole nanoseconds.
  EXPECT_EQ(r->Tick().count(), 33333333);
  EXPECT_EQ(r->InterestRadius, 0);
  EXPECT_EQ(r->Chat.HearRadius, 0);
  EXPECT_EQ(r->Traffic.CarsPerPlayer, 0);
  EXPECT_TRUE(r->Signals.Emotes.empty());
}

TEST(Config, BundledFile) {
  auto r = city::LoadConfig(std::string(CITY_SOURCE_DIR) + "/data/server/city.json");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TickRate, 30);
  EXPECT_EQ(r->SnapshotEvery, 3);
  EXPECT_EQ(r->ZonesX, 4);
  EXPECT_GT(r->Traffic.Driver.CruiseShare, 0);
  EXPECT_FALSE(r->Traffic.Models.empty());
  EXPECT_GT(r->People.PerPlayer, 0);
  EXPECT_FALSE(r->Signals.Emotes.empty());
}

}  // namespace

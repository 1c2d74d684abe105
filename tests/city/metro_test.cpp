/*
 * Checks the loading of the metro rules from JSON and the arithmetic done with them: which station
 * a position belongs to, how long a trip takes and how seconds become ticks. LoadMetro takes a
 * path, so the loading cases go through temporary files, and its result has three outcomes: an
 * error, no rules, or rules. The arithmetic tests build their rules in place and need no file. The
 * last test loads the data file from the source tree, so an edit that breaks its rules fails here.
 */
#include "city/metro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "city/temp_file.h"

namespace {

using citytest::writeTemp;

// Has no braces, so a case can append a key again. The later one wins: good followed by "fare": -1
// is read with a fare of -1.
const std::string good =
    R"("fare": 5, "time_min": 30, "time_max": 120, "seconds_per_block": 0.4, "reach": 3,)"
    R"( "npc_every": 10, "npc_near": 60, "enter_share": 0.1, "exit_share": 0.2)";

TEST(Metro, Load) {
  const std::string bad = "metro: bad fare, times, reach or npc_every";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: loads; else the start of the error
  };
  // A fare of 2.5 has the wrong type and fails in parsing, while -1 parses and then breaks a rule.
  // Equal times are allowed; 121 against a maximum of 120 is not.
  const Case cases[] = {
      {"good", "{" + good + "}", ""},
      {"free, times equal", R"({"fare": 0, "time_min": 5, "time_max": 5, "reach": 1, "npc_every": 1})", ""},
      {"not json", "{", "parse metro: "},
      {"fraction for the fare", R"({"fare": 2.5})", "parse metro: "},
      {"empty record", "{}", bad},
      {"negative fare", "{" + good + R"(, "fare": -1})", bad},
      {"time_min 0", "{" + good + R"(, "time_min": 0})", bad},
      {"time_min above time_max", "{" + good + R"(, "time_min": 121})", bad},
      {"reach 0", "{" + good + R"(, "reach": 0})", bad},
      {"npc_every 0", "{" + good + R"(, "npc_every": 0})", bad},
  };
  for (const auto& c : cases) {
    auto r = city::LoadMetro(writeTemp(std::string(c.name) + ".json", c.text));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
    }
  }
  auto r = city::LoadMetro(writeTemp("fields.json", "{" + good + "}"));
  ASSERT_TRUE(r && *r);
  const city::MetroRules& m = **r;
  EXPECT_EQ(m.Fare, 5);
  EXPECT_EQ(m.TimeMin, 30);
  EXPECT_EQ(m.TimeMax, 120);
  EXPECT_EQ(m.SecondsPerBlock, 0.4);
  EXPECT_EQ(m.Reach, 3);
  EXPECT_EQ(m.NpcEvery, 10);
  EXPECT_EQ(m.NpcNear, 60);
  EXPECT_EQ(m.EnterShare, 0.1);
  EXPECT_EQ(m.ExitShare, 0.2);
}

TEST(Metro, MissingOrUnreadable) {
  auto none = city::LoadMetro("/nonexistent-dir/metro.json");
  ASSERT_TRUE(none);
  // A missing file is no error; it gives an empty value.
  EXPECT_FALSE(none->has_value());
  // A directory exists but cannot be read as a file.
  auto dir = writeTemp("probe.json", "{}");
  auto r = city::LoadMetro(dir.substr(0, dir.rfind('/')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("read metro: ", 0), 0u) << r.error().text();
}

TEST(Metro, StationAtAndTrips) {
  city::MetroRules m{.Fare = 5, .TimeMin = 30, .TimeMax = 120, .SecondsPerBlock = 0.4, .Reach = 3, .NpcEvery = 10};
  const std::vector<city::Address> st{{0, 0, "A"}, {50, 0, "B"}, {500, 0, "C"}, {2, 0, "D"}};

  struct At {
    double x, y;
    int want;
  };
  // The first station in the list within reach wins, not the nearest: at x = 3, A is 3 away and D
  // only 1, yet the answer is 0. Reach is inclusive, so 3.01 falls to D.
  for (const At& c : {At{0, 0, 0}, At{3, 0, 0}, At{3.01, 0, 3}, At{5, 0, 3}, At{5.01, 0, -1}, At{50, -3, 1},
                      At{250, 0, -1}}) {
    EXPECT_EQ(city::stationAt(m, st, c.x, c.y), c.want) << c.x << "," << c.y;
  }
  EXPECT_EQ(city::stationAt(m, {}, 0, 0), -1);

  struct Trip {
    double perBlock;
    int a, b;
    double want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The 50 blocks from A to B take 20 s and are raised to 30; the 500 to C take 200 s and are cut
  // to 120. A NaN, negative or zero pace gives the minimum.
  for (const Trip& c : {Trip{0.4, 0, 1, 30}, Trip{0.4, 0, 2, 120}, Trip{0.4, 2, 0, 120}, Trip{1, 0, 1, 50},
                        Trip{nan, 0, 2, 30}, Trip{-1, 0, 2, 30}, Trip{0, 0, 2, 30}}) {
    m.SecondsPerBlock = c.perBlock;
    EXPECT_EQ(city::tripSeconds(m, st, c.a, c.b), c.want) << c.perBlock << " " << c.a << "-" << c.b;
  }
}

TEST(Metro, Ticks) {
  // 12.2 s at 20 ticks/s: 244 ticks.
  EXPECT_EQ(city::tripTicks(12.2, 20), 244u);
  EXPECT_EQ(city::tripTicks(0.01, 20), 0u);
  // Too long a trip stops at the largest 32-bit value.
  EXPECT_EQ(city::tripTicks(1e12, 20), 4294967295u);

  struct Case {
    double every, rate;
    std::uint32_t want;
  };
  // Rounds down but to no less than 1. Unlike tripTicks, a result that does not fit becomes 0:
  // 214748364.8 x 20 is 4294967296, one too many.
  for (const Case& c : {Case{10, 20, 200}, Case{0.01, 20, 1}, Case{2.5, 3, 7}, Case{1e9, 20, 0}, Case{214748364.8, 20, 0},
                        Case{214748364.75, 20, 4294967295u}}) {
    city::MetroRules m{.NpcEvery = c.every};
    EXPECT_EQ(city::passTicks(m, c.rate), c.want) << c.every << " x " << c.rate;
  }
}

}  // namespace

namespace {

TEST(Metro, BundledFile) {
  auto r = city::LoadMetro(std::string(CITY_SOURCE_DIR) + "/data/metro.json");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->has_value());
}

}  // namespace

// Loading economy.json: its four checks, parse failures and the bundled file.
#include "city/economy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "city/temp_file.h"

namespace {

// The checks share one message, so the text can't tell which one fired; only the row's name does.
const char* checkText = "economy: rob share must be within 0..1 and protected cash not negative";

using citytest::writeTemp;

TEST(Economy, Load) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* err;   // prefix; empty: loads
  };
  // Rows that fail a check break just one rule: "max above 1" leaves rob_min at 0, and "negative
  // min" keeps rob_max at a valid 0.5. "both shares 1" shows that the upper bound is inclusive and
  // that equal shares are accepted.
  const Case cases[] = {
      {"missing", nullptr, "read economy: open "},
      {"empty", "", "parse economy: json: "},
      {"fraction for an integer", R"({"heal_cost": 12.5})", "parse economy: json: "},
      {"text for a share", R"({"rob_min": "0.1"})", "parse economy: json: "},
      {"min above max", R"({"rob_min": 0.5, "rob_max": 0.4})", checkText},
      {"max above 1", R"({"rob_max": 1.5})", checkText},
      {"negative min", R"({"rob_min": -0.1, "rob_max": 0.5})", checkText},
      {"negative protected cash", R"({"protected_cash": -1})", checkText},
      {"both shares 1", R"({"rob_min": 1, "rob_max": 1})", ""},
      {"nothing set", "{}", ""},
      {"negative times and radii", R"({"rob_time": -1, "pickup_radius": -2, "npc_empty_share": 3})", ""},
  };
  for (const auto& c : cases) {
    std::string path = c.text ? writeTemp(std::string(c.name) + ".json", c.text) : "/nonexistent/economy.json";
    auto r = city::LoadEconomy(path);
    // An empty prefix marks a row that must load. The continue is needed because the assertion
    // below demands a failure. gtest evaluates the streamed message only when the expectation
    // fails, so error() isn't called on a loaded result.
    if (*c.err == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // A fatal assertion: a row that loads by mistake ends the test, since error() below needs a
    // failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.err, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(Economy, KeysAndBundledFile) {
  auto r = city::LoadEconomy(writeTemp("all.json", R"({"Start_Cash": 7, "max_mint": 9, "work_per_hour": -1,
      "rob_min": 0.25, "rob_max": 0.5, "npc_cash_per_hour": 3, "unknown": true})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StartCash, 7);
  EXPECT_EQ(r->MaxMint, 9);
  EXPECT_EQ(r->WorkPerHour, -1);
  // 0.25 has an exact binary form, so plain equality works here.
  EXPECT_EQ(r->RobMin, 0.25);
  EXPECT_EQ(r->NPCCashPerHour, 3);
  // heal_cost isn't in the text, so it stays 0.
  EXPECT_EQ(r->HealCost, 0);

  auto bundled = city::LoadEconomy(std::string(CITY_SOURCE_DIR) + "/data/economy.json");
  ASSERT_TRUE(bundled) << bundled.error().text();
  EXPECT_GT(bundled->StartCash, 0);
  EXPECT_GT(bundled->ProtectedCash, 0);
  // Strictly less, though the loader itself also takes equal shares.
  EXPECT_LT(bundled->RobMin, bundled->RobMax);
  EXPECT_GT(bundled->MaxMint, bundled->HealCost);
}

}  // namespace

// The bank rules, the branch assignment, the account order and the door index.
#include "city/banks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/rand.h"
#include "city/doors.h"
#include "city/pick.h"
#include "city/places.h"
#include "city/temp_file.h"

namespace {

using citytest::writeTemp;

TEST(Banks, Load) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: loads; else the error (a prefix ending in ": ")
  };
  const Case cases[] = {
      {"good", R"({"banks": [{"id": "a", "share": 1}, {"id": "b", "share": 2, "cities": ["x"]}], "reach": 2})", ""},
      {"no banks", "{}", ""},
      {"not json", "{", "parse banks: "},
      {"text for a share", R"({"banks": [{"id": "a", "share": "1"}]})", "parse banks: "},
      {"empty id", R"({"banks": [{"id": "a"}, {"id": ""}]})", R"(banks: bad id "")"},
      {"no id", R"({"banks": [{"share": 1}]})", R"(banks: bad id "")"},
      {"colon", R"({"banks": [{"id": "a:b"}, {"id": ""}]})", R"(banks: bad id "a:b")"},
  };
  for (const auto& c : cases) {
    auto r = city::LoadBanks(writeTemp(std::string(c.name) + ".json", c.text));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r->has_value()) << c.name;
    } else if (c.want.ends_with(": ")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
  auto missing = city::LoadBanks(writeTemp("x.json", "") + ".absent");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto dir = city::LoadBanks(std::filesystem::path(writeTemp("y.json", "")).parent_path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text().rfind("read banks: ", 0), 0u) << dir.error().text();

  auto bundled = city::LoadBanks(std::string(CITY_SOURCE_DIR) + "/data/banks.json");
  ASSERT_TRUE(bundled && *bundled) << (bundled ? "" : bundled.error().text());
  EXPECT_EQ((*bundled)->List.size(), 3u);
  EXPECT_GT((*bundled)->Reach, 0);
}

TEST(Banks, Pick) {
  const std::map<std::string, double> w{{"b", 2}, {"a", 1}, {"c", 1}};  // sum 4: a [0,1) b [1,3) c [3,4)
  struct Case {
    double r;
    const char* want;
  };
  const Case cases[] = {{0, "a"}, {0.2499, "a"}, {0.25, "b"}, {0.74, "b"}, {0.75, "c"}, {0.9999, "c"}};
  for (const auto& c : cases) EXPECT_EQ(city::pick(w, c.r), c.want) << c.r;
  EXPECT_EQ(city::pick({}, 0.5), "");
  // Nothing chosen by the walk (zero weights, a NaN draw): the last key.
  EXPECT_EQ(city::pick({{"a", 0}, {"b", 0}}, 0.5), "b");
  EXPECT_EQ(city::pick(w, std::nan("")), "c");
  // Byte order: upper case before lower case.
  EXPECT_EQ(city::pick({{"a", 1}, {"Z", 1}}, 0.1), "Z");
}

city::Banks banksOf(std::vector<city::BankInfo> list) {
  city::Banks b;
  b.List = std::move(list);
  b.Reach = 2;
  return b;
}

TEST(Banks, AssignBranches) {
  struct Case {
    const char* name;
    std::optional<city::Banks> banks;
    std::vector<std::string> want;  // for 4 places on the map "riverside"
  };
  using B = city::BankInfo;
  // Draws of places 0..3: 0.309, 0.927, 0.545, 0.163.
  const Case cases[] = {
      {"no file", std::nullopt, {"", "", "", ""}},
      {"no banks", banksOf({}), {"", "", "", ""}},
      {"one bank", banksOf({B{"one", "", "", 1, {}}}), {"one", "one", "one", "one"}},
      {"weights", banksOf({B{"b", "", "", 1, {}}, B{"a", "", "", 1, {}}}), {"a", "b", "b", "a"}},
      {"a prefix of the map", banksOf({B{"b", "", "", 1, {}}, B{"a", "", "", 1, {"ri"}}}), {"a", "b", "b", "a"}},
      {"another map",
       banksOf({B{"b", "", "", 1, {}}, B{"a", "", "", 1, {"town", "riverside2"}}}),
       {"b", "b", "b", "b"}},
      {"none eligible", banksOf({B{"a", "", "", 1, {"town"}}}), {"", "", "", ""}},
      // A later bank of the same id replaces the earlier weight.
      {"an id twice",
       banksOf({B{"a", "", "", 1, {}}, B{"b", "", "", 1, {}}, B{"a", "", "", 0, {}}}),
       {"b", "b", "b", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(city::assignBranches(c.banks, 4, "riverside"), c.want) << c.name;

  // The bundled banks give every bank place of the bundled map's identity a bank, each of the
  // three at least once over a few places.
  auto bundled = city::LoadBanks(std::string(CITY_SOURCE_DIR) + "/data/banks.json");
  ASSERT_TRUE(bundled && *bundled);
  const auto got = city::assignBranches(*bundled, 3, "riverside");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 3u);
  for (const auto& id : city::assignBranches(*bundled, 40, "elsewhere")) EXPECT_FALSE(id.empty());
}

TEST(Banks, AccountOrderListsEachBankOnceAtItsFirstPlace) {
  using B = city::BankInfo;
  EXPECT_TRUE(city::accountOrder(std::nullopt).empty());
  auto order = city::accountOrder(banksOf({B{"z", "", "", 1, {}}, B{"a", "", "", 1, {}}, B{"z", "", "", 2, {}}}));
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a"}));
}

TEST(Doors, TheFirstDoorInScanOrderWithinItsReach) {
  city::doorIndex idx;
  // (4, 4) in cell (0, 0), scanned before (9, 4) in cell (1, 0) though the point (8.5, 4)
  // is nearer the second.
  idx.add({9, 4, 1, 0.5, 1, 2});
  idx.add({4, 4, 5, 0.5, 1, 2});
  idx.add({4, 4.5, 5, 0.5, 1, 2});  // same cell, after the first
  const city::door* d = idx.at(8.5, 4);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->X, 4);
  EXPECT_EQ(d->Y, 4);
  // Beyond the neighbouring cells a door is not found whatever its reach.
  city::doorIndex wide;
  wide.add({0, 0, 100, 1, 1, 1});
  EXPECT_NE(wide.at(15, 0), nullptr);
  EXPECT_EQ(wide.at(17, 0), nullptr);
  // Exactly at the reach is at the door; a negative reach or a point that is not a number
  // never is, and such points are not filed.
  city::doorIndex edge;
  edge.add({0, 0, 1, 1, 1, 1});
  edge.add({2, 2, -1, 1, 1, 1});
  edge.add({std::nan(""), 0, 1, 1, 1, 1});
  edge.add({std::numeric_limits<double>::infinity(), 0, 1, 1, 1, 1});
  EXPECT_EQ(edge.size(), 2u);
  EXPECT_NE(edge.at(1, 0), nullptr);
  EXPECT_EQ(edge.at(1.01, 0), nullptr);
  EXPECT_EQ(edge.at(2, 2), nullptr);
  EXPECT_EQ(edge.at(std::nan(""), 0), nullptr);
  EXPECT_EQ(edge.at(1e300, 0), nullptr);
}

TEST(Doors, ASealedIndexFindsWhatTheHashMapFinds) {
  base::Pcg rng(3, 4);
  city::doorIndex plain, sealed;
  for (int i = 0; i < 200; ++i) {
    const city::door d{rng.uniform() * 400 - 100, rng.uniform() * 300, rng.uniform() * 10, 0.5, 1, 2};
    plain.add(d);
    sealed.add(d);
  }
  sealed.seal();
  for (int i = 0; i < 20000; ++i) {
    const double x = rng.uniform() * 500 - 150, y = rng.uniform() * 400 - 50;
    const city::door* a = plain.at(x, y);
    const city::door* b = sealed.at(x, y);
    ASSERT_EQ(a == nullptr, b == nullptr) << x << " " << y;
    if (a != nullptr) {
      EXPECT_TRUE(a->X == b->X && a->Y == b->Y);
    }
  }
}

TEST(Doors, KindsAreAddedInOrderOnlyWithTheirRules) {
  city::Places p;
  p.Banks = {{1, 1}};
  p.Homes = {{1, 1.5, "home"}};
  p.Estate = {{2, 1}};
  p.Plots = {{"p", 1, 2, "small", ""}};
  EXPECT_TRUE(city::newDoorIndex(p, {}).empty());
  city::doorRules r;
  r.homes = city::doorSettings{3, 0.2, 1, 1};
  r.banks = city::doorSettings{3, 0.1, 2, 4};
  const auto idx = city::newDoorIndex(p, r);
  EXPECT_EQ(idx.size(), 2u);  // the bank point and the home
  const city::door* d = idx.at(1, 1.2);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Share, 0.1);  // the bank, added first
  EXPECT_EQ(d->Min, 2);
  EXPECT_EQ(d->Max, 4);
  r.estate = r.plots = city::doorSettings{1, 1, 1, 1};
  EXPECT_EQ(city::newDoorIndex(p, r).size(), 4u);
}

}  // namespace

/*
 * Writes small JSON files into scratch directories, loads them as places, districts or phrases,
 * and compares the result or the error text. The places and districts tests go through dirWith,
 * which leaves a file out when its text is empty, so a missing file can be told from a broken one.
 * The lookup of a district by position is tested on a loaded grid and on altered copies of it. The
 * last test also loads the bundled phrases.
 */
#include "city/places.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"

namespace fs = std::filesystem;

namespace {

// Whatever an earlier run left is deleted first. A second call with the same name wipes the first
// directory, so each needs its own name.
std::string scratch(const std::string& name) {
  fs::path p = fs::path(CITY_BINARY_DIR) / "test-scratch" / "places" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

std::string dirWith(const std::string& name, const std::string& places, const std::string& districts) {
  std::string d = scratch(name);
  if (!places.empty()) {
    // EXPECT is needed here, as ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(base::writeFile(d + "/places.json", places));
  }
  if (!districts.empty()) {
    EXPECT_TRUE(base::writeFile(d + "/districts.json", districts));
  }
  return d;
}

// The keys mix cases on purpose, such as X, Police and BX, and one unknown key holds numbers where
// the known lists hold objects; the load must accept them all.
TEST(Places, ListsKeepFileOrderAndKeysFoldCase) {
  std::string places = R"({
    "hospitals": [{"x": 1, "y": 2}, {"X": 3, "Y": 4}],
    "Police": [{"x": 5, "y": 6}],
    "fire": [{"x": 7, "y": 8}], "workshops": [{"x": 9, "y": 10}], "post": [{"x": 11, "y": 12}],
    "phones": [{"x": 13, "y": 14}], "banks": [{"x": 15, "y": 16}], "estate": [{"x": 17, "y": 18}],
    "dealers": [{"x": 19, "y": 20}],
    "addresses": [{"x": 1, "y": 1, "a": "Речная 1", "a_en": "River 1"}, {"x": 2, "y": 2, "a": "Б", "a_en": ""},
                  {"x": 3, "y": 3, "a": "Речная 1", "a_en": "River One"}],
    "homes": [{"x": 4, "y": 4, "a": "Дом", "a_en": "Home"}],
    "garages": [{"x": 5, "y": 5, "a": "Гараж"}],
    "plots": [{"id": "p7", "x": 6, "y": 6, "size": "large", "a": "Участок", "a_en": "Plot"}],
    "stops": [{"x": 1, "y": 2, "BX": 3, "by": 4, "dx": 0, "DY": 1}],
    "metro": [{"x": 7, "y": 7, "name": "Центр", "name_en": "Centre"}],
    "terminals": [{"x": 8, "y": 8, "name": "Аэропорт", "name_en": "Airport"}],
    "unknown": [1, 2, 3]
  })";
  auto p = city::LoadPlaces(dirWith("order", places, ""));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Hospitals.size(), 2u);
  EXPECT_EQ(p->Hospitals[0].X, 1);
  EXPECT_EQ(p->Hospitals[1].Y, 4);
  // Each list holds one point with its own x, so a list read into the wrong field shows up as a
  // wrong number.
  const std::pair<const std::vector<city::Point>*, double> firsts[] = {
      {&p->Police, 5},  {&p->Fire, 7},   {&p->Workshops, 9}, {&p->Post, 11},
      {&p->Phones, 13}, {&p->Banks, 15}, {&p->Estate, 17},   {&p->Dealers, 19}};
  for (const auto& [list, x] : firsts) {
    ASSERT_EQ(list->size(), 1u) << x;
    EXPECT_EQ((*list)[0].X, x);
  }
  ASSERT_EQ(p->Addresses.size(), 3u);
  // The repeated address stays in the list as its own entry; only the table of English names
  // merges it.
  EXPECT_EQ(p->Addresses[2].Text, "Речная 1");
  EXPECT_EQ(p->Homes[0].Text, "Дом");
  EXPECT_EQ(p->Garages[0].Text, "Гараж");
  ASSERT_EQ(p->Plots.size(), 1u);
  EXPECT_EQ(p->Plots[0].ID, "p7");
  EXPECT_EQ(p->Plots[0].Size, "large");
  EXPECT_EQ(p->Plots[0].Text, "Участок");
  ASSERT_EQ(p->Stops.size(), 1u);
  EXPECT_EQ(p->Stops[0].BX, 3);
  EXPECT_EQ(p->Stops[0].BY, 4);
  EXPECT_EQ(p->Stops[0].DY, 1);
  EXPECT_EQ(p->Metro[0].Text, "Центр");
  EXPECT_EQ(p->Terminals[0].Text, "Аэропорт");
  // The later English name of a repeated local name wins; an empty one teaches nothing.
  const std::unordered_map<std::string, std::string> en{
      {"Речная 1", "River One"}, {"Дом", "Home"}, {"Участок", "Plot"}, {"Центр", "Centre"}, {"Аэропорт", "Airport"}};
  // The comparison is exact: the garage, which has no English name, and the address with an empty
  // one must both be absent.
  EXPECT_EQ(p->En, en);
  EXPECT_FALSE(p->Districts);
}

TEST(Places, MissingAndBrokenFiles) {
  // No places.json: empty places and no districts, even beside a districts.json.
  auto none = city::LoadPlaces(dirWith("none", "", R"({"cell": 10, "names": ["a"], "rows": ["a"]})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Hospitals.empty());
  EXPECT_TRUE(none->En.empty());
  EXPECT_FALSE(none->Districts);
  struct Case {
    std::string places, districts, want;
  };
  const Case cases[] = {
      {"{", "", "parse places: json:"},
      {R"({"hospitals": [{"x": "1"}]})", "", "parse places: json:"},
      {"{}", "[", "parse districts: json:"},
      {"{}", R"({"rows": [1]})", "parse districts: json:"},
  };
  int k = 0;
  for (const Case& c : cases) {
    auto p = city::LoadPlaces(dirWith("bad" + std::to_string(k++), c.places, c.districts));
    ASSERT_FALSE(p) << c.places << " " << c.districts;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the JSON library's own wording free.
    EXPECT_EQ(p.error().text().rfind(c.want, 0), 0u) << p.error().text();
  }
  // A directory where places.json should be is a read error, not a missing file.
  std::string d = scratch("dir");
  fs::create_directories(d + "/places.json");
  auto p = city::LoadPlaces(d);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text().rfind("read places: ", 0), 0u) << p.error().text();
}

// A position divided by the cell size gives column and row, and the letter there picks a name, a
// being the first. For 25, 15 that is column 2 of row 1, the last letter of "b.a", so Old Town.
TEST(Districts, At) {
  auto p = city::LoadPlaces(dirWith("districts", "{}", R"({"cell": 10, "width": 3, "height": 3,
      "names": ["Old Town", "Riverside"], "rows": ["ab", "b.a", "ca"]})"));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->Districts);
  const city::Districts& d = *p->Districts;
  EXPECT_EQ(d.Width, 3);
  struct Case {
    double x, y;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "Old Town"},    {9.999, 9.999, "Old Town"},
      {10, 0, "Riverside"},                 // a border belongs to the next cell
      {25, 5, ""},                          // row 0 is shorter than column 2
      {5, 15, "Riverside"},  {15, 15, ""},  // '.' names no district
      {25, 15, "Old Town"},  {5, 25, ""},   // 'c' with two names
      {15, 25, "Old Town"},  {5, 30, ""},   // past the last row
      {-0.001, 5, ""},       {5, -0.001, ""},
      {1e300, 5, ""},        {std::nan(""), 5, ""},
      {5, std::nan(""), ""}, {-1e300, -1e300, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(d.At(c.x, c.y), c.want) << c.x << "," << c.y;
  city::Districts zero = d;
  // A cell size of 0 can't be divided by, and the lookup has to answer with no name.
  zero.Cell = 0;
  EXPECT_EQ(zero.At(5, 5), "");
  // With a negative size, -5 / -10 gives 0.5, which would look like a valid first cell; the size
  // itself has to be refused.
  zero.Cell = -10;
  EXPECT_EQ(zero.At(-5, -5), "");
  city::Districts high = d;
  // One row of two bytes. The literal is split because A is a hex digit and would otherwise be
  // read as part of the \xff escape.
  high.Rows = {
      "\xff"
      "A"};  // bytes above and below the letters
  EXPECT_EQ(high.At(5, 5), "");
  EXPECT_EQ(high.At(15, 5), "");
}

TEST(Phrases, Load) {
  std::string d = scratch("phrases");
  // An empty err means the text must load and equal want, so an empty phrase is kept in its place;
  // otherwise err is the start of the error.
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {R"({"phrases": ["Hi.", "", "Nice day"]})", {"Hi.", "", "Nice day"}, ""},
      {R"({"phrases": []})", {}, ""},
      {R"({"Phrases": ["x"]})", {"x"}, ""},
      {R"({"phrases": [1]})", {}, "parse phrases: json:"},
      {"nope", {}, "parse phrases: json:"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::writeFile(d + "/p.json", c.text));
    auto got = city::LoadPhrases(d + "/p.json");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text().rfind(c.err, 0), 0u) << got.error().text();
    }
  }
  auto missing = city::LoadPhrases(d + "/none.json");
  ASSERT_FALSE(missing);
  // The whole message is compared, path included, unlike the parse errors above.
  EXPECT_EQ(missing.error().text(), "read phrases: open " + d + "/none.json: no such file or directory");
  auto bundled = city::LoadPhrases(std::string(CITY_SOURCE_DIR) + "/data/phrases.json");
  ASSERT_TRUE(bundled) << bundled.error().text();
  EXPECT_GE(bundled->size(), 10u);
}

}  // namespace

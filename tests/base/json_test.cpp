/*
 * Tests the JSON codec on two small structs, each described by a jsonFields overload that ties
 * keys to members. One list drives both directions, so the tests check decoding rules, then exact
 * encoded text, and then that decoding this text and encoding again reproduces it. Refused input
 * has to come back as an error value with a readable text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
  double Length = 0;
  std::string Name;
};
// Sits in the same namespace as Inner, where argument-dependent lookup through Tag<Inner> reaches
// it.
constexpr auto jsonFields(base::json::Tag<Inner>) {
  using base::json::field;
  // The true on name drops the key when the string is empty: the encode test below expects "in" to
  // hold length alone.
  return std::tuple{field("length", &Inner::Length), field("name", &Inner::Name, true)};
}

struct Rec {
  std::int64_t Rate = 0;
  std::uint32_t Proto = 0;
  std::uint8_t Small = 0;
  bool On = false;
  std::string Text;
  std::vector<std::int64_t> List;
  std::map<std::string, double> Weights;
  Inner In;
  std::optional<std::int64_t> Maybe;
  std::int64_t Keep = 7;  // a named default the file may leave alone
};
constexpr auto jsonFields(base::json::Tag<Rec>) {
  using base::json::field;
  // The order of this list, not of the input, is the order of keys in encoded text.
  return std::tuple{field("tick_rate", &Rec::Rate),  field("protocol", &Rec::Proto), field("small", &Rec::Small),
                    field("on", &Rec::On),           field("text", &Rec::Text),      field("list", &Rec::List),
                    field("weights", &Rec::Weights), field("in", &Rec::In),          field("maybe", &Rec::Maybe),
                    field("keep", &Rec::Keep)};
}

TEST(Json, DecodeRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::int64_t rate;
    std::uint32_t proto;
  };
  // Rate and proto count only in rows that succeed. The overflow rows are one past the limit:
  // 2^32, 2^63 and 256. An integer is judged by its spelling, so 20.0 and 2e1 are refused although
  // their values are whole.
  const Case cases[] = {
      {"exact key", R"({"tick_rate": 20})", true, 20, 0},
      {"case-insensitive key", R"({"TICK_RATE": 20})", true, 20, 0},
      {"later duplicate wins", R"({"tick_rate": 1, "tick_rate": 2})", true, 2, 0},
      {"later case variant wins", R"({"tick_rate": 1, "Tick_Rate": 3})", true, 3, 0},
      {"unknown key ignored", R"({"tickrate": 5, "protocol": 4})", true, 0, 4},
      {"null leaves zero", R"({"tick_rate": null})", true, 0, 0},
      {"fraction into integer", R"({"tick_rate": 20.5})", false, 0, 0},
      {"20.0 into integer", R"({"tick_rate": 20.0})", false, 0, 0},
      {"exponent into integer", R"({"tick_rate": 2e1})", false, 0, 0},
      {"text into integer", R"({"tick_rate": "20"})", false, 0, 0},
      {"negative into unsigned", R"({"protocol": -1})", false, 0, 0},
      {"fraction into unsigned", R"({"protocol": 20.5})", false, 0, 0},
      {"u32 overflow", R"({"protocol": 4294967296})", false, 0, 0},
      {"i64 overflow", R"({"tick_rate": 9223372036854775808})", false, 0, 0},
      {"u8 overflow", R"({"small": 256})", false, 0, 0},
      {"bool from number", R"({"on": 1})", false, 0, 0},
      {"list of wrong type", R"({"list": [1, "a"]})", false, 0, 0},
      {"nested wrong type", R"({"in": {"length": "x"}})", false, 0, 0},
      {"not an object", R"([1,2])", false, 0, 0},
      {"syntax error", R"({"tick_rate": )", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = base::json::decode<Rec>(c.text);
    // ASSERT rather than EXPECT, since the lines below dereference r or read its error and need
    // the expected one of the two.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().text());
    if (!c.ok) {
      // rfind with position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << c.name << ": " << r.error().text();
      continue;
    }
    EXPECT_EQ(r->Rate, c.rate) << c.name;
    EXPECT_EQ(r->Proto, c.proto) << c.name;
    // No row mentions keep, so the member's own initial value has to survive decoding.
    EXPECT_EQ(r->Keep, 7) << c.name;
  }
}

TEST(Json, NestedListsMapsOptional) {
  // The upper-case IN and LENGTH show that key case is ignored inside nested objects too, and
  // "bus":2 that a whole number is accepted for a double.
  auto r = base::json::decode<Rec>(
      R"({"list":[1,2,3],"weights":{"taxi":0.5,"bus":2},"IN":{"LENGTH":3.5,"name":"x"},"maybe":4,"keep":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->List, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(r->Weights.at("bus"), 2.0);
  EXPECT_EQ(r->In.Length, 3.5);
  EXPECT_EQ(r->In.Name, "x");
  EXPECT_EQ(r->Maybe, 4);
  EXPECT_EQ(r->Keep, 1);
}

TEST(Json, ErrorNamesField) {
  auto r = base::json::decode<Rec>(R"({"in": {"length": "x"}})");
  ASSERT_FALSE(r);
  // The error gives the dotted path from the outer object, not just the inner key.
  EXPECT_NE(r.error().text().find("in.length"), std::string::npos) << r.error().text();
}

TEST(Json, EncodeKeepsOrderAndIsDeterministic) {
  Rec r;
  r.Rate = 30;
  r.Text = "a\"b";
  r.List = {1};
  // Given as b then a, but std::map iterates in key order, so a comes first in the text.
  r.Weights = {{"b", 1}, {"a", 0.25}};
  r.In.Length = 2;
  // Doubles keep a fraction even when whole, as in 1.0 and 2.0, and an empty optional is written
  // as null, which reads back as empty.
  std::string want =
      R"({"tick_rate":30,"protocol":0,"small":0,"on":false,"text":"a\"b","list":[1],"weights":{"a":0.25,"b":1.0},"in":{"length":2.0},"maybe":null,"keep":7})";
  EXPECT_EQ(base::json::encode(r), want);
  auto back = base::json::decode<Rec>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(base::json::encode(*back), want);
}

TEST(Json, EncodeReplacesInvalidUtf8) {
  Inner in;
  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD, whose encoding is EF BF BD.
  in.Name = "a\xff";
  EXPECT_EQ(base::json::encode(in), "{\"length\":0.0,\"name\":\"a\xef\xbf\xbd\"}");
}

}  // namespace

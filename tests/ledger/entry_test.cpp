// Entries, their JSON form, the validation rules and the name builders.
#include "ledger/entry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ledger/values.h"

namespace {

using ledger::Entry;

// The negative cases use -maxAmount and not the smallest std::int64_t, whose negation would
// overflow.
constexpr std::int64_t maxAmount = std::numeric_limits<std::int64_t>::max();

// One table drives every rule: a valid entry has an empty detail, and an invalid one names the
// words its error must contain. Each bad entry aims at one rule, so a changed message or a changed
// order of checks shows up under the case's name.
TEST(Validate, Rules) {
  // Exactly the longest value a record may hold. The case with big + "v" is one byte over it, so
  // both sides of the limit are covered.
  std::string big(ledger::maxRecordValueBytes, 'v');
  struct Case {
    const char* name;
    Entry e;
    const char* detail;  // empty: valid
  };
  // Two postings of maxAmount and one of 2 sum to 2 * (2^63 - 1) + 2 = 2^64, which 64-bit
  // arithmetic would wrap to 0 and pass as balanced. The "balanced through" cases leave the 64-bit
  // range on the way and come back to 0. "one posting" also carries a good record, which does not
  // make up for the missing second posting. "same account cancelling" sums to 0, so only the
  // repeated account can be at fault, and the error names the second posting.
  const Case cases[] = {
      {"two postings", {"k", "r", {{"cash:a", -5}, {"cash:b", 5}}, {}}, ""},
      {"record only", {"k", "r", {}, {{"flat:a", "", "{}"}}}, ""},
      {"both", {"k", "r", {{"cash:a", -5}, {"sys:realty", 5}}, {{"flat:a", "", "{}"}}}, ""},
      {"three postings", {"k", "r", {{"a", -5}, {"b", 2}, {"c", 3}}, {}}, ""},
      {"value of 8192 bytes", {"k", "r", {}, {{"flat:a", "", big}}}, ""},
      {"delete", {"k", "r", {}, {{"flat:a", "{}", ""}}}, ""},
      {"no key", {"", "r", {{"a", -5}, {"b", 5}}, {}}, "key and two postings needed"},
      {"one posting", {"k", "r", {{"a", 0}}, {{"flat:a", "", "{}"}}}, "key and two postings needed"},
      {"nothing", {"k", "r", {}, {}}, "key and two postings needed"},
      {"record without key", {"k", "r", {}, {{"", "", "v"}}}, "record \"\""},
      {"record twice", {"k", "r", {}, {{"x", "", "v"}, {"x", "v", "w"}}}, "record \"x\""},
      {"prev equals value", {"k", "r", {}, {{"x", "v", "v"}}}, "record \"x\""},
      {"both empty", {"k", "r", {}, {{"x", "", ""}}}, "record \"x\""},
      {"value of 8193 bytes", {"k", "r", {}, {{"x\n", "", big + "v"}}}, "record \"x\\n\""},
      {"zero amount", {"k", "r", {{"cash:p", 0}, {"b", 0}}, {}}, "posting {Account:cash:p Amount:0}"},
      {"no account", {"k", "r", {{"", -1}, {"b", 1}}, {}}, "posting {Account: Amount:-1}"},
      {"same account cancelling", {"k", "r", {{"a", -1}, {"a", 1}}, {}}, "posting {Account:a Amount:1}"},
      {"unbalanced", {"k", "r", {{"a", -1}, {"b", 2}}, {}}, "postings sum to 1"},
      // Sums beyond 64 bits are exact: no order of the postings wraps them to 0 or away from it.
      {"beyond 64 bits",
       {"k", "r", {{"a", maxAmount}, {"b", maxAmount}, {"c", 2}}, {}},
       "postings sum to 18446744073709551616"},
      {"beyond 64 bits down",
       {"k", "r", {{"a", -maxAmount}, {"b", -maxAmount}, {"c", -2}}, {}},
       "postings sum to -18446744073709551616"},
      {"balanced through 2^64",
       {"k", "r", {{"a", maxAmount}, {"b", maxAmount}, {"c", -maxAmount}, {"d", -maxAmount}}, {}},
       ""},
      {"balanced through -2^64",
       {"k", "r", {{"a", -maxAmount}, {"b", -maxAmount}, {"c", maxAmount}, {"d", maxAmount}}, {}},
       ""},
      {"records checked before postings", {"k", "r", {{"a", 0}, {"b", 0}}, {{"x", "v", "v"}}}, "record \"x\""},
  };
  // Large entries check repeats another way; the rules are the same.
  Entry many{"k", "r", {}, {}};
  // Even numbers get -1 and odd ones 1, so the 40 postings hold twenty of each and sum to 0.
  for (int i = 0; i < 40; ++i) many.Postings.push_back({"sys:" + std::to_string(i), i % 2 ? 1 : -1});
  Entry manyRepeated = many;
  // Posting 39 keeps its amount of 1, so the entry stays balanced and the repeated account is the
  // only fault.
  manyRepeated.Postings[39].Account = "sys:3";
  Entry manyRecords{"k", "r", {}, {}};
  // Only i = 39 wraps round, to flat:0, so the single repeat lies as far as possible from the
  // record it repeats.
  for (int i = 0; i < 40; ++i) manyRecords.Records.push_back({"flat:" + std::to_string(i % 39), "", "v"});
  const Case large[] = {
      {"40 postings", many, ""},
      {"40 postings, the last repeated", manyRepeated, "posting {Account:sys:3 Amount:1}"},
      {"40 records, the last repeated", manyRecords, "record \"flat:0\""},
  };
  // Holds pointers into both arrays, so one loop checks them all without copying the large
  // entries.
  std::vector<const Case*> all;
  for (const auto& c : cases) all.push_back(&c);
  for (const auto& c : large) all.push_back(&c);
  for (const Case* cp : all) {
    const Case& c = *cp;
    auto r = ledger::Validate(c.e);
    if (*c.detail == 0) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a successful result here.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // ASSERT leaves the test on failure, which matters because the checks below read r.error().
    ASSERT_FALSE(r) << c.name;
    // The error must match ErrInvalid through base::is, for callers that branch on it, and also
    // carry its text next to the detail, for people who read it.
    EXPECT_TRUE(base::is(r.error(), ledger::ErrInvalid)) << c.name;
    EXPECT_NE(r.error().text().find(c.detail), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_NE(r.error().text().find(ledger::ErrInvalid.text()), std::string::npos) << c.name;
  }
}

// Compares the encoded text byte for byte, so the order of the keys is fixed too, and then decodes
// it back to an equal entry.
TEST(EntryJSON, Form) {
  struct Case {
    Entry e;
    const char* json;
  };
  // Transfer takes the amount from its first account and gives it to the second: 40 becomes -40 on
  // cash:p and 40 on bank:b1:p. Empty postings are written as null, while empty records leave
  // their key out altogether.
  const Case cases[] = {
      {ledger::Transfer("deposit:1", "bank deposit", "cash:p", "bank:b1:p", 40),
       R"({"key":"deposit:1","reason":"bank deposit","postings":[{"account":"cash:p","amount":-40},)"
       R"({"account":"bank:b1:p","amount":40}]})"},
      {{"k", "flat", {}, {{"flat:p", "", "{\"a\":1}"}}},
       R"({"key":"k","reason":"flat","postings":null,"records":[{"key":"flat:p","prev":"","value":"{\"a\":1}"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ledger::EncodeEntry(c.e), c.json);
    auto back = ledger::DecodeEntry(c.json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.e);
  }
  // Unknown keys are ignored; a fraction or a text amount fails.
  EXPECT_TRUE(ledger::DecodeEntry(R"({"key":"k","extra":[1],"postings":null})"));
  EXPECT_FALSE(ledger::DecodeEntry(R"({"key":"k","postings":[{"account":"a","amount":1.5}]})"));
  EXPECT_FALSE(ledger::DecodeEntry(R"({"key":"k","postings":[{"account":"a","amount":"1"}]})"));
  // The amount is 2^63, one more than the largest std::int64_t, and must be refused rather than
  // wrapped to a negative number.
  EXPECT_FALSE(ledger::DecodeEntry(R"({"postings":[{"amount":9223372036854775808}]})"));
  EXPECT_FALSE(ledger::DecodeEntry(""));
  EXPECT_FALSE(ledger::DecodeEntry("[]"));
}

// The journal's fast decoder, into views, against the general one on texts of every kind:
// the same entry whenever it decodes, and never an entry the general decoder refuses.
TEST(EntryJSON, JournalViewsDecodeAsTheGeneralPath) {
  const std::string longPlain(40, 'p');
  // These are pieces of raw JSON source, not finished values: "\\n" here puts a backslash and an n
  // into the line. The first eight are valid. The others are half surrogate pairs, bad hex digits,
  // broken UTF-8, a raw control byte and a last backslash that swallows the closing quote.
  const char* texts[] = {
      "",
      "plain",
      "\\\"quoted\\\" and \\\\ back",
      "\\\\",
      "a\\/b\\/c \\b\\f\\n\\r\\t",
      "\\u00e9\\u20ac\\ud83d\\ude00",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "0123456789abcdef\\\"0123456789abcdef\\\"0123456789abcdef",
      "\\ud83d alone",
      "\\ude00 alone",
      "\\u00zz",
      "bad \xc3",
      "bad \xc0\xaf",
      "bad \xed\xa0\x80",
      "raw \x01 control",
      "escape at the end \\",
  };
  // The view and the arena are reused for every line, so anything left over from an earlier
  // decode, even a failed one, would show up as a difference.
  ledger::EntryView v;
  std::string arena;
  int decoded = 0;
  for (const char* t : texts) {
    for (int at = 0; at < 3; ++at) {
      // The text as the reason, as an account and as a record's value, after a long plain
      // run so that it starts past the first sixteen bytes.
      std::string text = longPlain + t, reason = at == 0 ? text : "r", account = at == 1 ? text : "a",
                  value = at == 2 ? text : "v";
      // The line is joined by hand because an encoder would escape or refuse the very bytes under
      // test.
      const std::string line =
          R"({"key":"k","reason":")" + reason + R"(","postings":[{"account":")" + account +
          R"(","amount":-1},{"account":"b","amount":1}],"records":[{"key":"x","prev":"","value":")" + value + R"("}]})";
      SCOPED_TRACE(line);
      // The general decoder serves as the reference for both outcomes below.
      auto general = base::json::decode<Entry>(line);
      if (!ledger::decodeJournalView(line, v, arena)) {
        // Only escapes of the general path's own kind may be left to it, not a valid text.
        EXPECT_FALSE(general.has_value() && std::string_view(t).find('\\') == std::string_view::npos);
        continue;
      }
      ASSERT_TRUE(general) << general.error().text();
      // Copies the views into an owning Entry, which can be compared with the general result and
      // does not depend on the line or the arena.
      Entry got{std::string(v.Key), std::string(v.Reason), {}, {}};
      for (const auto& p : v.Postings) got.Postings.push_back({std::string(p.Account), p.Amount});
      for (const auto& r : v.Records)
        got.Records.push_back({std::string(r.Key), std::string(r.Prev), std::string(r.Value)});
      EXPECT_EQ(got, *general);
      ++decoded;
    }
  }
  // Without this floor a fast decoder that refused everything would pass. Of the 16 * 3 = 48 lines
  // at least 21 must be decoded.
  EXPECT_GE(decoded, 7 * 3);
}

TEST(Names, Builders) {
  struct Case {
    std::string got, want;
  };
  // A number of 1 or less adds no suffix, so Flat("p", 1), Flat("p", 0) and Flat("p", -3) share
  // the key flat:p, and the suffix starts with 2. An empty last part still keeps its colon, as in
  // plot:c:. Stored entries carry these strings, so a changed format would no longer match the
  // keys of existing journals.
  const Case cases[] = {
      {ledger::Cash("p"), "cash:p"},
      {ledger::Bank("b1", "p"), "bank:b1:p"},
      {ledger::Stash("p", 1), "stash:p"},
      {ledger::Stash("p", 2), "stash:p:2"},
      {ledger::Coins("p"), "coins:p"},
      {ledger::Bid("c", "p"), "bid:c:p"},
      {ledger::Ground("c"), "ground:c"},
      {ledger::Respect("g", "p"), "respect:g:p"},
      {ledger::SysRespect("g"), "respect-sys:g"},
      {ledger::Legal("c", "p"), "legal:c:p"},
      {ledger::SysLegal("c"), "legal-sys:c"},
      {ledger::Tour("p"), "tour:p"},
      {ledger::Flat("p", 1), "flat:p"},
      {ledger::Flat("p", 0), "flat:p"},
      {ledger::Flat("p", -3), "flat:p"},
      {ledger::Flat("p", 10), "flat:p:10"},
      {ledger::Car("p", 2), "car:p:2"},
      {ledger::Garage("p", 1), "garage:p"},
      {ledger::Biz("p", 3), "biz:p:3"},
      {ledger::House("c", "p", 1), "house:c:p"},
      {ledger::House("c", "p", 2), "house:c:p:2"},
      {ledger::Plot("c", "7"), "plot:c:7"},
      {ledger::Plot("c", ""), "plot:c:"},
      {ledger::Lot("c", "00ab12cd34ef"), "lot:c:00ab12cd34ef"},
      {ledger::Skins("p"), "skins:p"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Number reads back what the builders append: the bare key is 1, a suffix from 2 up is itself, and
// anything else is 0.
TEST(Names, Number) {
  struct Case {
    const char* key;
    std::int64_t want;
  };
  // "flat:p:1" gives 0 because the builders write number 1 as the bare flat:p, so one thing does
  // not get two keys. A leading plus is accepted, while trailing characters, a second suffix and a
  // number too large for 64 bits give 0. "flat:pq" shows that a shared beginning is not enough
  // without the colon.
  const Case cases[] = {
      {"flat:p", 1},     {"flat:p:2", 2},   {"flat:p:10", 10}, {"flat:p:+3", 3}, {"flat:p:1", 0},
      {"flat:p:0", 0},   {"flat:p:-2", 0},  {"flat:pq", 0},    {"flat:p:2x", 0}, {"flat:p:", 0},
      {"flat:p:+", 0},   {"flat:p:+-2", 0}, {"flat", 0},       {"", 0},          {"flat:p:99999999999999999999", 0},
      {"flat:p:2:3", 0}, {"xflat:p:2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger::Number("flat:p", c.key), c.want) << c.key;
}

TEST(Names, IsPlayer) {
  struct Case {
    const char* account;
    bool want;
  };
  // The kind before the colon decides, not a player's name at the end: respect:g:p and legal:c:p
  // are false although they name p. The kind is case-sensitive and needs its colon, so "cash"
  // alone is false.
  const Case cases[] = {
      {"cash:p", true},    {"bank:b:p", true},     {"stash:p:2", true}, {"coins:p", true},   {"bid:c:p", true},
      {"ground:c", false}, {"respect:g:p", false}, {"sys:jobs", false}, {"tour-sys", false}, {"legal:c:p", false},
      {"cash", false},     {"Cash:p", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger::IsPlayer(c.account), c.want) << c.account;
}

TEST(Values, Till) {
  ledger::BusinessSize s{"small", 1000, 100, 500};
  struct Case {
    std::int64_t seconds, want;
  };
  // The till gains 100 an hour, rounded down: 35 seconds give 3500 / 3600 = 0, 36 give 1 and 1800
  // give 50. Ten hours would give 1000 but stop at the cap of 500. The largest number of seconds
  // must reach the cap too, although multiplying it by 100 does not fit in 64 bits.
  const Case cases[] = {{0, 0}, {-10, 0}, {35, 0}, {36, 1}, {1800, 50}, {36000, 500}, {maxAmount, 500}};
  for (const auto& c : cases) EXPECT_EQ(s.Till(c.seconds), c.want) << c.seconds;
}

TEST(Values, BusinessAndSkins) {
  // City is empty and Checked is 0, and both are left out of the JSON below; a whole coordinate is
  // still written with a fraction, as -2.0.
  ledger::Business b{"", "p7", "Main St 1", 1.5, -2, "bar", "small", 900, 1767225600, 0};
  EXPECT_EQ(
      b.Encode(),
      R"({"plot":"p7","address":"Main St 1","x":1.5,"y":-2.0,"kind":"bar","size":"small","price":900,"since":1767225600})");
  auto [back, ok] = ledger::ParseBusiness(b.Encode());
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, b);
  // With both optional fields set they must be written and read back, which the first round trip
  // could not show.
  b.City = "kiv";
  b.Checked = 5;
  EXPECT_EQ(ledger::ParseBusiness(b.Encode()).first, b);
  EXPECT_FALSE(ledger::ParseBusiness("").second);
  EXPECT_FALSE(ledger::ParseBusiness("{\"price\":\"x\"}").second);

  EXPECT_EQ(ledger::SkinsOwned{}.Encode(), R"({"own":null})");
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_EQ((ledger::SkinsOwned{{"red", "gold"}}.Encode()), R"({"own":["red","gold"]})");
  EXPECT_EQ(ledger::ParseSkins(R"({"own":["red","gold"]})"), (std::vector<std::string>{"red", "gold"}));
  // Unlike ParseBusiness, ParseSkins reports no failure: unreadable text simply gives an empty
  // list.
  EXPECT_TRUE(ledger::ParseSkins("").empty());
  EXPECT_TRUE(ledger::ParseSkins("not json").empty());
}

}  // namespace

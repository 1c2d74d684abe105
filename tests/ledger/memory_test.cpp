// The memory store's apply: idempotency, funds, records, and that a failure changes nothing.
#include "ledger/memory.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using ledger::Entry;
const ledger::Context bg;

Entry move(const char* key, const char* from, const char* to, std::int64_t amount) {
  return ledger::Transfer(key, "test", from, to, amount);
}
Entry record(const char* key, const char* name, const char* prev, const char* value) {
  return {key, "test", {}, {{name, prev, value}}};
}

TEST(Memory, ApplyOutcomes) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Step {
    Entry e;
    const base::Error* err;  // nullptr: applied
    ledger::Balances want;   // result map on success
  };
  const Step steps[] = {
      {move("s1", "sys:start", "cash:a", 100), nullptr, {{"sys:start", -100}, {"cash:a", 100}}},
      // A repeated key reports current balances and changes nothing, whatever it carries.
      {move("s1", "sys:start", "cash:a", 100), nullptr, {{"sys:start", -100}, {"cash:a", 100}}},
      {move("s1", "cash:b", "cash:c", 5000), nullptr, {{"cash:b", 0}, {"cash:c", 0}}},
      {{"s1", "r", {{"cash:a", 1}}, {}}, &ledger::ErrInvalid, {}},
      // To exactly 0, then one unit beyond.
      {move("m1", "cash:a", "cash:b", 100), nullptr, {{"cash:a", 0}, {"cash:b", 100}}},
      {{"m2", "r", {{"cash:b", 10}, {"cash:a", -1}, {"sys:x", -9}}, {}}, &ledger::ErrInsufficient, {}},
      {move("m3", "bank:b1:b", "stash:b", 1), &ledger::ErrInsufficient, {}},
      {move("m4", "bid:c:b", "sys:x", 1), &ledger::ErrInsufficient, {}},
      {move("m5", "coins:b", "sys:x", 1), &ledger::ErrInsufficient, {}},
      // Non-player accounts go below zero.
      {move("m6", "ground:c", "respect:g:a", 7), nullptr, {{"ground:c", -7}, {"respect:g:a", 7}}},
      {move("m7", "sys:jobs", "tour-sys", 3), nullptr, {{"sys:jobs", -3}, {"tour-sys", 3}}},
      // A balance that would wrap is refused.
      {move("o1", "sys:mint", "cash:rich", max), nullptr, {{"sys:mint", -max}, {"cash:rich", max}}},
      {move("o2", "sys:mint2", "cash:rich", 1), &ledger::ErrInvalid, {}},
      {move("o3", "sys:mint", "sys:other", 1), nullptr, {{"sys:mint", -max - 1}, {"sys:other", 1}}},
      {move("o4", "sys:mint", "sys:other", 1), &ledger::ErrInvalid, {}},
      // Amounts whose running sum leaves 64 bits still balance; the balances they touch decide.
      {{"o5", "r", {{"sys:p", max}, {"sys:q", max}, {"sys:r", -max}, {"sys:s", -max}}, {}},
       nullptr,
       {{"sys:p", max}, {"sys:q", max}, {"sys:r", -max}, {"sys:s", -max}}},
      {{"o6", "r", {{"sys:t", max}, {"cash:rich", 1}, {"sys:u", -max}, {"sys:v", -1}}, {}}, &ledger::ErrInvalid, {}},
      // Records: create, stale change, change, delete.
      {record("r1", "flat:a", "", "v1"), nullptr, {}},
      {record("r2", "flat:a", "", "v2"), &ledger::ErrConflict, {}},
      {record("r3", "flat:a", "v1", "v2"), nullptr, {}},
      {{"r4", "r", {{"cash:b", -10}, {"sys:realty", 10}}, {{"flat:a", "v1", "v3"}}}, &ledger::ErrConflict, {}},
      {record("r5", "flat:a", "v2", ""), nullptr, {}},
      {record("r6", "flat:a", "v2", "v3"), &ledger::ErrConflict, {}},
  };
  ledger::Memory m;
  for (const auto& s : steps) {
    auto before = m.state();
    auto r = m.Apply(bg, s.e);
    if (s.err) {
      ASSERT_FALSE(r) << s.e.Key;
      EXPECT_TRUE(base::is(r.error(), *s.err)) << s.e.Key << ": " << r.error().text();
      EXPECT_EQ(m.state(), before) << s.e.Key;
      continue;
    }
    ASSERT_TRUE(r) << s.e.Key << ": " << r.error().text();
    EXPECT_EQ(*r, s.want) << s.e.Key;
    EXPECT_TRUE(*m.Has(bg, s.e.Key));
  }
  EXPECT_EQ(*m.Balance(bg, "cash:b"), 100);
  EXPECT_EQ(*m.Balance(bg, "cash:nobody"), 0);
  EXPECT_FALSE(*m.Has(bg, "m2"));
  EXPECT_FALSE(*m.Has(bg, "unknown"));
  EXPECT_EQ(*m.Record(bg, "flat:a"), "");
  EXPECT_TRUE(m.Keys(bg, "flat:a")->empty());
  // An account posted to stays, also at 0.
  EXPECT_TRUE(m.state().balances.contains("cash:a"));
  EXPECT_FALSE(m.state().balances.contains("sys:x"));
}

TEST(Memory, Keys) {
  ledger::Memory m;
  for (const char* name : {"flat:pq", "flat:p:2", "car:p", "flat:p", "flat:p:10", "flat:\xff"}) {
    ASSERT_TRUE(m.Apply(bg, record(name, name, "", "v")));
  }
  ASSERT_TRUE(m.Apply(bg, move("a", "flat:zz", "sys:x", 1)));  // an account, not a record
  using L = std::vector<std::string>;
  EXPECT_EQ(*m.Keys(bg, "flat:p"), (L{"flat:p", "flat:p:10", "flat:p:2", "flat:pq"}));
  EXPECT_EQ(*m.Keys(bg, ""), (L{"car:p", "flat:p", "flat:p:10", "flat:p:2", "flat:pq", "flat:\xff"}));
  EXPECT_TRUE(m.Keys(bg, "house:")->empty());
}

// Values replaced again and again leave their old bytes behind until the store moves the
// live ones away from them: every value must read back the same across those moves.
TEST(Memory, ValuesSurviveManyReplacements) {
  ledger::Memory m;
  const std::string big(ledger::maxRecordValueBytes, 'x');
  ASSERT_TRUE(m.Apply(bg, record("keep", "flat:keep", "", "kept")));
  ASSERT_TRUE(m.Apply(bg, record("gone", "flat:gone", "", "soon gone")));
  ASSERT_TRUE(m.Apply(bg, record("gone-2", "flat:gone", "soon gone", "")));
  std::string prev;
  // Enough to outgrow any slack many times over: 40 MB of values replaced.
  for (int i = 0; i < 5000; ++i) {
    std::string value = std::to_string(i) + big.substr(0, big.size() - 8);
    Entry e = record("", "car:p", prev.c_str(), value.c_str());
    e.Key = "r" + std::to_string(i);
    ASSERT_TRUE(m.Apply(bg, e)) << i;
    prev = value;
  }
  EXPECT_EQ(*m.Record(bg, "car:p"), prev);
  EXPECT_EQ(*m.Record(bg, "flat:keep"), "kept");
  EXPECT_EQ(*m.Record(bg, "flat:gone"), "");
  EXPECT_EQ(*m.Keys(bg, ""), (std::vector<std::string>{"car:p", "flat:keep"}));
}

}  // namespace

// The local bank: token, identity from the name, starting cash once per identity.
#include "city/bank.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "ledger/memory.h"

namespace {

const ledger::Context bg;

// Each call makes its own in-memory store, so balances and start-cash marks do not carry over from
// one test or table row to the next.
city::LocalBank bank(std::int64_t startCash, std::string token = "dev-secret") {
  city::LocalBank b;
  b.Store = ledger::NewMemory();
  b.DevToken = std::move(token);
  b.StartCash = startCash;
  return b;
}

TEST(LocalBank, Names) {
  struct Case {
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {"ann", true},
      {"Ann_-9", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"an n", false},
      {"an:n", false},
      {"ann\n", false},
      {"\nann", false},
      {"ann\r", false},
      {"a.b", false},
      {"\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0", true},  // Анна
      {"\xe4\xb8\xad\xe6\x96\x87", true},          // 中文
      {"\xd9\xa3\xd9\xa4", true},                  // Arabic-Indic digits
      {"x\xc2\xb2", true},                         // superscript two, a number
      {"\xe2\x85\xa7", true},                      // Roman numeral eight, a number
      {"\xf0\x9f\x98\x80", false},                 // an emoji
      {"a\xcc\x81", false},                        // a combining mark is no letter
      {"\xc3\x28", false},                         // broken UTF-8
      {"\xc0\xa1", false},                         // overlong
      {"\xed\xa0\x80", false},                     // a surrogate
      {"\xd0", false},                             // cut short
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(city::localName(c.name), c.match) << base::quote(c.name);
  std::string cyrillic;
  // The limit of 32 counts characters, not bytes: this name is 64 bytes long and passes, and one
  // more letter (33 characters) fails.
  for (int i = 0; i < 32; ++i) cyrillic += "\xd0\xb6";  // ж, two bytes each
  EXPECT_TRUE(city::localName(cyrillic));
  EXPECT_FALSE(city::localName(cyrillic + "\xd0\xb6"));
}

TEST(LocalBank, Join) {
  struct Case {
    const char* name;
    std::string player;
  };
  const Case identities[] = {
      {"ann", "local-ann"},
      {"", "local-player"},
      {"a b", "local-player"},
      {"a:b", "local-player"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "local-player"},
  };
  // One bank serves all five names. The four that give local-player share one identity, so its
  // start cash must be booked once, not four times; the check of sys:start below rests on this.
  auto b = bank(500);
  for (const auto& c : identities) {
    auto j = b.Join(bg, "dev-secret", c.name);
    ASSERT_TRUE(j) << c.name << ": " << j.error().text();
    EXPECT_EQ(j->Player, c.player) << c.name;
  }
  // Start cash once per identity, for the life of the store: ann spends and comes back.
  ASSERT_TRUE(b.Apply(bg, ledger::Transfer("spend", "test", "cash:local-ann", "sys:shop", 120)));
  // 500 at the start less the 120 spent leaves 380; a second payment of start cash would show as
  // 880.
  auto again = b.Join(bg, "dev-secret", "ann");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Cash, 380);
  EXPECT_TRUE(*b.Done(bg, "start:local-ann"));
  // sys:start is the paying side of the start cash, so it goes below zero by 500 for each
  // identity: two identities make -1000.
  EXPECT_EQ(*b.Balance(bg, "sys:start"), -1000);  // ann and the shared local-player

  // With a start cash of zero or less the join still succeeds, but no entry is booked, so the key
  // start:local-bob stays unused.
  for (std::int64_t start : {0, -5}) {
    auto none = bank(start);
    auto j = none.Join(bg, "dev-secret", "bob");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Cash, 0);
    EXPECT_FALSE(*none.Done(bg, "start:local-bob"));
  }
}

TEST(LocalBank, Tokens) {
  struct Case {
    const char* devToken;
    std::string token;
    bool admitted;
  };
  // An empty DevToken admits nobody. The row with both tokens empty guards this, as a plain
  // comparison for equality would let it in.
  const Case cases[] = {
      {"dev-secret", "dev-secret", true},
      {"dev-secret", "dev-secreT", false},
      {"dev-secret", "dev-secret!", false},
      {"dev-secret", "dev-secre", false},
      {"dev-secret", "", false},
      {"", "", false},
      {"", "anything", false},
  };
  for (const auto& c : cases) {
    auto b = bank(500, c.devToken);
    auto j = b.Join(bg, c.token, "ann");
    EXPECT_EQ(j.has_value(), c.admitted) << c.devToken << " / " << c.token;
    // A refusal must come before any booking: the start key of ann is still unused afterwards.
    if (!j) {
      EXPECT_TRUE(base::is(j.error(), city::ErrRefused));
      EXPECT_EQ(j.error().text(), "bad token");
      EXPECT_FALSE(*b.Done(bg, "start:local-ann"));
    }
  }
}

TEST(LocalBank, PassesTheStoreThrough) {
  auto b = bank(0);
  // Keys takes a prefix, so asking for flat:local-ann also finds flat:local-ann:2, while Record
  // reads exactly one key.
  ASSERT_TRUE(b.Apply(bg, {"r", "flat", {}, {{"flat:local-ann", "", "{}"}, {"flat:local-ann:2", "", "{}"}}}));
  EXPECT_EQ(*b.Keys(bg, "flat:local-ann"), (std::vector<std::string>{"flat:local-ann", "flat:local-ann:2"}));
  EXPECT_EQ(*b.Record(bg, "flat:local-ann"), "{}");
  // Nobody has joined, so ann's account holds nothing and even a transfer of 1 is refused; the
  // store's own error comes back unchanged.
  auto r = b.Apply(bg, ledger::Transfer("x", "test", "cash:local-ann", "sys:shop", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ledger::ErrInsufficient);
}

}  // namespace

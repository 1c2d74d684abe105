#include "ledger/keyset.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Keys of every kind the set stores apart: short ones in its blocks, long ones beside them,
// and enough of them that the table grows several times on the way.
TEST(KeySet, HoldsWhatWasInsertedThroughGrowth) {
  ledger::KeySet set;
  std::set<std::string> want;
  auto key = [](int i) {
    std::string k = "deposit:" + std::to_string(i);
    if (i % 97 == 0) k.append(5000, 'x');  // past the blocks' key length
    if (i % 101 == 0) k.clear();          // the empty key
    return k;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string k = key(i);
    if (set.contains(k)) continue;
    set.insert(k, ledger::KeySet::hash(k));
    want.insert(k);
  }
  EXPECT_EQ(set.size(), want.size());
  for (int i = 0; i < 20000; ++i) EXPECT_TRUE(set.contains(key(i))) << i;
  for (int i = 20000; i < 21000; ++i) EXPECT_FALSE(set.contains(key(i) + "!")) << i;
  // A key that differs only in length from a stored one.
  EXPECT_FALSE(set.contains("deposit:1" + std::string(1, '\0')));
  std::set<std::string> got;
  set.forEach([&](std::string_view k) { got.emplace(k); });
  EXPECT_EQ(got, want);
}

TEST(KeySet, ReserveKeepsEveryKey) {
  ledger::KeySet set;
  for (int i = 0; i < 100; ++i) set.insert("k" + std::to_string(i), ledger::KeySet::hash("k" + std::to_string(i)));
  set.reserve(100000);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(set.contains("k" + std::to_string(i)));
  EXPECT_FALSE(set.contains("k100"));
}

}  // namespace

#include "ledger/keyset.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Names of every size the set stores apart (short ones packed in its blocks, long ones in a
// block each, the empty name), enough of them that the table grows several times, each
// keeping the number it was given.
TEST(KeySet, NumbersWhatWasInsertedThroughGrowth) {
  ledger::KeySet set;
  std::map<std::string, std::size_t> want;
  auto name = [](int i) {
    std::string k = "deposit:" + std::to_string(i);
    if (i % 97 == 0) k.append(70000, 'x');  // longer than a block's share
    if (i % 101 == 0) k.clear();
    return k;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string k = name(i);
    if (set.contains(k)) continue;
    want[k] = set.insert(k, ledger::KeySet::hash(k));
  }
  ASSERT_EQ(set.size(), want.size());
  for (const auto& [k, n] : want) {
    EXPECT_EQ(set.find(k), n);
    EXPECT_EQ(set.name(n), k);
  }
  for (int i = 20000; i < 21000; ++i) {
    if (i % 101 != 0) {
      EXPECT_FALSE(set.contains(name(i))) << i;
    }
  }
  // Names that differ from a stored one only in length.
  EXPECT_FALSE(set.contains(std::string("deposit:1\0", 10)));
  EXPECT_FALSE(set.contains("deposit:"));
}

TEST(KeySet, ReserveKeepsEveryName) {
  ledger::KeySet set;
  for (int i = 0; i < 100; ++i) set.insert("k" + std::to_string(i), ledger::KeySet::hash("k" + std::to_string(i)));
  set.reserve(100000);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(set.find("k" + std::to_string(i)), static_cast<std::size_t>(i));
  EXPECT_FALSE(set.contains("k100"));
}

}  // namespace

// Random streams of entries, good and bad, applied to the memory store and to the journal
// file side by side; after every step the ledger's invariants hold and both agree, and a
// reopened journal reproduces the state exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/rand.h"
#include "ledger/file.h"
#include "ledger/support/stream.h"

namespace {

namespace fs = std::filesystem;
const ledger::Context bg;

TEST(Property, MemoryAndFileAgree) {
  fs::path dir = ledgertest::scratchDir("ledger-property");
  constexpr int seeds = 4, steps = 400, reopenEvery = 100;
  for (int seed = 1; seed <= seeds; ++seed) {
    std::string path = (dir / ("journal-" + std::to_string(seed))).string();
    ledger::Memory mem;
    auto file = ledger::OpenFile(path);
    ASSERT_TRUE(file) << file.error().text();
    ledgertest::Stream stream(static_cast<std::uint64_t>(seed));
    for (int i = 0; i < steps; ++i) {
      ledger::Entry e = stream.next(mem);
      auto before = mem.state();
      auto m = mem.Apply(bg, e);
      auto f = (*file)->Apply(bg, e);
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(i) + " " + ledger::EncodeEntry(e));
      ASSERT_EQ(m.has_value(), f.has_value());
      if (m) {
        EXPECT_EQ(*m, *f);
      } else {
        EXPECT_EQ(m.error().text(), f.error().text());
        EXPECT_EQ(mem.state(), before);
      }
      auto now = mem.state();
      ASSERT_EQ((*file)->state(), now);
      ledgertest::expectSound(now);
      if ((i + 1) % reopenEvery == 0) {
        file->reset();
        file = ledger::OpenFile(path);
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_EQ((*file)->state(), now);
      }
    }
    EXPECT_GT(stream.failures(), steps / 10) << "the stream should exercise refusals";
    EXPECT_GT(mem.state().keys.size(), static_cast<std::size_t>(steps / 4));
  }
  fs::remove_all(dir);
}

}  // namespace

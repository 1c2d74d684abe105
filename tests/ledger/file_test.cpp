// The journal file: replay of every kind of file content, the lock, write faults and the
// line cap. Every failing case also checks that nothing changed where it must not.
#include "ledger/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "ledger/support/faulty_ops.h"

namespace {

using ledger::Entry;
namespace fs = std::filesystem;
const ledger::Context bg;

// Gives each test its own directory and hands the same log sink and fault switches to every ledger
// it opens, so a test can arm a fault before or after opening and read the log afterwards.
class FileTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep parallel runs apart, and clearing first drops what a
  // run that died may have left. The journal itself is not created, so a test that writes nothing
  // starts without one.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ledger-file-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "journal").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call returns fresh options around the shared sink_ and ops_, so log lines add up over all
  // the opens of one test.
  ledger::FileOptions opts() {
    ledger::FileOptions o;
    o.log = base::Logger(sink_);
    o.ops = ops_;
    return o;
  }
  // The placeholder keeps a missing or unreadable file from comparing equal to an empty one.
  std::string contents() { return base::readFile(path_).value_or("<missing>"); }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::shared_ptr<ledgertest::FaultyOps> ops_ = std::make_shared<ledgertest::FaultyOps>();
};

std::string line(const Entry& e) { return ledger::EncodeEntry(e) + "\n"; }
// All grants go to cash:a, so its balance is the sum of the grants in effect and shows which of
// them were applied.
Entry grant(const std::string& key, std::int64_t amount) {
  return ledger::Transfer(key, "grant", "sys:start", "cash:a", amount);
}
// An entry whose JSON line (without its end) is exactly n bytes.
Entry ofLength(std::size_t n, const char* key = "long") {
  // Measures the entry with an empty reason and fills the rest with x, which needs no escape and
  // so adds exactly one byte each. n must not be below that first size, or the unsigned
  // subtraction wraps.
  Entry e = ledger::Transfer(key, "", "sys:a", "sys:b", 1);
  e.Reason.assign(n - ledger::EncodeEntry(e).size(), 'x');
  return e;
}

// Each case writes a whole journal and opens it. A refused one must keep its bytes; an accepted
// one must show the right balance, take another entry and replay to the same state.
TEST_F(FileTest, Replay) {
  const std::string g1 = line(grant("g1", 10)), g2 = line(grant("g2", 5));
  std::string torn = line(grant("g3", 7));
  // Half a line, with neither its closing brace nor its line end.
  torn.resize(torn.size() / 2);
  std::string whole = line(grant("g3", 7));
  // Only the line end is missing here, so the entry is complete and must count.
  whole.pop_back();
  struct Case {
    const char* name;
    std::string text;
    std::int64_t cash;  // cash:a after replay
    const char* err;    // empty: opens
  };
  const std::string p = "ledger file " + path_;
  // g1 and g2 give 10 + 5 = 15, and a repeated g1 still gives 15 because its key counts once. The
  // torn g3 adds nothing, while the whole g3 without its end gives 10 + 7 = 17. Broken text is
  // forgiven only at the very end of the file: the same torn bytes followed by a line end are an
  // error. A line may take 1 MiB including its end, so one byte more is refused.
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"two lines", g1 + g2, 15, ""},
      {"crlf", ledger::EncodeEntry(grant("g1", 10)) + "\r\n" + g2, 15, ""},
      {"same key twice", g1 + g1 + g2, 15, ""},
      {"torn last line", g1 + g2 + torn, 15, ""},
      {"whole last line without end", g1 + whole, 17, ""},
      {"line of 1 MiB - 1 and its end", line(ofLength(ledger::maxLineBytes - 1)) + g1, 10, ""},
      {"blank first line", "\n" + g1, 0, " line 1: json: "},
      {"blank line between", g1 + "\n" + g2, 0, " line 2: json: "},
      {"bad line with its end", g1 + "{\"key\":\n" + g2, 0, " line 2: json: "},
      {"torn line in the middle", g1 + torn + "\n" + g2, 0, " line 2: json: "},
      {"overdraw", g1 + line(ledger::Transfer("x", "r", "cash:a", "sys:x", 11)), 0,
       " line 2: ledger: not enough money"},
      {"invalid", line({"k", "r", {{"cash:a", 1}}, {}}), 0, " line 1: "},
      {"line of 1 MiB and its end", line(ofLength(ledger::maxLineBytes)) + g1, 0, "read ledger file: "},
      // Read whole, but a line end after it would make the journal unreadable.
      {"last line of 1 MiB without end", g1 + ledger::EncodeEntry(ofLength(ledger::maxLineBytes)), 0,
       " line 2: 1048576 bytes without a line end"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::writeFile(path_, c.text, 0600));
    auto f = ledger::OpenFile(path_, opts());
    if (*c.err) {
      ASSERT_FALSE(f) << c.name;
      // Expected errors that begin with a space are completed with the file's path; the others are
      // compared as they stand.
      std::string want = std::string(c.err).starts_with(" ") ? p + c.err : c.err;
      // rfind with position 0 tests only for a prefix, so the details after it may vary.
      EXPECT_EQ(f.error().text().rfind(want, 0), 0u) << c.name << ": " << f.error().text();
      EXPECT_EQ(contents(), c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    EXPECT_EQ(*(*f)->Balance(bg, "cash:a"), c.cash) << c.name;
    // Whatever the repair, the file now ends at a line end and takes a new entry that replays.
    ASSERT_TRUE((*f)->Apply(bg, grant("after", 1))) << c.name;
    auto state = (*f)->state();
    // The first ledger must be gone before the second open, since it holds the file's lock.
    f->reset();
    auto again = ledger::OpenFile(path_, opts());
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    EXPECT_EQ((*again)->state(), state) << c.name;
  }
  // The sink has collected the log of every case above, so the torn line is the only thing
  // reported: adding a missing line end or refusing a journal logs nothing.
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"ledger file torn line moved\" file=" + path_), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bytes=" + std::to_string(torn.size())), std::string::npos) << lines[0];
}

// Journals many times longer than the replay reads at a time: lines straddle its reads, one
// long line among them grows its buffer, a key comes back, and the case's line sits deep inside.
// The replay must apply exactly what a store applying the entries one by one holds, and name
// the right line.
TEST_F(FileTest, ReplayOfLongJournals) {
  constexpr int count = 20000, at = 15000;  // some 3 MB of lines; the case's line is line at + 1
  std::vector<Entry> entries;
  std::string text;
  for (int i = 0; i < count; ++i) {
    Entry e =
        ledger::Transfer("k" + std::to_string(i), "grant", "sys:start", "cash:p" + std::to_string(i % 50), 1 + i % 7);
    if (i % 97 == 0) e.Records = {{"car:p" + std::to_string(i), "", "{\"n\":" + std::to_string(i) + "}"}};
    if (i == 7000) e.Reason.assign(300000, 'x');
    // The entry's content differs from the one whose key it takes: entry 999 becomes k499 but
    // grants 6 where entry 499 granted 3. Applying it again would therefore change a balance and
    // be noticed.
    if (i % 1000 == 999) e.Key = "k" + std::to_string(i - 500);  // applied already: a no-op
    entries.push_back(e);
    text += line(e);
  }
  const std::string head =
      text.substr(0, text.find("\"k" + std::to_string(at) + "\"") - std::string("{\"key\":").size());
  const std::string tail = text.substr(head.size());
  // Builds the expected state without any file, by applying the first n entries to a Memory ledger
  // one by one.
  auto applied = [&](int n) {
    ledger::Memory mem;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(mem.Apply(bg, entries[i])) << i;
    return mem.state();
  };
  const std::string torn = line(grant("last", 1)).substr(0, 30);
  const std::string p = "ledger file " + path_ + " line " + std::to_string(at + 1) + ": ";
  struct Case {
    const char* name;
    std::string text;
    int applied;      // entries in effect after an open that succeeds
    std::string err;  // empty: opens
    int readErrorIn = 0;
  };
  // The overdraw asks for 2^30, while cash:p1 has had 300 grants of at most 7 by then, 2100 in
  // all. The changed record expects car:p0 to be absent, but entry 0 created it. Both need the
  // state of the lines before them, so they also show that the replay checks entries against it.
  const Case cases[] = {
      {"read failure after many reads", text, 0, "read ledger file: " + path_ + ": read: ", 6},
      {"whole", text, count, ""},
      {"torn tail", text + torn, count, ""},
      {"line that does not decode", head + "{\"key\":\n" + tail, 0, p + "json: "},
      {"blank line", head + "\n" + tail, 0, p + "json: "},
      {"invalid entry", head + line({"bad", "r", {{"cash:p1", 1}}, {}}) + tail, 0, p + "ledger: invalid entry"},
      {"overdraw", head + line(ledger::Transfer("o", "r", "cash:p1", "sys:x", 1 << 30)) + tail, 0,
       p + "ledger: not enough money"},
      {"record changed meanwhile", head + line({"c", "r", {}, {{"car:p0", "", "x"}}}) + tail, 0,
       p + "ledger: record changed meanwhile"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::writeFile(path_, c.text, 0600));
    // Set for each case, so the read fault of the first one does not reach the cases that must
    // open.
    ops_->readErrorIn = c.readErrorIn;
    auto f = ledger::OpenFile(path_, opts());
    if (!c.err.empty()) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().text().rfind(c.err, 0), 0u) << c.name << ": " << f.error().text();
      EXPECT_EQ(contents(), c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    EXPECT_EQ((*f)->state(), applied(c.applied)) << c.name;
    // Compares with text and not with c.text: in the torn case the 30 loose bytes must be gone
    // from the journal, with everything before them kept.
    EXPECT_EQ(contents(), text) << c.name;
  }
}

// The value of key=... in a log line.
std::string logValue(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the end of a longer one.
  std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  // Skips the space, the key and the equals sign: for "to" that is 2 + 2 = 4 characters.
  at += key.size() + 2;
  // At the end of the line find returns npos, and the count is still large enough for substr to
  // take the rest. A value that contains a space would be cut short.
  return line.substr(at, line.find(' ', at) - at);
}

TEST_F(FileTest, TornLinesAreKeptAside) {
  // The clock stands still, so both starts get the same time in their side file's name. The
  // options keep a pointer to it, so it must outlive the ledgers opened with them.
  base::ManualClock clock;
  ledger::FileOptions o = opts();
  o.clock = &clock;
  const std::string g1 = line(grant("g1", 10));
  // Two starts in the same millisecond each find a torn line: neither side file is lost.
  const std::string torn[] = {line(grant("g2", 5)).substr(0, 20), line(grant("g3", 5)).substr(0, 31)};
  std::vector<std::string> sides;
  for (const std::string& t : torn) {
    ASSERT_TRUE(base::writeFile(path_, g1 + t, 0600));
    // The ledger lives only for one round, which frees the lock before the next start.
    auto f = ledger::OpenFile(path_, o);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(contents(), g1);
    auto lines = sink_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("line=2 bytes=" + std::to_string(t.size())), std::string::npos) << lines.back();
    sides.push_back(logValue(lines.back(), "to"));
  }
  EXPECT_EQ(sides[0], path_ + ".torn-20260101T000000.000Z");
  // The second side file gets a suffix instead of replacing the first.
  EXPECT_EQ(sides[1], sides[0] + "-2");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(base::readFile(sides[i]).value_or("<missing>"), torn[i]);
    struct stat st {};
    ASSERT_EQ(::stat(sides[i].c_str(), &st), 0);
    // The side file holds ledger data like the journal and gets the same owner-only mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Bytes that cannot be saved are not cut off either: the start fails and the journal stays.
  ASSERT_TRUE(base::writeFile(path_, g1 + torn[0], 0600));
  // The first write of this start is the one to the side file, as the error's path shows. Saving
  // comes before cutting, which is why the journal is still whole afterwards.
  ops_->writeErrorIn = 1;
  auto f = ledger::OpenFile(path_, o);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text().rfind("save torn ledger line: write " + path_ + ".torn-", 0), 0u) << f.error().text();
  EXPECT_EQ(contents(), g1 + torn[0]);
}

TEST_F(FileTest, CreatedMissingAndLocked) {
  auto f = ledger::OpenFile(path_, opts());
  ASSERT_TRUE(f) << f.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lock also holds within one process: a second open fails while the first ledger lives.
  auto second = ledger::OpenFile(path_, opts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text().rfind("open ledger file: lock " + path_, 0), 0u) << second.error().text();
  f->reset();
  // The temporary ledger is destroyed at the end of the statement, so it leaves no lock behind.
  EXPECT_TRUE(ledger::OpenFile(path_, opts()));

  // A missing file is created, but missing directories are not.
  auto inDir = ledger::OpenFile((dir_ / "no" / "such").string(), opts());
  ASSERT_FALSE(inDir);
  EXPECT_EQ(inDir.error().text().rfind("open ledger file: open ", 0), 0u) << inDir.error().text();
}

TEST_F(FileTest, UnreadableIsNeverTouched) {
  ASSERT_TRUE(base::writeFile(path_, line(grant("g1", 1)), 0600));
  ops_->openReadErrno = EACCES;
  auto f = ledger::OpenFile(path_, opts());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "read ledger file: open " + path_ + ": permission denied");
  // Counts opens for writing: a journal that cannot be read must not be mistaken for a missing one
  // and started afresh.
  EXPECT_EQ(ops_->writeOpens, 0);
}

TEST_F(FileTest, WriteFaultsLeaveNoLine) {
  struct Case {
    const char* name;
    void (*arm)(ledgertest::FaultyOps&);
    const char* err;  // empty: the entry is applied
  };
  // A short write alone is no failure, as the rest of the line follows in the next write. When
  // that next write fails, part of a line is already in the file and must be cut off again. After
  // a failed sync the whole line is there and must go too, because the caller is told that the
  // entry was not applied.
  const Case cases[] = {
      {"write error", [](ledgertest::FaultyOps& o) { o.writeErrorIn = 1; }, "write ledger file: write "},
      {"short write", [](ledgertest::FaultyOps& o) { o.shortWriteIn = 1; }, ""},
      {"short write then error", [](ledgertest::FaultyOps& o) { o.shortWriteIn = 1, o.writeErrorIn = 2; },
       "write ledger file: write "},
      {"sync error", [](ledgertest::FaultyOps& o) { o.syncErrorIn = 1; }, "sync ledger file: sync "},
  };
  int n = 0;
  auto f = ledger::OpenFile(path_, opts());
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Apply(bg, grant("first", 100)));
  for (const auto& c : cases) {
    auto before = (*f)->state();
    std::string file = contents();
    // Every case needs a new key, since a repeated one would be a no-op and never reach the armed
    // fault.
    Entry e = grant("k" + std::to_string(n++), 1);
    // Armed only now, so the counts start at this Apply and not at the open or the first grant.
    c.arm(*ops_);
    auto r = (*f)->Apply(bg, e);
    if (*c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text().rfind(c.err, 0), 0u) << c.name << ": " << r.error().text();
      EXPECT_EQ((*f)->state(), before) << c.name;
      EXPECT_EQ(contents(), file) << c.name;
      // The same entry may be tried again.
      ASSERT_TRUE((*f)->Apply(bg, e)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // The two parts of a short write must join into exactly one line, with nothing written
      // twice.
      EXPECT_EQ(contents(), file + line(e)) << c.name;
    }
  }
  auto state = (*f)->state();
  f->reset();
  auto again = ledger::OpenFile(path_, opts());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->state(), state);
  // Faults that were repaired are not logged, and the reopened journal had no torn line to move.
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(FileTest, FailedRepairRefusesTheRun) {
  auto f = ledger::OpenFile(path_, opts());
  ASSERT_TRUE(f);
  ops_->writeErrorIn = 1;
  // The failed write has to be undone by cutting the file back, and that fails as well. The end of
  // the file is then unknown, and a later line could be joined to a broken one.
  ops_->truncateFails = true;
  auto first = (*f)->Apply(bg, grant("g1", 1));
  ASSERT_FALSE(first);
  // Tries a new key and the failed one again. The write fault was meant for one write only, yet
  // both get the first error, so the refusal lasts.
  for (const Entry& e : {grant("g2", 1), grant("g1", 1)}) {
    auto r = (*f)->Apply(bg, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), first.error());
  }
  // Balances can still be read, and the entry that failed has not changed them.
  EXPECT_EQ(*(*f)->Balance(bg, "cash:a"), 0);
  auto lines = sink_->lines();
  // Three calls have failed by now, but the unusable file is logged once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"ledger file unusable\""), std::string::npos) << lines[0];
}

TEST_F(FileTest, RefusedEntriesWriteNothing) {
  auto f = ledger::OpenFile(path_, opts());
  ASSERT_TRUE(f);
  struct Case {
    const char* name;
    Entry e;
    const char* err;  // empty: applied
  };
  Entry badText = grant("u", 1);
  // The byte e9 opens a three-byte UTF-8 sequence and nothing follows it, so the text cannot be
  // written as JSON.
  badText.Reason = "caf\xe9";
  // The second entry has a key of its own because "long" is applied by the first, and a repeat
  // would be a no-op that never meets the length check. cash:a receives nothing in this test, so
  // taking even 1 from it is an overdraw.
  const Case cases[] = {
      {"longest line", ofLength(ledger::maxLineBytes - 1), ""},
      {"line of 1 MiB", ofLength(ledger::maxLineBytes, "longer"), "encode entry: line of 1048576 bytes"},
      {"not UTF-8", badText, "encode entry: text is not valid UTF-8"},
      {"overdraw", ledger::Transfer("o", "r", "cash:a", "sys:x", 1), "ledger: not enough money"},
  };
  for (const auto& c : cases) {
    std::string file = contents();
    auto r = (*f)->Apply(bg, c.e);
    if (!*c.err) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.err, 0), 0u) << c.name << ": " << r.error().text();
    EXPECT_EQ(contents(), file) << c.name;
    // A refused entry must not leave its key behind, or a corrected entry under that key would be
    // ignored.
    EXPECT_FALSE(*(*f)->Has(bg, c.e.Key)) << c.name;
  }
  f->reset();
  auto again = ledger::OpenFile(path_, opts());
  ASSERT_TRUE(again) << again.error().text();
  // The longest line that may be written must also be readable at the next start.
  EXPECT_TRUE(*(*again)->Has(bg, "long"));
}

TEST_F(FileTest, Close) {
  auto f = ledger::OpenFile(path_, opts());
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Apply(bg, grant("g1", 1)));
  EXPECT_TRUE((*f)->Close());
  // Closing again is a success and does nothing more, so callers need not keep track.
  EXPECT_TRUE((*f)->Close());
  auto r = (*f)->Apply(bg, grant("g2", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write ledger file: " + path_ + ": closed");
  // Only writing ends with Close; the balances stay readable, without the refused g2.
  EXPECT_EQ(*(*f)->Balance(bg, "cash:a"), 1);
  // Closing releases the lock.
  EXPECT_TRUE(ledger::OpenFile(path_, opts()));
}

}  // namespace

// The journal tool over a real journal file: every refusal leaves the file byte for byte as it
// was, every applied entry is one more line the server's start replays, and the read-only
// commands name each line the server would stop at and each key used twice.
#include "ledgertool/ledgertool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "ledger/file.h"

namespace {

namespace fs = std::filesystem;
using ledger::Entry;
const ledger::Context bg;

// EncodeEntry gives the text without a line end, so the newline is added here; the crlf case of
// Check calls EncodeEntry directly to put a different end on the same entry.
std::string line(const Entry& e) { return ledger::EncodeEntry(e) + "\n"; }
// The journal every case starts from: ann's starting cash.
const std::string seeded =
    line(ledger::Transfer("start:local-ann", "starting cash", "sys:start", "cash:local-ann", 500));

// Gives each test a directory and journal path of its own, named by process id and test name, so
// that tests running in parallel do not meet in one file. The journal itself is not made here: a
// test writes the text it wants to start from.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ledgertool-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory of this name, and an old journal
    // in it would change the results.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "ledger.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Calls the tool inside the test process with string streams for its two outputs. An argument
  // that is exactly "$J" becomes the journal's path, which lets the case tables be written without
  // knowing the directory; "$J" inside a longer argument stays as it is.
  Outcome run(std::vector<std::string> args) {
    for (auto& a : args) {
      if (a == "$J") a = path_;
    }
    std::ostringstream out, err;
    int status = ledgertool::run(args, out, err);
    return {status, out.str(), err.str()};
  }
  // A file that cannot be read compares as "<missing>", so a lost journal shows up as a plain
  // mismatch instead of a crash.
  std::string contents() { return base::readFile(path_).value_or("<missing>"); }

  fs::path dir_;
  std::string path_;
};

TEST_F(ToolTest, Apply) {
  // These entries are what the tool must write for the arguments in the table. They are compared
  // as encoded text, so key, reason, order of postings and record fields all have to agree.
  const Entry toBank = ledger::Transfer("seed:1", "seed bank money", "sys:start", "bank:first:local-ann", 100);
  // The reason is empty because the case for this entry passes no -reason.
  Entry flat{"flat:1", "", {}, {{"flat:local-ann", "", R"({"n":1})"}}};
  Entry flatPaid{"flat:2", "flat", {{"cash:local-ann", -200}, {"sys:realty", 200}}, {{"flat:local-ann", "", "{}"}}};
  const std::vector<std::string> bankArgs = {"-ledger", "$J",
                                             "-key",    "seed:1",
                                             "-reason", "seed bank money",
                                             "apply",   "sys:start",
                                             "-100",    "bank:first:local-ann",
                                             "100"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 0 is applied or help, 1 a refused entry, 2 a command line that makes no sense, and 3 a key
    // the journal already holds, which a script can thus tell from a refusal.
    int status;
    std::string added;  // the journal's new line; empty: the journal is unchanged
    std::string out;    // the whole of standard output
    std::string err;    // a part of the messages
  };
  // All amounts follow from the seeded journal, where sys:start is at -500 and cash:local-ann at
  // 500. A transfer of 100 takes sys:start to -600; the flat leaves ann 500 - 200 = 300; paying
  // 501 is one more than she has. In the overflow case the postings do sum to 0, but 500 +
  // 9223372036854775807 does not fit in 64 bits. The single posting has amount 0, so it is the
  // number of postings that refuses it and not their sum.
  const Case cases[] = {
      {"transfer", bankArgs, 0, line(toBank), "applied seed:1\nsys:start -600\nbank:first:local-ann 100\n", ""},
      {"flags after the command",
       {"apply", "-key", "seed:1", "-ledger", "$J", "-reason", "seed bank money", "sys:start", "-100",
        "bank:first:local-ann", "+100"},
       0,
       line(toBank),
       "applied seed:1\nsys:start -600\nbank:first:local-ann 100\n",
       ""},
      {"key already applied",
       {"-ledger", "$J", "-key", "start:local-ann", "apply", "sys:start", "-1", "cash:local-ann", "1"},
       3,
       "",
       "",
       "entry \"start:local-ann\" already applied; nothing changed"},
      {"key already applied wins over funds",
       {"-ledger", "$J", "-key", "start:local-ann", "apply", "cash:local-ann", "-9999", "sys:x", "9999"},
       3,
       "",
       "",
       "already applied"},
      {"unbalanced",
       {"-ledger", "$J", "-key", "k", "apply", "sys:start", "-100", "cash:local-ann", "101"},
       1,
       "",
       "",
       "refused: ledger: invalid entry: postings sum to 1"},
      {"one posting",
       {"-ledger", "$J", "-key", "k", "apply", "cash:local-ann", "0"},
       1,
       "",
       "",
       "refused: ledger: invalid entry: key and two postings needed"},
      {"overdraws a player",
       {"-ledger", "$J", "-key", "k", "apply", "cash:local-ann", "-501", "sys:x", "501"},
       1,
       "",
       "",
       "refused: ledger: not enough money"},
      {"balance overflows",
       {"-ledger", "$J", "-key", "k", "apply", "sys:start", "-9223372036854775807", "cash:local-ann",
        "9223372036854775807"},
       1,
       "",
       "",
       "overflows the balance"},
      {"record made",
       {"-ledger", "$J", "-key", "flat:1", "-record", "flat:local-ann", "-value", R"({"n":1})", "apply"},
       0,
       line(flat),
       "applied flat:1\n",
       ""},
      {"record and money",
       {"-ledger", "$J", "-key", "flat:2", "-reason", "flat", "-record", "flat:local-ann", "-value", "{}", "apply",
        "cash:local-ann", "-200", "sys:realty", "200"},
       0,
       line(flatPaid),
       "applied flat:2\ncash:local-ann 300\nsys:realty 200\n",
       ""},
      {"record changed meanwhile",
       {"-ledger", "$J", "-key", "k", "-record", "flat:local-ann", "-prev", "{}", "-value", "{\"n\":2}", "apply"},
       1,
       "",
       "",
       "refused: ledger: record changed meanwhile"},
      {"record unchanged",
       {"-ledger", "$J", "-key", "k", "-record", "flat:local-ann", "apply"},
       1,
       "",
       "",
       "refused: ledger: invalid entry: record \"flat:local-ann\""},
      {"unknown flag", {"-ledger", "$J", "-amount", "5", "apply"}, 2, "", "", "flag provided but not defined: -amount"},
      {"no key", {"-ledger", "$J", "apply", "sys:a", "-1", "sys:b", "1"}, 2, "", "", "apply: -key is required"},
      {"no journal", {"-key", "k", "apply", "sys:a", "-1", "sys:b", "1"}, 2, "", "", "-ledger is required"},
      {"amount missing",
       {"-ledger", "$J", "-key", "k", "apply", "sys:a", "-1", "sys:b"},
       2,
       "",
       "",
       "apply wants ACCOUNT AMOUNT pairs"},
      {"amount not a number",
       {"-ledger", "$J", "-key", "k", "apply", "sys:a", "-1", "sys:b", "1.5"},
       2,
       "",
       "",
       "amount \"1.5\" of account \"sys:b\" is not a whole number"},
      {"amount out of range",
       {"-ledger", "$J", "-key", "k", "apply", "sys:a", "-1", "sys:b", "9223372036854775808"},
       2,
       "",
       "",
       "is not a whole number"},
      {"value without record",
       {"-ledger", "$J", "-key", "k", "-value", "{}", "apply"},
       2,
       "",
       "",
       "-prev and -value need -record"},
      {"unknown command", {"-ledger", "$J", "-key", "k", "post", "sys:a", "-1"}, 2, "", "", "unknown command \"post\""},
      {"no command", {"-ledger", "$J"}, 2, "", "", "no command"},
      {"help", {"-h"}, 0, "", "", "Usage of ledgertool:"},
  };
  for (const auto& c : cases) {
    // Written anew for every case, as an entry applied by one case would change the balances and
    // known keys of the next.
    ASSERT_TRUE(base::writeFile(path_, seeded, 0600));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // Comparing the whole file catches a changed old line as well as a missing or additional new
    // one.
    EXPECT_EQ(contents(), seeded + c.added) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // An empty c.err is found in any text, so cases that leave it empty check nothing about the
    // messages; the text is still printed if the case fails.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage of ledgertool:"), std::string::npos) << c.name;
    }
    // Whatever happened, the server's start replays the journal.
    auto f = ledger::OpenFile(path_);
    // f is closed at the end of each pass, which matters: a journal still open here would hold its
    // lock and have the next apply refused.
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
  }
}

TEST_F(ToolTest, ApplyReadsTheJournalAsTheServerDoes) {
  const std::vector<std::string> grant = {"-ledger",   "$J", "-key",           "g", "apply",
                                          "sys:start", "-5", "cash:local-bob", "5"};

  // A running server holds the journal's lock: the tool refuses and writes nothing.
  ASSERT_TRUE(base::writeFile(path_, seeded, 0600));
  {
    // Lives only in this block, so that the lock is gone before the next part runs the tool on the
    // same path.
    auto server = ledger::OpenFile(path_);
    ASSERT_TRUE(server) << server.error().text();
    auto r = run(grant);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open ledger file: lock " + path_ + ": in use by another process"), std::string::npos)
        << r.err;
    EXPECT_EQ(contents(), seeded);
  }

  // A journal the server would not start on is not appended to.
  const std::string bad = seeded + "{\"key\":\n";
  ASSERT_TRUE(base::writeFile(path_, bad, 0600));
  auto r = run(grant);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ledger file " + path_ + " line 2: json: "), std::string::npos) << r.err;
  EXPECT_EQ(contents(), bad);

  // A missing journal is made, as the server makes it, unless the entry is refused.
  fs::remove(path_);
  // With no journal ann has no money, so taking 1 from her is refused, and the refusal must not
  // leave an empty file behind.
  r = run({"-ledger", "$J", "-key", "k", "apply", "cash:local-ann", "-1", "sys:x", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(path_));
  // The same arguments that were refused twice above now succeed: sys:start is no player account
  // and may go below zero, so the grant works from an empty ledger.
  r = run(grant);
  EXPECT_EQ(r.status, 0) << r.err;
  auto f = ledger::OpenFile(path_);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*(*f)->Balance(bg, "cash:local-bob"), 5);
}

TEST_F(ToolTest, Check) {
  const std::string spend =
      line(ledger::Transfer("bank:1", "bank deposit", "cash:local-ann", "bank:first:local-ann", 200));
  std::string torn = line(ledger::Transfer("t", "r", "sys:a", "sys:b", 1));
  // Half a line, without its newline, is what a write cut off in the middle leaves at the end of a
  // journal.
  torn.resize(torn.size() / 2);
  // Ann's 500 less the 200 she deposits leaves 300, and the three balances sum to 0. Accounts are
  // listed in order of name, not in the order they were first used.
  const std::string clean =
      "journal: 2 entries, every line balanced, no key twice, 3 accounts\n"
      "bank:first:local-ann 200\ncash:local-ann 300\nsys:start -500\n";
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string out;  // the whole of standard output, with "journal" for the path
    std::string err;  // a part of the messages, with "J" for "ledger file <path>"
  };
  // One faulty line is enough for status 1 and an empty standard output, while a torn last line is
  // only a note and the balances are still printed. Line numbers count from 1 with the seeded
  // entry first: in the garbage case the bad line is 2, the deposit 3 and its repeat 4, which
  // shows that checking goes on past a fault.
  const Case cases[] = {
      {"clean", seeded + spend, 0, clean, ""},
      {"crlf",
       ledger::EncodeEntry(ledger::Transfer("start:local-ann", "starting cash", "sys:start", "cash:local-ann", 500)) +
           "\r\n" + spend,
       0, clean, ""},
      {"torn last line", seeded + spend + torn, 0, clean, "note: J line 3: torn last line of"},
      {"key twice", seeded + spend + spend, 1, "", "J line 3: key \"bank:1\" already applied on line 2"},
      {"unbalanced",
       seeded + R"({"key":"u","reason":"","postings":[{"account":"sys:a","amount":-1},)"
                R"({"account":"cash:local-ann","amount":2}]})"
                "\n",
       1, "", "J line 2: ledger: invalid entry: postings sum to 1"},
      {"overdraw", seeded + line(ledger::Transfer("o", "r", "cash:local-ann", "sys:x", 501)), 1, "",
       "J line 2: ledger: not enough money"},
      {"blank line", seeded + "\n" + spend, 1, "", "J line 2: json: "},
      {"bad line, later lines still checked", seeded + "garbage\n" + spend + spend, 1, "",
       "J line 4: key \"bank:1\" already applied on line 3"},
      {"line too long", seeded + std::string(ledger::maxLineBytes, 'x') + "\n", 1, "",
       "J line 2: line longer than 1048575 bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::writeFile(path_, c.text, 0600));
    auto r = run({"check", "-ledger", "$J"});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    std::string out = c.out;
    // Only the leading word is replaced by the path; cases that expect no output stay empty.
    if (!out.empty()) out.replace(0, std::string("journal").size(), path_);
    EXPECT_EQ(r.out, out) << c.name;
    std::string err = c.err;
    if (auto at = err.find("J line"); at != std::string::npos) err.replace(at, 1, "ledger file " + path_);
    EXPECT_NE(r.err.find(err), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(contents(), c.text) << c.name << ": the check changed the journal";
  }

  // A running server's lock does not stop a reader.
  ASSERT_TRUE(base::writeFile(path_, seeded + spend, 0600));
  // Held open while the tool runs below. The same situation makes apply fail, as that needs the
  // lock for writing.
  auto server = ledger::OpenFile(path_);
  ASSERT_TRUE(server) << server.error().text();
  auto r = run({"-ledger", "$J", "check"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first line starts with the journal's path, so only the balances after it are compared.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), clean.substr(clean.find('\n') + 1));

  auto missing = run({"-ledger", (dir_ / "none").string(), "check"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("read ledger file: open "), std::string::npos) << missing.err;
}

TEST_F(ToolTest, BalanceAndRecord) {
  Entry flat{"flat:1", "", {}, {{"flat:local-ann", "", R"({"n":1})"}}};
  ASSERT_TRUE(base::writeFile(path_, seeded + line(flat), 0600));
  auto r = run({"-ledger", "$J", "balance", "cash:local-ann", "sys:start", "bank:first:local-ann"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line for each account in the order asked, not sorted; an account without postings counts
  // as 0 and is no error.
  EXPECT_EQ(r.out, "500\n-500\n0\n");
  r = run({"-ledger", "$J", "record", "flat:local-ann", "flat:local-bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A record that does not exist prints as an empty line, so the second answer still lines up with
  // the second name.
  EXPECT_EQ(r.out, "{\"n\":1}\n\n");
  // balance without an account and check with an argument are both wrong usage, told apart from a
  // faulty journal by status 2.
  EXPECT_EQ(run({"-ledger", "$J", "balance"}).status, 2);
  EXPECT_EQ(run({"-ledger", "$J", "check", "extra"}).status, 2);

  // No balance of a journal the server would not start on.
  ASSERT_TRUE(base::writeFile(path_, seeded + seeded.substr(1), 0600));
  r = run({"-ledger", "$J", "balance", "cash:local-ann"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("faulty lines: 1"), std::string::npos) << r.err;
}

}  // namespace

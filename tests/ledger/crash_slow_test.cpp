// Crash and fault tests of the journal.
//
// A child process (this test binary in its child mode) applies a seeded stream of entries to
// a journal and reports each outcome on a pipe only after Apply has returned; the parent kills
// it with SIGKILL at random moments, reopens the journal and checks it against a model that
// applied exactly the reported entries: every acknowledged entry is there once, nothing else
// is but possibly the one in flight, balances sum to 0 and no player is below 0; the journal's
// lines hold each key once and their postings sum to every account's balance. Some rounds
// also tear the journal's last line, as a crash inside a write would; another test writes long
// lines in pieces and kills between two, so its tears are real. A last test fails writes and
// flushes through the file layer instead of killing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "ledger/file.h"
#include "ledger/support/faulty_ops.h"
#include "ledger/support/stream.h"

namespace {

namespace fs = std::filesystem;
const ledger::Context bg;
constexpr std::uint64_t streamSeed = 77;

// The stream's entry index; long ones carry a reason of some hundred kilobytes, so that writing
// their line takes a while.
ledger::Entry entryAt(std::uint64_t index, ledger::Memory& store, bool long_) {
  ledger::Entry e = ledgertest::Stream::at(streamSeed, index, store);
  if (long_) e.Reason.append(300000 + index * 7919 % 600000, 'r');
  return e;
}

// Writes a few kilobytes per call, as a kernel may under a long write, so that a kill lands
// between the pieces of a line.
// Each piece is announced with a byte on descriptor 3, so the parent can kill between two.
struct pieceWrites : ledger::FileOps {
  long write(int fd, const char* buf, std::size_t n) override {
    long w = FileOps::write(fd, buf, std::min<std::size_t>(n, 1024));
    if (::write(3, "p", 1) != 1) std::_Exit(5);
    return w;
  }
};

// Child mode: apply the stream from index start on, forever, reporting "<index> <ok|fail>".
int runChild(const std::string& path, std::uint64_t start, bool long_) {
  ledger::FileOptions opts;
  if (long_) opts.ops = std::make_shared<pieceWrites>();
  auto file = ledger::OpenFile(path, opts);
  if (!file) {
    std::fprintf(stderr, "child: %s\n", file.error().text().c_str());
    return 3;
  }
  for (std::uint64_t i = start;; ++i) {
    ledger::Entry e = entryAt(i, **file, long_);
    bool ok = (*file)->Apply(bg, e).has_value();
    std::string ack = std::to_string(i) + (ok ? " ok\n" : " fail\n");
    if (::write(1, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 4;
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  int pieces = -1;  // long mode: a byte per piece written
};

Child spawn(const std::string& path, std::uint64_t start, bool long_ = false) {
  int fds[2], pieces[2] = {-1, -1};
  if (::pipe(fds) != 0 || (long_ && ::pipe(pieces) != 0)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (long_) {
      ::dup2(pieces[1], 3);
      ::close(pieces[0]);
      ::close(pieces[1]);
    }
    std::string from = std::to_string(start);
    const char* argv[] = {
        "ledger_crash_slow_test", "--journal-child", path.c_str(), from.c_str(), long_ ? "long" : "short", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (long_) ::close(pieces[1]);
  return {pid, fds[0], pieces[0]};
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The model: the entries the parent knows took effect, and the last one that wrote a line.
class Model {
 public:
  explicit Model(bool long_ = false) : long_(long_) {}
  ledger::Entry entry(std::uint64_t index) { return entryAt(index, *mem_, long_); }
  // Applies entry index and returns whether it succeeded.
  bool apply(std::uint64_t index) {
    ledger::Entry e = entry(index);
    bool fresh = !*mem_->Has(bg, e.Key);
    bool ok = mem_->Apply(bg, e).has_value();
    if (ok && fresh) lastLine_ = index;
    return ok;
  }
  // Forgets the entry of the last line and everything after it (which wrote no line); the
  // stream goes on again from that entry.
  std::uint64_t dropLastLine() {
    std::uint64_t from = *lastLine_;
    mem_ = std::make_unique<ledger::Memory>();
    lastLine_.reset();
    for (std::uint64_t i = 0; i < from; ++i) apply(i);
    return from;
  }
  ledger::Memory::State state() const { return mem_->state(); }
  bool hasLine() const { return lastLine_.has_value(); }

 private:
  bool long_;
  std::unique_ptr<ledger::Memory> mem_ = std::make_unique<ledger::Memory>();
  std::optional<std::uint64_t> lastLine_;
};

// Cuts the file inside its last line: after its first byte, before or at its line end.
void tearLastLine(const std::string& path, base::Pcg& rng) {
  std::string text = *base::readFile(path);
  ASSERT_TRUE(text.ends_with('\n'));
  std::size_t start = text.rfind('\n', text.size() - 2);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t lineLen = text.size() - start;
  fs::resize_file(path, start + 1 + rng.below(lineLen - 1));
}

// Reads the journal's lines as a replay would and checks them against the state the journal
// opened with: no key is written twice, the keys are the state's, and every account's sum of
// postings over the lines is its balance.
void expectLinesMatch(const std::string& path, const ledger::Memory::State& opened) {
  std::istringstream in(*base::readFile(path));
  std::set<std::string> keys;
  std::map<std::string, std::int64_t> sums;
  std::string line;
  while (std::getline(in, line)) {
    auto e = ledger::DecodeEntry(line);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_TRUE(keys.insert(e->Key).second) << "entry " << e->Key << " written twice";
    for (const ledger::Posting& p : e->Postings) sums[p.Account] += p.Amount;
  }
  EXPECT_EQ(keys, opened.keys);
  auto nonZero = [](std::map<std::string, std::int64_t> m) {
    std::erase_if(m, [](const auto& kv) { return kv.second == 0; });
    return m;
  };
  EXPECT_EQ(nonZero(sums), nonZero(opened.balances));
}

TEST(Crash, KilledAtRandomMoments) {
  // On the real disk, so each entry pays its flush and the kills land in every phase of it.
  fs::path dir = fs::path(CITY_BINARY_DIR) / ("ledger-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "journal").string();
  base::Pcg rng(2026, 12);
  Model model;
  std::uint64_t next = 0;
  constexpr int rounds = 100;
  int tears = 0, inFlightLanded = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child c = spawn(path, next);
    ASSERT_GT(c.pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng.below(40000)));
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    std::string acks = readAll(c.out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;

    std::istringstream in(acks);
    std::uint64_t index;
    std::string outcome;
    while (in >> index >> outcome) {
      ASSERT_EQ(index, next) << "acknowledgements out of order";
      ASSERT_EQ(model.apply(index), outcome == "ok") << "entry " << index;
      ++next;
    }
    auto file = ledger::OpenFile(path);
    ASSERT_TRUE(file) << file.error().text();
    auto got = (*file)->state();
    if (got != model.state()) {
      // Only the entry in flight may have landed without its acknowledgement.
      model.apply(next++);
      ++inFlightLanded;
      ASSERT_EQ(got, model.state()) << "the journal holds more than the entry in flight";
    }
    ledgertest::expectSound(got);
    file->reset();
    expectLinesMatch(path, got);

    if (model.hasLine() && rng.below(3) == 0) {
      tearLastLine(path, rng);
      next = model.dropLastLine();
      ++tears;
      auto torn = ledger::OpenFile(path);
      ASSERT_TRUE(torn) << torn.error().text();
      ASSERT_EQ((*torn)->state(), model.state()) << "a torn line must take its entry with it";
    }
  }
  EXPECT_GT(next, static_cast<std::uint64_t>(rounds)) << "the child should get work done between kills";
  EXPECT_GT(tears, 0);
  std::printf("%llu entries, %d torn lines, %d landed in flight\n", static_cast<unsigned long long>(next), tears,
              inFlightLanded);
  fs::remove_all(dir);
}

// Kills between the pieces of a long line's write leave real torn tails. Every start must
// recover: the acknowledged entries are all there, the one in flight is there whole or not at
// all, and a torn tail's bytes are in a side file, a beginning of the line in flight.
TEST(Crash, KilledInsideLongWrites) {
  fs::path dir = fs::path(CITY_BINARY_DIR) / ("ledger-crash-long-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "journal").string();
  base::Pcg rng(2027, 1);
  Model model(true);
  std::uint64_t next = 0;
  std::set<std::string> sides;
  int tears = 0;
  constexpr int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child c = spawn(path, next, true);
    ASSERT_GT(c.pid, 0);
    // A kill right after some piece, a few lines in: the child is then between two pieces of
    // a line nearly always, unless that piece ended its line.
    const std::uint64_t killAfter = 1 + rng.below(3000);
    char buf[4096];
    for (std::uint64_t seen = 0; seen < killAfter;) {
      const ssize_t n = ::read(c.pieces, buf, sizeof buf);
      if (n <= 0) break;
      seen += static_cast<std::uint64_t>(n);
    }
    ::kill(c.pid, SIGKILL);
    ::close(c.pieces);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    std::istringstream in(readAll(c.out));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;
    std::uint64_t index;
    std::string outcome;
    while (in >> index >> outcome) {
      ASSERT_EQ(index, next) << "acknowledgements out of order";
      ASSERT_EQ(model.apply(index), outcome == "ok") << "entry " << index;
      ++next;
    }
    const std::string inFlight = ledger::EncodeEntry(model.entry(next));
    auto file = ledger::OpenFile(path);
    ASSERT_TRUE(file) << file.error().text();
    for (const auto& f : fs::directory_iterator(dir)) {
      const std::string side = f.path().string();
      if (side == path || !sides.insert(side).second) continue;
      const std::string torn = base::readFile(side).value_or("<missing>");
      EXPECT_LT(torn.size(), inFlight.size());
      EXPECT_TRUE(inFlight.starts_with(torn)) << side << " holds no beginning of the line in flight";
      ++tears;
    }
    auto got = (*file)->state();
    if (got != model.state()) {
      model.apply(next++);
      ASSERT_EQ(got, model.state()) << "the journal holds more than the entry in flight";
    }
    ledgertest::expectSound(got);
  }
  // A busy machine lets the child finish a line now and then before the kill lands; most kills
  // still have to tear one.
  EXPECT_GT(tears, rounds / 2) << "the kills should land inside writes";
  std::printf("%llu long entries, %d torn tails\n", static_cast<unsigned long long>(next), tears);
  fs::remove_all(dir);
}

TEST(Crash, FaultsThroughTheFileLayer) {
  fs::path dir = ledgertest::scratchDir("ledger-faults");
  std::string path = (dir / "journal").string();
  auto ops = std::make_shared<ledgertest::FaultyOps>();
  base::Pcg rng(9, 9);
  ledger::FileOptions opts;
  opts.ops = ops;
  ledger::Memory model;
  auto file = ledger::OpenFile(path, opts);
  ASSERT_TRUE(file);
  int faults = 0;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    ledger::Entry e = ledgertest::Stream::at(streamSeed, i, model);
    // About one entry in five meets a fault; a short write alone is no failure.
    switch (rng.below(15)) {
      case 0:
        ops->writeErrorIn = 1;
        ++faults;
        break;
      case 1: ops->shortWriteIn = 1; break;
      case 2:
        ops->syncErrorIn = 1;
        ++faults;
        break;
      default: break;
    }
    auto before = (*file)->state();
    auto r = (*file)->Apply(bg, e);
    bool faulted = ops->writeErrorIn == 0 && ops->syncErrorIn == 0;
    ops->writeErrorIn = ops->shortWriteIn = ops->syncErrorIn = 0;
    if (r) {
      ASSERT_TRUE(model.Apply(bg, e));
    } else if (!base::is(r.error(), ledger::ErrInsufficient) && !base::is(r.error(), ledger::ErrConflict) &&
               !base::is(r.error(), ledger::ErrInvalid)) {
      ASSERT_TRUE(faulted) << r.error().text();
      ASSERT_EQ((*file)->state(), before);
    } else {
      ASSERT_FALSE(model.Apply(bg, e));
    }
    ASSERT_EQ((*file)->state(), model.state());
    if (i % 250 == 249) {
      // A restart must see exactly what this run saw.
      file->reset();
      file = ledger::OpenFile(path, opts);
      ASSERT_TRUE(file) << file.error().text();
      ASSERT_EQ((*file)->state(), model.state());
      ledgertest::expectSound(model.state());
    }
  }
  EXPECT_GT(faults, 100);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--journal-child")
    return runChild(argv[2], std::stoull(argv[3]), std::string_view(argv[4]) == "long");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

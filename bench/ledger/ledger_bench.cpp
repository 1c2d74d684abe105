// Journal and memory store throughput, each against its physical baseline in the same run:
// - File::Apply with its flush per entry vs a bare loop of append + fsync of lines of the same
//   size (counter apply_vs_bare: the journal's rate as a share of the disk's own);
// - replay of a 1 000 000-entry journal vs reading the same file line by line
//   (counter replay_vs_read: how many times slower the replay is);
// - the memory store's apply rate.
// Files go to $LEDGER_BENCH_DIR, or the working directory: use a real disk, not tmpfs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "ledger/file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const ledger::Context bg;

fs::path benchDir(const char* name) {
  const char* root = std::getenv("LEDGER_BENCH_DIR");
  fs::path dir = fs::path(root ? root : ".") / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A realistic entry: a deposit with a key of the usual shape, the same length for every n.
ledger::Entry deposit(std::uint64_t n, int players = 1000) {
  std::string player = "local-player" + std::to_string(n % players);
  return ledger::Transfer(base::format("deposit:%024x", n), "bank deposit", "sys:start", ledger::Bank("b1", player),
                          1 + static_cast<std::int64_t>(n % 500));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_FileApplyVsBareFsync(benchmark::State& state) {
  fs::path dir = benchDir("ledger-bench-apply");
  auto file = ledger::OpenFile((dir / "journal").string());
  if (!file) {
    state.SkipWithError(file.error().text().c_str());
    return;
  }
  int bare = ::open((dir / "bare").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::uint64_t n = 0;
  Clock::duration applyTime{}, bareTime{};
  for (auto _ : state) {
    ledger::Entry e = deposit(n++);
    std::string line = ledger::EncodeEntry(e) + "\n";
    auto t0 = Clock::now();
    auto r = (*file)->Apply(bg, e);
    auto t1 = Clock::now();
    bool ok = ::write(bare, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(bare) == 0;
    auto t2 = Clock::now();
    if (!r || !ok) {
      state.SkipWithError("write failed");
      break;
    }
    applyTime += t1 - t0;
    bareTime += t2 - t1;
    state.SetIterationTime(seconds(t1 - t0));
  }
  ::close(bare);
  state.counters["apply_per_s"] = static_cast<double>(n) / seconds(applyTime);
  state.counters["bare_per_s"] = static_cast<double>(n) / seconds(bareTime);
  state.counters["apply_vs_bare"] = seconds(bareTime) / seconds(applyTime);
  file->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_FileApplyVsBareFsync)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// A journal of deposits, transfers between players and record changes.
std::string journalOf(std::size_t entries) {
  std::string text;
  for (std::uint64_t i = 0; i < entries; ++i) {
    ledger::Entry e = deposit(i);
    if (i % 4 == 3) {
      // The player paid by the entry before buys a car into a slot of its own.
      std::string player = "local-player" + std::to_string((i - 1) % 1000);
      e.Key = base::format("dealer:%024x", i);
      e.Reason = "dealer";
      e.Postings = {{ledger::Bank("b1", player), -1}, {"sys:dealer", 1}};
      e.Records = {{ledger::Car(player, static_cast<std::int64_t>(i)), "",
                    base::format(R"({"model":"sedan","plate":"K%06d","color":3})", i)}};
    }
    text += ledger::EncodeEntry(e);
    text += '\n';
  }
  return text;
}

void BM_ReplayVsReadLines(benchmark::State& state) {
  fs::path dir = benchDir("ledger-bench-replay");
  std::string path = (dir / "journal").string();
  if (!base::writeFile(path, journalOf(1000000), 0600)) {
    state.SkipWithError("cannot write the journal");
    return;
  }
  Clock::duration replayTime{}, readTime{};
  std::vector<char> buf(ledger::maxLineBytes);
  std::size_t lines = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto f = ledger::OpenFile(path);
    auto t1 = Clock::now();
    if (!f) {
      state.SkipWithError(f.error().text().c_str());
      break;
    }
    f->reset();
    // The baseline: the same bytes, split at line ends and each line touched once.
    auto t2 = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t have = 0, sum = 0;
    lines = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      char* p = buf.data();
      char* end = p + have;
      while (char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
        sum += static_cast<unsigned char>(*p);
        ++lines;
        p = nl + 1;
      }
      have = static_cast<std::size_t>(end - p);
      std::memmove(buf.data(), p, have);
    }
    ::close(fd);
    benchmark::DoNotOptimize(sum);
    auto t3 = Clock::now();
    replayTime += t1 - t0;
    readTime += t3 - t2;
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["read_ms"] = 1000 * seconds(readTime) / static_cast<double>(state.iterations());
  state.counters["replay_vs_read"] = seconds(replayTime) / seconds(readTime);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReplayVsReadLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MemoryApply(benchmark::State& state) {
  constexpr std::size_t batch = 100000;
  std::vector<ledger::Entry> entries;
  for (std::uint64_t i = 0; i < batch; ++i) entries.push_back(deposit(i));
  auto mem = std::make_unique<ledger::Memory>();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      mem = std::make_unique<ledger::Memory>();
      next = 0;
      state.ResumeTiming();
    }
    auto r = mem->Apply(bg, entries[next++]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MemoryApply);

}  // namespace

BENCHMARK_MAIN();

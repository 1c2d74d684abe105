// The money worker with real threads (order, deadline, full queue, completions in order,
// shutdown) and the payment logic pumped on the test's thread.
#include "city/money.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "base/queue.h"
#include "ledger/memory.h"

namespace {

using namespace std::chrono_literals;
using city::Completion;

// Completions as the tick loop would take them.
struct Events {
  // Has room for the 2000 completions of OneThreadInOrder, so the worker need not wait for the
  // test to take them.
  base::BoundedQueue<Completion> queue{4096};
  // The sink keeps a pointer to this object, so Events must be declared before the worker that
  // uses it and outlive it.
  city::CompletionSink sink() {
    return [this](Completion c, std::stop_token stop) { queue.push(std::move(c), stop); };
  }
  // Runs the next n completions; false if one does not come within a few seconds.
  bool run(int n) {
    // Waits at least 5 s for each completion before giving up. An empty completion counts towards
    // n but there is nothing to run.
    for (int i = 0; i < n; ++i) {
      std::optional<Completion> c;
      for (int tries = 0; tries < 5000 && !(c = queue.tryPop()); ++tries) std::this_thread::sleep_for(1ms);
      if (!c) return false;
      if (*c) (*c)();
    }
    return true;
  }
};

TEST(MoneyWorker, OneThreadInOrder) {
  Events events;
  city::MoneyWorker work(events.sink());
  constexpr int jobs = 2000;
  std::vector<int> ran, completed;
  std::set<std::thread::id> threads;
  // All jobs are queued before start(), so the order is fixed before the worker takes the first
  // one.
  for (int i = 0; i < jobs; ++i) {
    ASSERT_TRUE(work.offer([&, i](const ledger::Context&) -> Completion {
      ran.push_back(i);  // only the worker touches these two
      threads.insert(std::this_thread::get_id());
      // Runs inside events.run() on the test's thread, so completed needs no lock. The completion
      // of a job arrives after the job itself, which makes ran and threads ready to read once all
      // have come.
      return [&, i] { completed.push_back(i); };
    }));
  }
  work.start();
  ASSERT_TRUE(events.run(jobs));
  std::vector<int> want(jobs);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(ran, want);
  EXPECT_EQ(completed, want);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// The worker gives each job a context with a deadline. The first part measures it inside a job on
// the real thread and lets it expire; the second checks the default length.
TEST(MoneyWorker, Deadline) {
  Events events;
  city::MoneyWorker work(events.sink(), 50ms);
  std::atomic<std::int64_t> leftMs{-1};
  std::optional<base::Error> waited;
  std::stop_token after;
  work.start();
  ASSERT_TRUE(work.offer([&](const ledger::Context& ctx) -> Completion {
    // Measured at the start of the job. The bounds below, over 30 and at most 50, leave 20 ms for
    // a slow machine.
    leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() - base::Steady::now()).count();
    // A copy of the token, kept to look at after the job, when the context itself is gone.
    after = ctx.stop();
    // A bank call that waits on the context, as an HTTP call does.
    while (!(waited = ctx.err())) std::this_thread::sleep_for(1ms);
    return {};
  }));
  ASSERT_TRUE(events.run(1));
  EXPECT_GT(leftMs.load(), 30);
  EXPECT_LE(leftMs.load(), 50);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, ledger::ErrDeadline);
  EXPECT_TRUE(after.stop_requested()) << "the job's context ends with the job";

  // The real deadline is ten seconds from the job's start.
  city::MoneyWorker real(events.sink());
  base::Duration left{};
  // This worker is never started: pump() runs the job on the test's own thread, so left needs no
  // synchronization.
  ASSERT_TRUE(real.offer([&](const ledger::Context& ctx) -> Completion {
    left = *ctx.deadline() - base::Steady::now();
    return {};
  }));
  EXPECT_EQ(real.pump(), 1u);
  EXPECT_GT(left, 9900ms);
  EXPECT_LE(left, 10s);
}

TEST(MoneyWorker, ShutdownCancelsTheJobInHand) {
  Events events;
  std::atomic<bool> started{false};
  std::optional<base::Error> why;
  {
    // The inner scope ends the worker's life while the first job still waits. Its destructor has
    // to cancel that job's context and wait for the thread, after which why can be read.
    city::MoneyWorker work(events.sink());
    work.start();
    ASSERT_TRUE(work.offer([&](const ledger::Context& ctx) -> Completion {
      // The test leaves the scope only after seeing this flag. Otherwise the worker could be gone
      // before the job had begun, and why would stay empty.
      started = true;
      while (!(why = ctx.err())) std::this_thread::sleep_for(1ms);
      return {};
    }));
    // Gives the shutdown a queue with work still in it, behind the job that blocks.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(work.offer([](const ledger::Context&) -> Completion { return {}; }));
    while (!started) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(why);
  // The default deadline is ten seconds away, so the reason must be the cancel and not the
  // deadline.
  EXPECT_EQ(*why, ledger::ErrCanceled);
}

// The online players' copies, as the server keeps them.
struct Host : city::MoneyHost {
  std::map<std::string, std::int64_t, std::less<>> cash;
  std::map<std::string, std::int64_t, std::less<>> accounts;  // "player/bank"
  std::map<std::string, std::int64_t, std::less<>> stashes;
  // The amounts are new balances, not differences, so each call replaces the stored copy.
  void cashPaid(std::string_view player, std::int64_t c) override { cash[std::string(player)] = c; }
  void accountPaid(std::string_view player, std::string_view bank, std::int64_t b) override {
    accounts[std::string(player) + "/" + std::string(bank)] = b;
  }
  void stashPaid(std::string_view account, std::int64_t b) override { stashes[std::string(account)] = b; }
};

// A complete payment path without threads: the worker is never started, and pay() pumps it on the
// test's thread. Money refers to the members above it, so they have to be declared first.
struct Desk {
  Events events;
  city::MoneyWorker work{events.sink()};
  city::LocalBank bank;
  Host host;
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  city::Money money{work, bank, host, base::Logger(logs)};
  Desk() { bank.Store = ledger::NewMemory(); }
  // Pays e and returns what done saw, after pumping the worker and running the completion.
  base::Result<void> pay(ledger::Entry e) {
    std::optional<base::Result<void>> got;
    money.pay(std::move(e), [&](const base::Result<void>& r) { got = r; });
    // One payment is exactly one job and one completion; done has run when the completion has.
    EXPECT_EQ(work.pump(), 1u);
    EXPECT_TRUE(events.run(1));
    EXPECT_TRUE(got);
    // Returns an error of its own if done was not called, as reading an empty optional would be
    // undefined.
    return got.value_or(base::fail("done never ran"));
  }
};

TEST(Money, CompletionRefreshesAndLogs) {
  Desk d;
  ASSERT_TRUE(d.pay(ledger::Transfer("s1", "grant", "sys:start", "cash:ann", 100)));
  EXPECT_EQ(d.host.cash["ann"], 100);
  // The postings of an entry add up to zero: 40 leaves the cash, 30 goes to the account and 10 to
  // the stash. Each of the three copies is refreshed from the same answer.
  ASSERT_TRUE(d.pay({"d1", "bank deposit", {{"cash:ann", -40}, {"bank:b1:ann", 30}, {"stash:ann:2", 10}}, {}}));
  EXPECT_EQ(d.host.cash["ann"], 60);
  EXPECT_EQ(d.host.accounts["ann/b1"], 30);
  EXPECT_EQ(d.host.stashes["stash:ann:2"], 10);
  // Money between players refreshes both; a bank account name without a player is ignored.
  ASSERT_TRUE(d.pay({"t1", "rob", {{"cash:ann", -20}, {"cash:bob", 15}, {"bank:x", 5}}, {}}));
  EXPECT_EQ(d.host.cash["ann"], 40);
  EXPECT_EQ(d.host.cash["bob"], 15);
  EXPECT_EQ(d.host.accounts.size(), 1u);
  EXPECT_TRUE(d.logs->lines().empty());

  // Not enough money reaches done unlogged; any other failure is logged first.
  auto poor = d.pay(ledger::Transfer("p1", "shop", "cash:bob", "sys:shop", 16));
  ASSERT_FALSE(poor);
  // bob has 15 from the entry before and the price is 16.
  EXPECT_EQ(poor.error(), ledger::ErrInsufficient);
  EXPECT_TRUE(d.logs->lines().empty());
  // Expects the record to hold "old", but nothing was ever stored there, so the ledger reports a
  // conflict.
  auto stale = d.pay({"c1", "buy flat", {}, {{"flat:ann", "old", "new"}}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), ledger::ErrConflict);
  ASSERT_EQ(d.logs->lines().size(), 1u);
  EXPECT_NE(
      d.logs->lines()[0].find("level=ERROR msg=money reason=\"buy flat\" err=\"ledger: record changed meanwhile\""),
      std::string::npos)
      << d.logs->lines()[0];

  // A key applied before reports success with the bank's current balances.
  d.host.cash["ann"] = -1;
  ASSERT_TRUE(d.pay(ledger::Transfer("s1", "grant", "sys:start", "cash:ann", 100)));
  // The repeated key adds no second 100. The copy, set to -1 just before, still gets the true
  // balance of 40.
  EXPECT_EQ(d.host.cash["ann"], 40);
}

TEST(Money, FullQueueFailsAtOnce) {
  Desk d;
  for (std::size_t i = 0; i < city::moneyQueueCapacity; ++i) {
    ASSERT_TRUE(d.work.offer([](const ledger::Context&) -> Completion { return {}; }));
  }
  std::optional<base::Result<void>> got;
  d.money.pay(ledger::Transfer("f1", "grant", "sys:start", "cash:ann", 1),
              [&](const base::Result<void>& r) { got = r; });
  ASSERT_TRUE(got) << "done runs before pay returns";
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), "money queue full");
  // A payment without a callback is allowed, and the full queue must not make it call null.
  d.money.pay(ledger::Transfer("f2", "grant", "sys:start", "cash:ann", 1), nullptr);
  bool busy = false;
  // The second function runs in place of the job when there is no room for it.
  d.money.async([](const ledger::Context&) -> Completion { return {}; }, [&] { busy = true; });
  EXPECT_TRUE(busy);
  // Exactly the filler jobs ran, so neither the two payments nor the async job entered the queue.
  // Their keys are therefore unknown to the bank.
  EXPECT_EQ(d.work.pump(), city::moneyQueueCapacity);
  EXPECT_FALSE(*d.bank.Done(ledger::Context(), "f1"));
  EXPECT_FALSE(*d.bank.Done(ledger::Context(), "f2"));
}

// A bank whose Apply follows a script of faults, one per call; past the script it answers
// as the ledger does.
enum class fault { none, appliedThenLost, timeout, refuse };
struct ScriptedBank : city::LocalBank {
  // Taken from the front, one per Apply. A script of n faults makes call n + 1 the first to get
  // the ledger's own answer.
  std::deque<fault> script;
  std::vector<std::string> calls;  // keys, in call order
  std::vector<base::TimePoint> at;
  const base::Clock* clock = nullptr;
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    // Recorded before the fault is chosen, so failed tries are counted too.
    calls.push_back(e.Key);
    if (clock != nullptr) at.push_back(clock->now());
    fault f = fault::none;
    if (!script.empty()) {
      f = script.front();
      script.pop_front();
    }
    switch (f) {
      case fault::timeout: return base::fail(ledger::ErrDeadline);
      case fault::refuse: return base::fail(ledger::ErrInvalid);
      case fault::appliedThenLost:
        (void)city::LocalBank::Apply(ctx, e);
        // The money has moved, but the caller sees an error that does not say so. A retry under
        // another key would pay twice.
        return base::fail("read meta answer: connection reset");
      case fault::none: break;
    }
    return city::LocalBank::Apply(ctx, e);
  }
};

// Adds PayOnce on a clock moved by hand, so minutes of retries pass without real waiting. The
// scripted bank reads the same clock to note when each try arrives.
struct OnceDesk {
  base::ManualClock clock;
  Events events;
  city::MoneyWorker work{events.sink()};
  ScriptedBank bank;
  Host host;
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  city::Money money{work, bank, host, base::Logger(logs)};
  city::PayOnce once{money, clock};
  OnceDesk() {
    bank.Store = ledger::NewMemory();
    bank.clock = &clock;
  }
  // One tick: retries due now, the worker's jobs, their completions.
  void tick() {
    // The order matters: retries queue their jobs, the pump runs them and the loop delivers the
    // answers, all at the same clock time. A payment due now is thus settled within this tick.
    once.retry(clock.now());
    work.pump();
    while (auto c = events.queue.tryPop())
      if (*c) (*c)();
  }
  // Ticks every 100 ms for the given time.
  void run(base::Duration d) {
    // Simulated time: 120 s are 1200 ticks. The clock advances after each tick, so the first one
    // runs at the starting time.
    for (base::Duration t{}; t < d; t += 100ms) {
      tick();
      clock.advance(100ms);
    }
  }
  std::int64_t cash(const std::string& p) { return *bank.Balance(ledger::Context(), "cash:" + p); }
};

TEST(PayOnce, DefiniteAnswersEndAtOnce) {
  struct row {
    const char* name;
    fault f;
    bool ok;
  };
  const row rows[] = {{"applied", fault::none, true}, {"refused", fault::refuse, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    OnceDesk d;
    // One scripted answer; any later call would get the ledger's own. A refused payment that was
    // retried would therefore turn into a success and be noticed.
    d.bank.script = {r.f};
    int runs = 0;
    bool ok = false;
    d.once.pay(ledger::Transfer("p1", "job", "sys:jobs", "cash:ann", 50), [&](const base::Result<void>& res) {
      ++runs;
      ok = res.has_value();
    });
    // Far longer than the 30 s that retries back off to, so an unwanted retry would have shown up
    // in the call count.
    d.run(120s);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(d.bank.calls.size(), 1u);
    EXPECT_EQ(d.once.pending(), 0u);
  }
  // Not enough money is a refusal too, whichever bank says it.
  OnceDesk d;
  std::optional<base::Result<void>> got;
  d.once.pay(ledger::Transfer("p2", "heal", "cash:bob", "sys:hospital", 5), [&](const auto& r) { got = r; });
  d.run(5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::is(got->error(), ledger::ErrInsufficient));
  EXPECT_EQ(d.bank.calls.size(), 1u);
}

TEST(PayOnce, UnknownOutcomesRetrySameKeyAndPayOnce) {
  struct row {
    const char* name;
    std::deque<fault> script;
    int calls;
  };
  // The number of calls is one per fault plus the one that succeeds. With "lost twice" the second
  // try finds its key applied, yet its answer is lost as well, and the third confirms it.
  const row rows[] = {
      {"applied then lost", {fault::appliedThenLost}, 2},
      {"timeouts", {fault::timeout, fault::timeout, fault::timeout}, 4},
      {"lost twice", {fault::appliedThenLost, fault::appliedThenLost}, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    OnceDesk d;
    d.bank.script = r.script;
    int runs = 0;
    d.once.pay(ledger::Transfer("job:1", "job courier", "sys:jobs", "cash:ann", 70),
               [&](const base::Result<void>& res) {
                 ++runs;
                 EXPECT_TRUE(res.has_value());
               });
    // Enough for the longest case, whose three retries wait 1, 2 and 4 s.
    d.run(60s);
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(d.bank.calls.size(), static_cast<std::size_t>(r.calls));
    for (const auto& k : d.bank.calls) EXPECT_EQ(k, "job:1");
    // One payment of 70, although the entry reached the ledger more than once in some cases.
    EXPECT_EQ(d.cash("ann"), 70);
  }
}

TEST(PayOnce, RetriesBackOffToThirtySeconds) {
  OnceDesk d;
  // Nine failures give nine gaps; the tenth call succeeds. The waits add up to 151 s, within the
  // 200 s run below.
  d.bank.script.assign(9, fault::timeout);
  int runs = 0;
  d.once.pay(ledger::Transfer("k", "job", "sys:jobs", "cash:ann", 1), [&](const auto&) { ++runs; });
  d.run(200s);
  ASSERT_EQ(d.bank.at.size(), 10u);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < d.bank.at.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d.bank.at[i] - d.bank.at[i - 1]).count());
  // The wait doubles from one second. After 16 s the next would be 32 s, which is cut to 30 and
  // stays there.
  const std::vector<std::int64_t> want{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000};
  EXPECT_EQ(gaps, want);
  EXPECT_EQ(runs, 1);
}

TEST(PayOnce, FullQueueIsRetriedAndThePendingListIsBounded) {
  OnceDesk d;
  for (std::size_t i = 0; i < city::moneyQueueCapacity; ++i)
    ASSERT_TRUE(d.work.offer([](const ledger::Context&) -> Completion { return {}; }));
  // Every payment meets a full queue: all wait for a retry, none is answered yet.
  int ok = 0, failed = 0;
  for (std::size_t i = 0; i < city::pendingPaymentsMax; ++i)
    d.once.pay(ledger::Transfer("q" + std::to_string(i), "job", "sys:jobs", "cash:ann", 1),
               [&](const base::Result<void>& r) { r ? ++ok : ++failed; });
  // A payment that found no room in the queue still holds a place in the list, and its callback
  // stays silent, because it will be tried again.
  EXPECT_EQ(d.once.pending(), city::pendingPaymentsMax);
  EXPECT_EQ(ok + failed, 0);
  std::optional<base::Result<void>> over;
  d.once.pay(ledger::Transfer("over", "job", "sys:jobs", "cash:ann", 1), [&](const auto& r) { over = r; });
  ASSERT_TRUE(over) << "the one beyond the list fails at once";
  EXPECT_EQ(over->error(), city::ErrPendingFull);
  // The queue drains; the retries after a second pay each entry once.
  d.work.pump();
  d.run(3s);
  EXPECT_EQ(ok, static_cast<int>(city::pendingPaymentsMax));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(d.once.pending(), 0u);
  EXPECT_EQ(d.cash("ann"), static_cast<std::int64_t>(city::pendingPaymentsMax));
  // Its caller has been told of the failure, so this entry must not be paid later.
  EXPECT_FALSE(*d.bank.Done(ledger::Context(), "over"));
}

TEST(Money, Key) {
  // The prefix, a colon and 24 lowercase hex digits, enough for 96 bits.
  std::regex form("job:[0-9a-f]{24}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string k = city::key("job");
    EXPECT_TRUE(std::regex_match(k, form)) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 100u);
  // An empty prefix keeps the colon: 1 + 24 characters.
  EXPECT_EQ(city::key("").size(), 25u);
}

}  // namespace

// The money worker and payments: how the tick loop reaches the bank without ever waiting.
//
// A feature builds a ledger entry (or any bank call) as a job and offers it to the money
// queue without waiting; a full queue fails the operation at once. Exactly one worker thread
// runs the jobs one at a time in the order offered, each under its own deadline, and hands
// every job's completion to a sink that the server wires to its event queue, so completions
// reach the tick loop in job order and only they touch game state. A job body reads only what
// it captured and calls the bank.
//
// Tests and tools may leave the thread unstarted and pump() the queue on their own thread,
// which runs the same job path deterministically.
//
// Busy flags stay with the features: a request sets its per-player flag when its job is
// offered and its callback (or busy, when the queue is full) clears it; while the flag is set
// further requests of that kind are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "city/bank.h"
#include "ledger/context.h"
#include "ledger/entry.h"

namespace city {

inline const base::Error ErrQueueFull{"money queue full"};

// Runs on the tick loop; may be empty.
using Completion = std::function<void()>;
// Runs on the money worker with the job's context and returns its completion.
using Job = std::function<Completion(const ledger::Context&)>;
// Hands a completion to the tick loop, waiting while the event queue is full; gives up when
// stop is requested.
using CompletionSink = std::function<void(Completion, std::stop_token stop)>;

// Enough for every player's requests of several ticks while one slow bank call is in flight.
inline constexpr std::size_t moneyQueueCapacity = 4096;
// Bounds one bank call; the meta service client's own timeout is shorter.
inline constexpr base::Duration moneyJobDeadline = std::chrono::seconds(10);

class MoneyWorker {
 public:
  explicit MoneyWorker(CompletionSink sink, base::Duration deadline = moneyJobDeadline,
                       std::size_t capacity = moneyQueueCapacity);
  // Cancels the job in hand, waits for it to return and drops the jobs still queued.
  ~MoneyWorker();
  MoneyWorker(const MoneyWorker&) = delete;
  MoneyWorker& operator=(const MoneyWorker&) = delete;

  // Starts the one worker thread.
  void start();
  // Never waits; false when the queue is full (the job will never run).
  bool offer(Job job);
  // Runs every queued job on the calling thread, as the worker would; for use without start().
  std::size_t pump();
  std::size_t queued() const { return queue_.size(); }

 private:
  void run(std::stop_token stop);
  void runOne(Job& job, std::stop_token stop);

  CompletionSink sink_;
  base::Duration deadline_;
  base::BoundedQueue<Job> queue_;
  std::jthread thread_;
};

// What the money completion refreshes on the tick loop: the money copies of online players.
// Each call names one account of an applied entry; players who are not online are ignored.
class MoneyHost {
 public:
  virtual ~MoneyHost() = default;
  // From cash:<player>.
  virtual void cashPaid(std::string_view player, std::int64_t cash) = 0;
  // From bank:<bank>:<player>; ignored too when the session has no accounts yet.
  virtual void accountPaid(std::string_view player, std::string_view bank, std::int64_t balance) = 0;
  // From stash:<player>[:n], the whole account name.
  virtual void stashPaid(std::string_view account, std::int64_t balance) = 0;
};

// The payment logic the server's pay and async forward to.
class Money {
 public:
  // The outcome of a payment, on the tick loop: success, or exactly the bank's error.
  using Done = std::function<void(const base::Result<void>&)>;

  Money(MoneyWorker& work, Bank& bank, MoneyHost& host, base::Logger log)
      : work_(work), bank_(bank), host_(host), log_(std::move(log)) {}

  // Offers job; when the queue is full, busy runs at once here and the job never runs.
  void async(Job job, const std::function<void()>& busy);
  // Applies e through the bank on the worker; done (if any) gets the outcome on the tick
  // loop, or ErrQueueFull at once when the queue is full.
  void pay(ledger::Entry e, Done done);
  // The job pay offers, for callers that build it themselves.
  Job payJob(ledger::Entry e, Done done);
  // The money completion: refresh the copies, log failures other than not-enough-money, call done.
  void paid(const base::Result<ledger::Balances>& result, const ledger::Entry& e, const Done& done);

 private:
  MoneyWorker& work_;
  Bank& bank_;
  MoneyHost& host_;
  base::Logger log_;
};

// Payments that happen exactly once, for every feature that pays: payOnce offers the entry
// and keeps it until the bank gives a definite answer (applied, or one of the ledger's
// refusals). Any other outcome (full queue, deadline, journal or transport error) leaves it
// unknown whether the entry took effect, so the same entry under the same key is offered
// again 1 s, 2 s, 4 s ... after, then every 30 s, until the answer is definite; the ledger
// applies a key once, so a retry never pays twice. done runs once, on the tick loop.
//
// The list lives in memory only: entries still unanswered at a stop are not offered again.
inline const base::Error ErrPendingFull{"too many payments pending"};
// Every player's payments of a long bank outage fit, and a runaway caller cannot grow it.
inline constexpr std::size_t pendingPaymentsMax = 4096;
inline constexpr base::Duration payRetryFirst = std::chrono::seconds(1);
inline constexpr base::Duration payRetryMost = std::chrono::seconds(30);

// Whether a payment's outcome settles it: success, or a refusal the bank will give again.
bool definite(const base::Result<void>& outcome);

class PayOnce {
 public:
  PayOnce(Money& money, const base::Clock& clock) : money_(money), clock_(clock) {}
  // Offers e; done gets success or the refusal once, or ErrPendingFull at once when
  // pendingPaymentsMax payments are still unanswered.
  void pay(ledger::Entry e, Money::Done done);
  // Offers again the entries whose retry is due at now; the others cost nothing.
  void retry(base::TimePoint now);
  // Payments without a definite answer yet (offered or waiting for a retry).
  std::size_t pending() const { return items_.size(); }

 private:
  struct item {
    ledger::Entry e;
    Money::Done done;
    base::Duration wait = payRetryFirst;  // before the next offer after an unknown outcome
  };
  void offer(std::uint64_t id);
  void outcome(std::uint64_t id, const base::Result<void>& r);

  Money& money_;
  const base::Clock& clock_;
  std::unordered_map<std::uint64_t, item> items_;
  std::multimap<base::TimePoint, std::uint64_t> due_;  // retry time -> payment
  std::uint64_t next_ = 0;
};

// A fresh entry key: kind, ":" and 24 lowercase hex digits of 12 cryptographically random bytes.
std::string key(std::string_view kind);

}  // namespace city

/*
 * Runs bank calls away from the caller's thread and brings their results back. A Job executes on
 * the MoneyWorker's thread and returns a Completion, which goes to the sink; Money builds such
 * jobs from ledger entries, and the completion reports new balances to the host before it calls
 * done. PayOnce sits on top and keeps an entry, key included, until its outcome is definite. It
 * has no lock, so pay, retry and the completions belong on one thread.
 */
#include "city/money.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "base/rand.h"

namespace city {

MoneyWorker::MoneyWorker(CompletionSink sink, base::Duration deadline, std::size_t capacity)
    : sink_(std::move(sink)), deadline_(deadline), queue_(capacity) {}

MoneyWorker::~MoneyWorker() {
  // Joining here keeps queue_ and sink_ alive until run has left them; the stop request comes
  // first because run waits on the queue until stopped.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void MoneyWorker::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

bool MoneyWorker::offer(Job job) { return queue_.offer(std::move(job)); }

std::size_t MoneyWorker::pump() {
  std::size_t n = 0;
  while (auto job = queue_.tryPop()) {
    runOne(*job, {});
    ++n;
  }
  return n;
}

void MoneyWorker::run(std::stop_token stop) {
  while (auto job = queue_.pop(stop)) runOne(*job, stop);
}

void MoneyWorker::runOne(Job& job, std::stop_token stop) {
  // The job's own context: its deadline starts now, and it ends when the job returns. Only
  // the worker's end cancels it early, never the run's cancellation.
  std::stop_source cancel;
  // If stop was already requested, the callback fires at once and the job starts with a cancelled
  // context.
  std::stop_callback forward(stop, [&] { cancel.request_stop(); });
  ledger::Context ctx(base::Steady::now() + deadline_, cancel.get_token());
  Completion done = job(ctx);
  cancel.request_stop();
  sink_(std::move(done), stop);
}

void Money::async(Job job, const std::function<void()>& busy) {
  if (!work_.offer(std::move(job)) && busy) busy();
}

Job Money::payJob(ledger::Entry e, Done done) {
  return [this, e = std::move(e), done = std::move(done)](const ledger::Context& ctx) mutable -> Completion {
    auto result = bank_.Apply(ctx, e);
    return [this, result = std::move(result), e = std::move(e), done = std::move(done)] { paid(result, e, done); };
  };
}

void Money::pay(ledger::Entry e, Done done) {
  // The job owns its own copy of done, so the full-queue path keeps one to call.
  Done onFull = done;
  if (!work_.offer(payJob(std::move(e), std::move(done))) && onFull) onFull(base::fail(ErrQueueFull));
}

void Money::paid(const base::Result<ledger::Balances>& result, const ledger::Entry& e, const Done& done) {
  if (result) {
    for (const auto& [account, balance] : *result) {
      std::string_view a = account;
      if (a.starts_with("cash:")) {
        host_.cashPaid(a.substr(5), balance);
      } else if (a.starts_with("stash:")) {
        host_.stashPaid(a, balance);
      } else if (a.starts_with("bank:")) {
        std::string_view rest = a.substr(5);
        // For "bank:north:p7" the host gets "p7", then "north"; a name without the second colon is
        // passed over.
        if (auto colon = rest.find(':'); colon != std::string_view::npos)
          host_.accountPaid(rest.substr(colon + 1), rest.substr(0, colon), balance);
      }
    }
  } else if (!base::is(result.error(), ledger::ErrInsufficient)) {
    log_.error("money", {{"reason", e.Reason}, {"err", result.error()}});
  }
  if (!done) return;
  if (result) {
    done({});
  } else {
    done(base::fail(result.error()));
  }
}

bool definite(const base::Result<void>& outcome) {
  // A failure not listed below, a full queue included, counts as open, so PayOnce offers the entry
  // again.
  if (outcome) return true;
  const base::Error& err = outcome.error();
  return base::is(err, ledger::ErrInsufficient) || base::is(err, ledger::ErrInvalid) ||
         base::is(err, ledger::ErrConflict) || base::is(err, ledger::ErrRefused);
}

void PayOnce::pay(ledger::Entry e, Money::Done done) {
  if (items_.size() >= pendingPaymentsMax) {
    if (done) done(base::fail(ErrPendingFull));
    return;
  }
  const std::uint64_t id = next_++;
  items_.emplace(id, item{std::move(e), std::move(done)});
  offer(id);
}

void PayOnce::offer(std::uint64_t id) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  // The entry is copied, so a later offer sends the same key; the callback looks the item up by
  // id, and a full queue runs it inside this very call.
  money_.pay(it->second.e, [this, id](const base::Result<void>& r) { outcome(id, r); });
}

void PayOnce::outcome(std::uint64_t id, const base::Result<void>& r) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  if (!definite(r)) {
    // The current wait is used before it is doubled: starting from 2 seconds, the retries come
    // after 2, 4 and 8, up to payRetryMost.
    due_.emplace(clock_.now() + it->second.wait, id);
    it->second.wait = std::min(it->second.wait * 2, payRetryMost);
    return;
  }
  // Forgotten before done runs: done may pay again.
  Money::Done done = std::move(it->second.done);
  items_.erase(it);
  if (done) done(r);
}

void PayOnce::retry(base::TimePoint now) {
  if (due_.empty() || due_.begin()->first > now) return;
  // Taken off first: an offer refused at once is due again later, not in this loop.
  std::vector<std::uint64_t> ready;
  while (!due_.empty() && due_.begin()->first <= now) {
    ready.push_back(due_.begin()->second);
    due_.erase(due_.begin());
  }
  for (std::uint64_t id : ready) offer(id);
}

// Twelve random bytes become 24 hex digits, so key("metro") has 30 characters. Make one per
// payment, since a new key on a retry would be a new payment.
std::string key(std::string_view kind) {
  std::array<std::byte, 12> raw;
  base::cryptoRandom(raw);
  static constexpr char hex[] = "0123456789abcdef";
  std::string k(kind);
  k.push_back(':');
  for (std::byte b : raw) {
    auto v = std::to_integer<unsigned>(b);
    k.push_back(hex[v >> 4]);
    k.push_back(hex[v & 0xF]);
  }
  return k;
}

}  // namespace city

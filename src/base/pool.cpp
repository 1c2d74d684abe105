#include "base/pool.h"

#include <algorithm>
#include <chrono>

namespace base {

namespace {

// How long the caller watches for the last task of a run to end before it sleeps: most runs
// end within it, and a wake-up through the condition variable costs more than the watch.
constexpr auto callerWatch = std::chrono::microseconds(30);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Pool::Pool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

void Pool::runRaw(std::size_t n, void* fn, Thunk thunk) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    fn_ = fn;
    thunk_ = thunk;
    count_ = n;
    next_ = 0;
    error_ = nullptr;
    ++generation_;
    left_.store(n, std::memory_order_relaxed);
  }
  // The caller takes a task as well: only as many workers are woken as there are tasks left
  // for them; waking the whole pool for a run of a few tasks costs the caller a wake-up each.
  const std::size_t helpers = std::min(n - 1, workers_.size());
  if (helpers == workers_.size()) {
    wake_.notify_all();
  } else {
    for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  }
  drain();
  const auto until = std::chrono::steady_clock::now() + callerWatch;
  for (int i = 1; left_.load(std::memory_order_acquire) != 0; ++i) {
    relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return left_.load(std::memory_order_relaxed) == 0; });
  fn_ = nullptr;
  thunk_ = nullptr;
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

void Pool::drain() {
  std::unique_lock lock(mu_);
  while (next_ < count_) {
    std::size_t i = next_++;
    void* fn = fn_;
    Thunk thunk = thunk_;
    lock.unlock();
    std::exception_ptr err;
    try {
      thunk(fn, i);
    } catch (...) {
      err = std::current_exception();
    }
    lock.lock();
    if (err && !error_) error_ = err;
    if (left_.fetch_sub(1, std::memory_order_release) == 1) done_.notify_all();
  }
}

void Pool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    drain();
  }
}

}  // namespace base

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
  wake_ = std::make_unique<std::condition_variable[]>(threads - 1);
  workers_.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) wake_[i].notify_one();
  workers_.clear();  // joins
}

void Pool::runRaw(std::size_t n, void* fn, Thunk thunk) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    fn_ = fn;
    thunk_ = thunk;
    count_ = n;
    error_ = nullptr;
    ++generation_;
    left_.store(n, std::memory_order_relaxed);
  }
  // Only the workers that own a task are woken; the others sleep through the run.
  const std::size_t helpers = std::min(n - 1, workers_.size());
  for (std::size_t i = 0; i < helpers; ++i) wake_[i].notify_one();
  drain(0);
  const auto until = std::chrono::steady_clock::now() + callerWatch;
  for (int i = 1; left_.load(std::memory_order_acquire) != 0; ++i) {
    relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return left_.load(std::memory_order_acquire) == 0; });
  fn_ = nullptr;
  thunk_ = nullptr;
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

void Pool::drain(std::size_t self) {
  std::unique_lock lock(mu_);
  const std::size_t count = count_, step = threads();
  void* fn = fn_;
  Thunk thunk = thunk_;
  lock.unlock();
  for (std::size_t i = self; i < count; i += step) {
    std::exception_ptr err;
    try {
      thunk(fn, i);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      lock.lock();
      if (!error_) error_ = err;
      lock.unlock();
    }
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Under the lock, so the caller cannot test left_ and then miss this notify.
      lock.lock();
      done_.notify_all();
      lock.unlock();
    }
  }
}

void Pool::work(std::size_t self) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // A run without a task for this worker does not wake it; its generation is skipped.
      wake_[self - 1].wait(lock, [&] { return stop_ || (generation_ != seen && self < count_); });
      if (stop_) return;
      seen = generation_;
    }
    drain(self);
  }
}

}  // namespace base

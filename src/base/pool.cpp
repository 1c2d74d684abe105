#include "base/pool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace base {

namespace {

// How long the caller watches for the end of its run before sleeping: a task that ends
// within it spares the caller a wake-up through the kernel.
constexpr auto spinFor = std::chrono::microseconds(100);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

template <class Pred>
bool Pool::spinUntil(Pred&& pred) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + spinFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pred()) return true;
      relax();
    }
    if (clock::now() >= until) return pred();
  }
}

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
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    fn_ = fn;
    thunk_ = thunk;
    count_ = n;
    next_ = 0;
    running_ = 0;
    error_ = nullptr;
    gen = ++generation_;
  }
  // The caller takes a task too: wake only as many workers as there are tasks besides its
  // own. A worker left asleep sees the run's generation when it next wakes and finds nothing
  // left to take.
  const std::size_t wake = std::min(n - 1, workers_.size());
  if (wake == workers_.size()) {
    wake_.notify_all();
  } else {
    for (std::size_t i = 0; i < wake; ++i) wake_.notify_one();
  }
  drain();
  if (!workers_.empty()) spinUntil([&] { return ended_.load(std::memory_order_acquire) == gen; });
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return next_ == count_ && running_ == 0; });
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
    ++running_;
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
    if (--running_ == 0 && next_ == count_) {
      ended_.store(generation_, std::memory_order_release);
      done_.notify_all();
    }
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

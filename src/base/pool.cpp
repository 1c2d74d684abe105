#include "base/pool.h"

#include <algorithm>

namespace base {

Pool::Pool(std::size_t threads) {
  if (threads == 0) threads = 1;
  jobs_.resize(threads);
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
    running_ = 0;
    error_ = nullptr;
    ++generation_;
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
  // Until the run ends, the caller helps the tasks that split their work.
  std::unique_lock lock(mu_);
  while (next_ != count_ || running_ != 0) {
    if (posted_ > 0) {
      helpOne(lock);
    } else {
      done_.wait(lock);
    }
  }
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
  for (;;) {
    if (next_ < count_) {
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
      if (--running_ == 0 && next_ == count_) done_.notify_all();
      continue;
    }
    if (posted_ == 0) return;
    helpOne(lock);
  }
}

void Pool::helpOne(std::unique_lock<std::mutex>& lock) {
  for (helpJob& job : jobs_) {
    if (job.used && job.next < job.count) {
      runHelp(lock, job);
      return;
    }
  }
}

void Pool::runHelp(std::unique_lock<std::mutex>& lock, helpJob& job) {
  const std::size_t i = job.next++;
  if (job.next == job.count) --posted_;
  ++job.running;
  lock.unlock();
  std::exception_ptr err;
  try {
    job.thunk(job.fn, i);
  } catch (...) {
    err = std::current_exception();
  }
  lock.lock();
  if (err && !job.error) job.error = err;
  if (--job.running == 0 && job.next == job.count) helpDone_.notify_all();
}

void Pool::helpRaw(std::size_t n, void* fn, Thunk thunk) {
  if (n == 0) return;
  std::unique_lock lock(mu_);
  helpJob* job = nullptr;
  if (!workers_.empty()) {
    for (helpJob& j : jobs_) {
      if (!j.used) {
        job = &j;
        break;
      }
    }
  }
  if (job == nullptr) {
    lock.unlock();
    std::exception_ptr first;
    for (std::size_t i = 0; i < n; ++i) {
      try {
        thunk(fn, i);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    return;
  }
  *job = helpJob{true, fn, thunk, n, 0, 0, nullptr};
  ++posted_;
  // The run's caller, if it waits, comes to help, as do workers as they run out of tasks.
  // Sleeping workers are left asleep: waking them costs the machine more than a share of one
  // task's work is worth.
  if (n > 1) done_.notify_all();
  while (job->next < job->count) runHelp(lock, *job);
  helpDone_.wait(lock, [&] { return job->running == 0; });
  std::exception_ptr err = job->error;
  *job = helpJob{};
  if (err) std::rethrow_exception(err);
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

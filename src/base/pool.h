// A fixed fork-join pool: run n tasks and wait for all of them.
//
// The threads are made once, when the pool is made, and live until it is destroyed; a run
// creates no thread and allocates nothing. Task i always runs on thread i mod threads(), the
// caller being thread 0, so a pool of one thread runs everything inline, and work that comes
// back every tick under the same task index finds its data in the cache of the core that
// touched it last. Tasks may finish in any order; a caller that needs a fixed outcome gives
// each task its own data and merges the results after run returns. A task that throws does
// not stop the others; the first exception is rethrown on the calling thread once every task
// has ended.
//
// run is called from one thread at a time (the tick thread); it is not reentrant.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {

class Pool {
 public:
  // A pool of `threads` threads in all, the caller included; 0 counts as 1.
  explicit Pool(std::size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t threads() const { return workers_.size() + 1; }

  // Calls fn(i) once for every i in [0, n), on thread i mod threads(), and returns when all
  // calls have ended.
  template <class Fn>
  void run(std::size_t n, Fn&& fn) {
    using F = std::remove_reference_t<Fn>;
    runRaw(n, const_cast<void*>(static_cast<const void*>(&fn)),
           [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); });
  }

 private:
  using Thunk = void (*)(void*, std::size_t);

  void runRaw(std::size_t n, void* fn, Thunk thunk);
  void work(std::size_t self);
  // Runs the tasks of the current run that belong to thread `self`.
  void drain(std::size_t self);

  std::vector<std::jthread> workers_;
  std::unique_ptr<std::condition_variable[]> wake_;  // one per worker: a run wakes only those with a task
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;  // counts runs, so a worker sees each run once
  std::atomic<std::size_t> left_{0};  // tasks of the current run not yet ended: set under mu_, counted down
                                      // by the threads that ran them, read by the caller with acquire
  bool stop_ = false;
  void* fn_ = nullptr;
  Thunk thunk_ = nullptr;
  std::size_t count_ = 0;  // tasks in the current run
  std::exception_ptr error_;
};

}  // namespace base

// The process's own signals and standard input, behind two small calls so a port to
// another system touches only this file.
//
// blockStopSignals must run first in main, before any thread exists: every thread then
// inherits the mask, and only the StopSignals watcher receives interrupt and terminate.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace base {

// Blocks interrupt and terminate (and the watcher's own release signal) in the calling
// thread and every thread it starts later.
void blockStopSignals();

// While it lives, an interrupt or terminate signal requests stop on the given source.
class StopSignals {
 public:
  explicit StopSignals(std::stop_source run);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// Reads standard input and discards it until it ends (end of input or a read error).
void drainStdin();

// Gives the heap's free pages back to the system. The allocator keeps what a burst of frees
// left in the middle of its arenas (one per thread that allocated): after thousands of
// connections close, that is most of what they held.
void returnFreeMemory();

}  // namespace base

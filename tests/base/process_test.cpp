#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// In a child process: a terminate signal must cancel the run instead of killing the process,
// and releasing the watch must not hang.
void terminateCancels(int sig) {
  base::blockStopSignals();
  std::stop_source run;
  {
    base::StopSignals watch(run);
    ::kill(::getpid(), sig);
    for (int i = 0; i < 500 && !run.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::_Exit(run.stop_requested() ? 0 : 3);
}

TEST(Process, StopSignalsCancelTheRun) {
  EXPECT_EXIT(terminateCancels(SIGTERM), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(terminateCancels(SIGINT), testing::ExitedWithCode(0), "");
}

TEST(Process, ReleasedWatchLeavesTheRunAlone) {
  base::blockStopSignals();
  std::stop_source run;
  { base::StopSignals watch(run); }
  EXPECT_FALSE(run.stop_requested());
}

}  // namespace

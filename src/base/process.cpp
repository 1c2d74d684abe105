/*
 * Turns interrupt and terminate into a stop request: stopSignals gives the same set to the mask
 * and to the watcher's sigwait, so the signals blocked and awaited cannot drift apart.
 */
#include "base/process.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

// Never sent to this process from outside; the watcher's owner sends it to release it.
constexpr int releaseSignal = SIGUSR2;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, releaseSignal);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::stop_source run)
    : thread_([this, run]() mutable {
        const sigset_t set = stopSignals();
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          // Tested before the signal's kind, so after the destructor sets the flag any signal of
          // the set ends the thread.
          if (released_.load()) return;
          if (sig != releaseSignal) run.request_stop();
        }
      }) {}

StopSignals::~StopSignals() {
  released_.store(true);
  // Without a signal sigwait could sleep on and join never return; the flag is stored first so the
  // woken watcher sees it.
  pthread_kill(thread_.native_handle(), releaseSignal);
  thread_.join();
}

void drainStdin() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void returnFreeMemory() { (void)::malloc_trim(0); }

}  // namespace base

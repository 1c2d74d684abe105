/*
 * Converts seconds to nanoseconds, reads the system's steady and wall time, keeps a hand-moved
 * clock whose two readings share one mutex, and sleeps until a timeout or a stop request.
 */
#include "base/clock.h"

#include <cmath>
#include <limits>

namespace base {

Duration seconds(double x) {
  if (std::isnan(x)) return Duration(0);
  double ns = x * 1e9;
  // 2^63 is exactly representable; anything at or beyond it is clamped.
  constexpr double limit = 9223372036854775808.0;
  // Clamping comes before the cast, because converting an out-of-range double to an integer is
  // undefined: 1e10 seconds is 1e19 ns and becomes the maximum.
  if (ns >= limit) return Duration(std::numeric_limits<std::int64_t>::max());
  if (ns <= -limit) return Duration(std::numeric_limits<std::int64_t>::min());
  return Duration(static_cast<std::int64_t>(std::trunc(ns)));
}

namespace {
class SystemClock : public Clock {
 public:
  TimePoint now() const override { return Steady::now(); }
  std::int64_t unixNano() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return TimePoint(steady_);
}

std::int64_t ManualClock::unixNano() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  steady_ += d;
  wall_ += d.count();
}

bool sleepFor(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so a spurious wake-up goes back to waiting.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace base

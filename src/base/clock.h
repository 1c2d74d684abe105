// Time.
//
// Deadlines and durations use the steady clock (a wall-clock jump never drops a session or
// stalls a resend); Unix times shown to players or stored use the wall clock. Code that
// tests need to drive takes a Clock; the real one is systemClock().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace base {

using Duration = std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using TimePoint = Steady::time_point;

// x seconds as a duration: x × 10^9 truncated toward zero to whole nanoseconds. NaN gives 0;
// values beyond the range of a duration are clamped to its ends.
Duration seconds(double x);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Wall time as nanoseconds since the Unix epoch.
  virtual std::int64_t unixNano() const = 0;
  std::int64_t unix() const { return unixNano() / 1000000000; }
};

const Clock& systemClock();

// A clock that moves only when told, for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t unixNano = 1767225600LL * 1000000000LL) : wall_(unixNano) {}
  TimePoint now() const override;
  std::int64_t unixNano() const override;
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  Duration steady_{Duration(1000000000)};
  std::int64_t wall_;
};

// Sleeps for d or until stop is requested; true when the whole time passed.
bool sleepFor(Duration d, std::stop_token stop);

}  // namespace base

// The request context every bank and store call takes: a deadline and a cancellation.
//
// A call that waits on anything (an HTTP answer, a lock held elsewhere) ends with err() once
// the deadline has passed or the context was cancelled. Calls that never wait, such as the
// memory store's, ignore it.
#pragma once

#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace ledger {

inline const base::Error ErrDeadline{"context deadline exceeded"};
inline const base::Error ErrCanceled{"context canceled"};

class Context {
 public:
  // The background context: no deadline, never cancelled.
  Context() = default;
  Context(base::TimePoint deadline, std::stop_token stop) : deadline_(deadline), stop_(std::move(stop)) {}

  std::optional<base::TimePoint> deadline() const { return deadline_; }
  const std::stop_token& stop() const { return stop_; }

  // Empty while the call may go on; ErrCanceled or ErrDeadline once it may not.
  std::optional<base::Error> err() const {
    if (stop_.stop_requested()) return ErrCanceled;
    if (deadline_ && base::Steady::now() >= *deadline_) return ErrDeadline;
    return std::nullopt;
  }

 private:
  std::optional<base::TimePoint> deadline_;
  std::stop_token stop_;
};

}  // namespace ledger

// OpenSSL's per-thread error queue as an error value.
#pragma once

#include <string_view>

#include "base/error.h"

namespace net {

// "what: <reason of the oldest queued error>" (or just what when the queue is empty); the
// queue is emptied, so a later failure on this thread does not report a stale cause.
base::Error sslError(std::string_view what);

}  // namespace net

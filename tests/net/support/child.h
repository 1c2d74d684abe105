// Runs another program as a child process with a time limit, feeding it standard input and
// collecting its standard output and error together.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace nettest {

struct ChildResult {
  bool started = false;
  bool timedOut = false;  // killed at the limit
  int status = -1;        // exit status when it exited normally
  std::string output;
};

// input is written after delay (so a client can finish its handshake first), then standard
// input is closed. Without withStderr the child's standard error is discarded.
ChildResult runChild(const std::vector<std::string>& argv, const std::string& input, base::Duration delay,
                     base::Duration limit, bool withStderr = true);

}  // namespace nettest

// The profiling endpoint of -pprof: an HTTP server on the operator's address that hands out
// CPU profiles of the running process in pprof's format (gperftools):
//   GET /debug/pprof/                      a short index
//   GET /debug/pprof/profile?seconds=N     a CPU profile of the next N seconds (default 30,
//                                          1 to 120); one at a time, a second asker gets 409
// It touches no game state. Failing to listen (an address in use, say) is ignored silently:
// profiling must never stop or disturb the server.
#pragma once

#include <string>

namespace cmd {

// Starts the endpoint on its own thread and returns at once.
void startProfiling(const std::string& addr);

}  // namespace cmd

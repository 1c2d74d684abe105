// The processes the harness runs (the city server, openssl) and what /proc says about them.
//
// A child gets a pipe for its standard input that stays open while it runs (openssl
// s_server and the server's -stdin-parent both read it), and its standard output and error
// in one file. stop() always reaps, so no child outlives the harness as a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace load {

struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
};

// Starts argv (argv[0] found on PATH when it holds no slash) in dir, with env added to ours
// and its output in outPath.
base::Result<Child> spawn(const std::vector<std::string>& argv, const std::string& dir,
                          const std::map<std::string, std::string>& env, const std::string& outPath);
// True once the child has ended (it is then reaped and its pid cleared).
bool ended(Child& c);
// Sends sig, waits up to grace, then kills; returns the exit status (128 + signal when
// killed by one).
int stop(Child& c, int sig, std::chrono::milliseconds grace);

// CPU time the process has used, user and system, all its threads, dead ones included.
base::Result<double> cpuSeconds(pid_t pid);
// Its resident set.
base::Result<std::int64_t> rssBytes(pid_t pid);

// A UDP port on 127.0.0.1 that was free a moment ago.
base::Result<int> freeUdpPort();

// The directory of this program's own file.
std::string selfDir();

}  // namespace load

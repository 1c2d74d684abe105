// Driving the real programs from tests: build/city on a free loopback port and build/bot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace e2e {

// A UDP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A fresh directory for one test's files.
std::string tempDir();
std::string readAll(const std::string& path);

struct Spawned {
  pid_t pid = -1;
  int stdinFd = -1;      // the write end of the child's standard input, when asked for
  std::string out, err;  // files holding its standard output and error
};

// Starts a program from the build directory with extra environment; every child's standard
// input is a pipe the test holds (closing it is the end of input).
Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// The exit status (or 128 + signal), or -1 if it did not end in time (it is then killed).
int waitExit(Spawned& p, std::chrono::milliseconds limit);
// Waits until the file holds the text; false after the time limit.
bool waitFor(const std::string& file, const std::string& text, std::chrono::milliseconds limit);

// A JSON file (from) with some values changed, written into dir under its own name; its path.
// A file that does not read or parse fails the test and is changed as {}.
std::string changedJSON(const std::string& from, const std::string& dir,
                        const std::function<void(base::json::Value&)>& change);

// A server on a free port with a development token, its certificate written beside its log.
struct Server {
  Spawned proc;
  std::string dir, addr, cert, token = "e2e-token";
  // Starts it and waits for "city server started"; extra flags are appended.
  explicit Server(const std::vector<std::string>& extra = {}, std::string dirIn = "");
  ~Server();
  std::string log() const { return readAll(proc.err); }
  int stop(int sig);  // sends sig and returns the exit status
};

struct BotRun {
  int status = 0;
  std::vector<base::json::Value> summaries;  // one per client
  std::string events;                        // what the bots printed while playing
};
// Runs build/bot against the server with -json and waits for it.
BotRun runBot(const Server& s, const std::vector<std::string>& extra, std::chrono::milliseconds limit);
// The first client's script and why it ended ("passed " for a script that passed).
inline std::string outcome(const BotRun& r) {
  if (r.summaries.empty()) return "no summary";
  const auto& s = r.summaries[0];
  return s["script"].get<std::string>() + " " + s["why"].get<std::string>();
}

}  // namespace e2e

/*
 * Runs the real server and bot binaries as child processes and follows them through files on disk.
 * spawn starts a child with its output and error sent to files, waitFor polls such a file for a
 * text, and waitExit reaps the child. Server and runBot are built from these three. waitExit sets
 * pid to -1 once the child is reaped, and ~Server relies on that to know whether a process is left
 * to kill.
 */
#include "e2e/support/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/file.h"

namespace e2e {

int freePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose an unused port, which getsockname then reads back.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

std::string tempDir() {
  static std::atomic<int> n{0};
  // The pid separates test processes running side by side, the counter the calls within one: the
  // third call in process 812 gets "812-2".
  const std::string dir =
      std::string(CITY_BINARY_DIR) + "/e2e-tmp/" + std::to_string(getpid()) + "-" + std::to_string(n.fetch_add(1));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkdir " + dir);
  return dir;
}

std::string readAll(const std::string& path) {
  auto r = base::readFile(path);
  // An unreadable file counts as empty, so waitFor can poll a file the child has not created yet.
  return r ? *r : "";
}

Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  static std::atomic<int> n{0};
  Spawned p;
  const std::string dir = tempDir();
  const int k = n.fetch_add(1);
  p.out = dir + "/out" + std::to_string(k);
  p.err = dir + "/err" + std::to_string(k);
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  p.pid = fork();
  if (p.pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // A child that kept its own copy of the write end would never see the end of its input.
    close(in[1]);
    int o = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // Relative program names such as "./city" resolve from here. _exit skips the exit handlers and
    // buffered output copied from the parent by fork.
    if (chdir(CITY_BINARY_DIR) != 0) _exit(126);
    for (const auto& [k2, v] : env) setenv(k2.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  p.stdinFd = in[1];
  return p;
}

int waitExit(Spawned& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // WNOHANG returns 0 while the child still runs, so the loop gets to check the deadline.
    const pid_t r = waitpid(p.pid, &st, WNOHANG);
    if (r == p.pid) {
      p.pid = -1;
      if (p.stdinFd >= 0) close(p.stdinFd);
      p.stdinFd = -1;
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &st, 0);
      p.pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool waitFor(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string changedJSON(const std::string& from, const std::string& dir,
                        const std::function<void(base::json::Value&)>& change) {
  auto text = base::readFile(from);
  EXPECT_TRUE(text) << from;
  auto v = base::json::parse(text ? *text : "{}");
  EXPECT_TRUE(v) << from;
  // EXPECT_TRUE records the failure and carries on, so v needs a value before it is dereferenced.
  if (!v) v = base::json::Value::object();
  change(*v);
  const std::string path = dir + "/" + std::filesystem::path(from).filename().string();
  EXPECT_TRUE(base::writeFile(path, base::json::dump(*v)));
  return path;
}

Server::Server(const std::vector<std::string>& extra, std::string dirIn) : dir(dirIn.empty() ? tempDir() : dirIn) {
  addr = "127.0.0.1:" + std::to_string(freePort());
  cert = dir + "/cert.pem";
  std::vector<std::string> argv = {"./city", "-addr", addr, "-cert-out", cert};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // spawn makes its own directory for the output files, so two servers sharing dirIn keep separate
  // logs.
  proc = spawn(argv, {{"KIV_DEV_TOKEN", token}});
  if (!waitFor(proc.err, "city server started", std::chrono::seconds(20)))
    throw std::runtime_error("server did not start: " + readAll(proc.err));
}

Server::~Server() {
  // After stop the pid is -1, and kill(-1, ...) would signal every process this user may signal.
  if (proc.pid > 0) {
    kill(proc.pid, SIGKILL);
    waitExit(proc, std::chrono::seconds(5));
  }
}

int Server::stop(int sig) {
  kill(proc.pid, sig);
  return waitExit(proc, std::chrono::seconds(10));
}

BotRun runBot(const Server& s, const std::vector<std::string>& extra, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {"./bot", "-addr", s.addr, "-cert", s.cert, "-token", s.token, "-json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Spawned p = spawn(argv);
  BotRun r;
  r.status = waitExit(p, limit);
  // Read only after the exit, so the output is complete; after a timeout, whatever was written
  // before the kill is still parsed.
  std::istringstream lines(readAll(p.out));
  for (std::string line; std::getline(lines, line);) {
    auto v = base::json::parse(line);
    if (v) r.summaries.push_back(*v);
  }
  r.events = readAll(p.err);
  return r;
}

}  // namespace e2e

/*
 * Starts child processes with their output sent to a file, ends them, and reads their CPU time and
 * resident memory from /proc. A Child filled by spawn goes to ended or stop, and whichever of them
 * reaps the process resets the pid to -1, so later calls on that Child return at once. The CPU and
 * memory readers take a bare pid and need its /proc entry to exist still.
 */
#include "load/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>
#include <thread>

#include "base/file.h"

extern char** environ;

namespace load {
namespace {

// A death by signal becomes 128 plus the signal number, as shells report it: SIGKILL (9) gives
// 137.
int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Clearing the pid keeps later calls from signalling or awaiting a number the kernel may have
// given to another process.
void reaped(Child& c) {
  c.pid = -1;
  if (c.stdinFd >= 0) ::close(c.stdinFd);
  c.stdinFd = -1;
}

}  // namespace

base::Result<Child> spawn(const std::vector<std::string>& argv, const std::string& dir,
                          const std::map<std::string, std::string>& env, const std::string& outPath) {
  int in[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, so it sees end of input once
  // the parent closes the write end.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // File actions run in the order added, so a relative outPath is opened from the parent's
  // directory, before this change.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Drops inherited variables that env replaces, so that the child gets one entry for each of
    // those names.
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envText must be complete by now, since growing it could move the strings these pointers refer
  // to.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child c;
  const int err = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (err != 0) {
    ::close(in[1]);
    return base::fail(base::sysError("start " + argv[0], err));
  }
  c.stdinFd = in[1];
  return c;
}

bool ended(Child& c) {
  if (c.pid <= 0) return true;
  int st = 0;
  if (::waitpid(c.pid, &st, WNOHANG) != c.pid) return false;
  reaped(c);
  return true;
}

// Returns 0 without signalling when the child was already reaped, whatever its real exit status
// was.
int stop(Child& c, int sig, std::chrono::milliseconds grace) {
  if (c.pid <= 0) return 0;
  ::kill(c.pid, sig);
  const auto end = std::chrono::steady_clock::now() + grace;
  int st = 0;
  for (;;) {
    if (::waitpid(c.pid, &st, WNOHANG) == c.pid) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped(c);
  return statusOf(st);
}

base::Result<double> cpuSeconds(pid_t pid) {
  auto text = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return base::fail(text.error());
  // The command name may hold spaces and parentheses; the fields after its closing one are
  // state (3rd) ... utime (14th) and stime (15th), in clock ticks.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return base::fail("no command name in /proc stat");
  std::istringstream fields(text->substr(close + 1));
  std::string skip;
  // Skips fields 3 to 13, so the next read is utime.
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return base::fail("short /proc stat");
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

base::Result<std::int64_t> rssBytes(pid_t pid) {
  auto text = base::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return base::fail(text.error());
  // The leading newline ties the match to a line start; the 7 below is this pattern's length.
  const auto at = text->find("\nVmRSS:");
  if (at == std::string::npos) return base::fail("no VmRSS in /proc status");
  return std::stoll(text->substr(at + 7)) * 1024;  // the kernel writes it in kB
}

base::Result<int> freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  // Saved first because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return base::fail(base::sysError("bind a UDP port", err));
  return ntohs(a.sin_port);
}

std::string selfDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return base::dirName(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace load

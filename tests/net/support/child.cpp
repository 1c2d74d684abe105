/*
 * Forks a child with its standard streams on two pipes, then loops in the parent until the child
 * has been reaped. Each turn may send the input, kill at the limit and read some output, and the
 * 20 ms poll paces a quiet loop, so delay and limit are only checked between turns.
 */
#include "net/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace nettest {

ChildResult runChild(const std::vector<std::string>& argv, const std::string& input, base::Duration delay,
                     base::Duration limit, bool withStderr) {
  ChildResult out;
  int in[2], outp[2];
  // Without O_CLOEXEC the child would keep the write end of its own input open and never see it
  // end. The copies dup2 makes lack the flag and survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return out;
  if (::pipe2(outp, O_CLOEXEC) != 0) return out;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(outp[1], 1);
    int err = withStderr ? outp[1] : ::open("/dev/null", O_WRONLY);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(outp[1]);
  if (pid < 0) return out;
  out.started = true;
  auto start = base::Steady::now();
  bool inputSent = false;
  int status = 0;
  for (;;) {
    auto now = base::Steady::now();
    if (!inputSent && now - start >= delay) {
      (void)!::write(in[1], input.data(), input.size());
      ::close(in[1]);
      inputSent = true;
    }
    // The loop goes on after the kill, so waitpid still reaps the child.
    if (now - start >= limit) {
      ::kill(pid, SIGKILL);
      out.timedOut = true;
    }
    pollfd p{outp[0], POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = ::read(outp[0], buf, sizeof buf);
      if (n > 0) out.output.append(buf, static_cast<std::size_t>(n));
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
  }
  // Whatever is left in the pipe.
  char buf[4096];
  ::fcntl(outp[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(outp[0], buf, sizeof buf)) > 0;) out.output.append(buf, static_cast<std::size_t>(n));
  ::close(outp[0]);
  if (!inputSent) ::close(in[1]);
  // A child ended by a signal keeps status at -1.
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

}  // namespace nettest

/*
 * Passes each call on to the system and folds errno into the result as a negative number, so a
 * caller has one value to test. Calls that a signal may interrupt go through retry; size and close
 * make a single attempt.
 */
#include "ledger/fileops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ledger {

namespace {
template <class F>
auto retry(F call) {
  for (;;) {
    auto r = call();
    if (r >= 0) return r;
    if (errno != EINTR) return static_cast<decltype(r)>(-errno);
  }
}
}  // namespace

int FileOps::open(const std::string& path, int flags, unsigned mode) {
  // Without O_CLOEXEC a program started by exec would inherit the descriptor, and with it the
  // journal's lock.
  return retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

long FileOps::read(int fd, char* buf, std::size_t n) {
  return retry([&] { return static_cast<long>(::read(fd, buf, n)); });
}

long FileOps::write(int fd, const char* buf, std::size_t n) {
  return retry([&] { return static_cast<long>(::write(fd, buf, n)); });
}

int FileOps::sync(int fd) {
  return retry([&] { return ::fsync(fd); });
}

int FileOps::truncate(int fd, std::int64_t size) {
  return retry([&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
}

std::int64_t FileOps::size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  return static_cast<std::int64_t>(st.st_size);
}

int FileOps::lock(int fd) {
  // The lock belongs to the open file description, so a second open within the same process is
  // refused too.
  return retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
}

int FileOps::close(int fd) {
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  return ::close(fd) == 0 ? 0 : -errno;
}

std::shared_ptr<FileOps> systemFileOps() {
  static const auto ops = std::make_shared<FileOps>();
  return ops;
}

}  // namespace ledger

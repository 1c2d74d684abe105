/*
 * The overrides either fail the chosen call with a negative errno, as FileOps would report it, or
 * pass it on; a short write is the one fault reported as a success.
 */
#include "ledger/support/faulty_ops.h"

#include <fcntl.h>

#include <cerrno>

namespace ledgertest {

namespace {
// Counts only while positive: 3 fires on the third call, and the 0 it leaves keeps the fault off
// until a test sets it again.
bool fires(int& countdown) { return countdown > 0 && --countdown == 0; }
}  // namespace

int FaultyOps::open(const std::string& path, int flags, unsigned mode) {
  if ((flags & O_ACCMODE) == O_RDONLY && openReadErrno != 0) return -openReadErrno;
  if ((flags & O_ACCMODE) != O_RDONLY) ++writeOpens;
  return FileOps::open(path, flags, mode);
}

long FaultyOps::read(int fd, char* buf, std::size_t n) { return fires(readErrorIn) ? -EIO : FileOps::read(fd, buf, n); }

long FaultyOps::write(int fd, const char* buf, std::size_t n) {
  if (fires(writeErrorIn)) {
    (void)FileOps::write(fd, buf, n / 2);
    return -EIO;
  }
  if (fires(shortWriteIn)) return FileOps::write(fd, buf, n / 2);
  return FileOps::write(fd, buf, n);
}

int FaultyOps::sync(int fd) { return fires(syncErrorIn) ? -EIO : FileOps::sync(fd); }

int FaultyOps::truncate(int fd, std::int64_t size) { return truncateFails ? -EIO : FileOps::truncate(fd, size); }

}  // namespace ledgertest

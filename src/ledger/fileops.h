// The operating-system calls the journal makes, behind an interface so that tests can fail
// any one of them (a write error, a short write, a failed flush) and so that a port to
// another system replaces only this file's implementation.
//
// Every call returns its result or -errno, never touching errno, so a test double need not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ledger {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // The flags are those of open(2); a descriptor or -errno.
  virtual int open(const std::string& path, int flags, unsigned mode);
  // Bytes read (0 at the end) or -errno; EINTR is retried inside.
  virtual long read(int fd, char* buf, std::size_t n);
  // Bytes written, possibly fewer than n, or -errno; EINTR is retried inside.
  virtual long write(int fd, const char* buf, std::size_t n);
  // Flushes the file's data to stable storage: 0 or -errno.
  virtual int sync(int fd);
  virtual int truncate(int fd, std::int64_t size);
  // The file's size in bytes or -errno.
  virtual std::int64_t size(int fd);
  // An exclusive lock held until the descriptor is closed, not waiting: 0, -EWOULDBLOCK, -errno.
  virtual int lock(int fd);
  virtual int close(int fd);
};

// The real calls.
std::shared_ptr<FileOps> systemFileOps();

}  // namespace ledger

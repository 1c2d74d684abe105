// A file layer for the journal that fails on command, for fault tests.
#pragma once

#include <string>

#include "ledger/fileops.h"

namespace ledgertest {

// Each countdown names the call that fails, counting from 1 for the next call of its kind,
// and fires once; 0 is off.
struct FaultyOps : ledger::FileOps {
  int writeErrorIn = 0;  // writes half the bytes, then fails with EIO
  int shortWriteIn = 0;  // writes half the bytes and reports that
  int syncErrorIn = 0;   // fails with EIO without flushing
  int readErrorIn = 0;   // fails with EIO without reading
  bool truncateFails = false;
  int openReadErrno = 0;  // every open for reading fails with this
  int writeOpens = 0;     // opens for writing seen

  int open(const std::string& path, int flags, unsigned mode) override;
  long read(int fd, char* buf, std::size_t n) override;
  long write(int fd, const char* buf, std::size_t n) override;
  int sync(int fd) override;
  int truncate(int fd, std::int64_t size) override;
};

}  // namespace ledgertest

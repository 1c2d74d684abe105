// File: the memory store made durable by an append-only journal.
//
// Journal format: UTF-8 text, one applied entry per line in the order the entries took
// effect, each line the entry's JSON object (keys "key", "reason", "postings", "records";
// postings null when there are none, records only when there are some) and a single "\n".
// One "\r" before a "\n" is tolerated on reading. A line, without its line end, is shorter
// than 1 MiB; lines are never rewritten, and the file only grows.
//
// Guarantees:
// - Write-ahead: an entry's line is written and flushed to disk before the entry changes
//   anything in memory, under the store's one lock, so the line order is the order of effect.
// - The file never holds a line that memory lacks: a failed or short write or a failed flush
//   is cut back to the last complete line before Apply returns its error. If even that
//   fails, every later Apply of the run is refused with the first error.
// - Replay at open applies every line through the same checks as a new entry and stops at
//   the first bad one, naming its line. The one exception is a torn last line (no line end,
//   not an entry): the crash that left it happened before its entry was acknowledged, so its
//   bytes are moved to a side file beside the journal (<journal>.torn-<UTC time>, never one
//   that exists), cut off with a warning naming that file, and the ledger starts. A whole
//   last entry without its line end gets one before anything else is appended.
// - One process at a time: the journal is locked exclusively while it is open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "ledger/fileops.h"
#include "ledger/memory.h"

namespace ledger {

// A line this long (without its line end) or longer cannot be read back by the replay.
inline constexpr std::size_t maxLineBytes = 1 << 20;

struct FileOptions {
  base::Logger log;
  std::shared_ptr<FileOps> ops = systemFileOps();
  const base::Clock* clock = &base::systemClock();  // names the side files of torn lines
};

class File : public Memory {
 public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  base::Result<Balances> Apply(const Context& ctx, const Entry& e) override;

  // Closes the journal; a later Apply fails.
  base::Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  File(std::string path, FileOptions opts);
  friend base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, FileOptions opts);

  base::Result<void> replay(int readFd);
  base::Result<void> writeAhead(const Entry& e);
  base::Result<void> writeAll(std::string_view bytes);
  void rollback(const base::Error& cause);
  // The journal flushed to disk; cut back to size bytes and flushed.
  base::Result<void> flush();
  base::Result<void> cutTo(std::int64_t size);
  // Writes a torn line's bytes to a new side file and returns its path.
  base::Result<std::string> saveTorn(std::string_view bytes);

  std::string path_;
  FileOptions opts_;
  int fd_ = -1;           // the journal, opened for appending
  std::int64_t end_ = 0;  // bytes of complete lines in the file
  std::optional<base::Error> broken_;
  Commit hook_;
  std::string line_;  // scratch for the line being written
};

// Replays the journal at path (missing or empty: an empty ledger) and opens it for appending.
base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, FileOptions opts = {});

}  // namespace ledger

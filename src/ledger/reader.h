// JournalReader: the reading half of a replay, on a thread of its own.
//
// Replay spends about half its time reading, splitting and decoding lines and half checking
// and applying them; the two halves run side by side. The reader thread reads the journal,
// cuts it into lines, decodes each line into a view of its bytes and hashes its names; the
// replaying thread takes the lines in file order, batch by batch, and checks and applies them.
//
// Guarantees:
// - A batch holds the bytes its lines view (and the texts with escapes, resolved), so no text
//   is copied from one thread to the other. Exactly `batchCount` batches go round between the
//   two threads: the reader is never more than that far ahead, and once the batches have
//   their size nothing is allocated for the lines of the journal's own form.
// - Lines are cut as the journal format says: a line ends at "\n"; one "\r" before it is not
//   decoded; a last line without "\n" still counts. A line must fit in maxLineBytes together
//   with its line end (only a last line without one may fill it whole); a longer one is a
//   read failure.
// - The reader stops after the first line that does not decode, after a read failure and at
//   the end of the file: that batch is the last, and when next returns it the reader thread
//   has ended, so the caller may use the file (and its FileOps) alone again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ledger/entry.h"
#include "ledger/fileops.h"
#include "ledger/memory.h"

namespace ledger {

class JournalReader {
 public:
  // A line as it goes from one thread to the other: small and flat, its postings and records
  // in its batch's lists (Batch::entry gives them back as an entry), so that the lines of a
  // batch lie one after another and the thread that applies them streams through them.
  struct Line {
    enum class State : std::uint8_t {
      ok,
      bad,  // does not decode (Batch::lineError says why); the batch's last line
    };
    std::string_view text;   // without its "\n" ("\r" included)
    std::int64_t start = 0;  // file offset of its first byte
    std::string_view key, reason;  // the entry's, when ok
    std::uint64_t keyHash = 0;
    std::uint32_t firstPosting = 0, postings = 0, firstRecord = 0, records = 0;
    State state = State::ok;
    bool terminated = false;
  };

  // Each on cache lines of its own: the reader thread writes the one it fills line by line
  // while the other thread reads the one before.
  class alignas(64) Batch {
   public:
    const Line* begin() const { return lines_.data(); }
    const Line* end() const { return lines_.data() + count_; }
    std::size_t size() const { return count_; }
    // The bytes read into the batch.
    std::size_t bytes() const { return read_; }
    // The mean length of the lines in the bytes read into this batch, line ends included (all
    // of them when they hold no line end): the first batch's sizes the store.
    std::size_t lineBytes() const;
    // A read failure after the lines (the batch is then the last).
    const std::optional<base::Error>& failed() const { return failed_; }
    // Why the last line is bad.
    const base::Error& lineError() const { return *lineError_; }
    // The entry of a line that is ok, as a view, and the hashes of its names (into the
    // storage of out and hashes).
    void entry(const Line& l, EntryView& out, Memory::Hashes& hashes) const;
    std::span<const RecordView> records(const Line& l) const { return {records_.data() + l.firstRecord, l.records}; }
    std::span<const std::uint64_t> recordHashes(const Line& l) const {
      return {recordHashes_.data() + l.firstRecord, l.records};
    }
    bool last() const { return last_; }

   private:
    friend class JournalReader;
    void reset();
    // Room for cap bytes; what the buffer holds is lost unless keep.
    void ensure(std::size_t cap, std::size_t keep);

    std::unique_ptr<char[]> buf_;    // left uninitialised: only bytes read are looked at
    std::unique_ptr<char[]> arena_;  // cap_ + 16 bytes: a line's resolved texts at its offset
    std::size_t cap_ = 0;
    std::size_t read_ = 0;        // bytes of buf_ filled when the batch was handed on
    std::vector<Line> lines_;     // the first count_ are this batch's; the rest keep storage
    std::size_t count_ = 0;
    std::vector<PostingView> postings_;  // of all the lines, in order
    std::vector<std::uint64_t> postingHashes_;
    std::vector<RecordView> records_;
    std::vector<std::uint64_t> recordHashes_;
    std::optional<base::Error> lineError_;
    std::deque<Entry> entries_;   // lines outside the journal's own form, decoded whole
    std::optional<base::Error> failed_;
    bool last_ = false;
  };

  // Starts reading fd from its current offset; fd stays open while the reader lives.
  JournalReader(FileOps& ops, int fd);
  // Stops the reader thread, if it still runs, and waits for it.
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // The next batch in file order, waiting for it; the batch returned before goes back to the
  // reader. Not called again after a last batch.
  const Batch& next();

  // A batch holds up to this much of the file; a longer line grows its batch's buffer up to
  // maxLineBytes. Large enough that a hand-off per batch costs nothing next to its lines,
  // small enough that the batches in flight stay in the processor's cache.
  static constexpr std::size_t batchBytes = 256 << 10;
  static constexpr std::size_t batchCount = 4;

 private:
  void run(std::stop_token stop);
  // Reads into b and takes its lines until b must go on: true when more is to come (the line
  // begun at begin_ goes on in the next batch), false when b is the last.
  bool fill(Batch& b);
  // Adds the line at buffer offset at, of len bytes; false when it does not decode.
  bool add(Batch& b, std::size_t at, std::size_t len, bool terminated);
  // Moves the line begun in from to the front of to.
  void carry(Batch& from, Batch& to);
  void endWith(Batch& b, base::Error why);

  // Between the threads, under mu_.
  Batch* takeEmpty(std::stop_token stop);
  void handOn(Batch* b);

  FileOps& ops_;
  int fd_;
  // The reader thread's scratch: each line decoded here first, then laid out in its batch.
  EntryView entry_;
  Memory::Hashes hashes_;
  // The reader thread's place in the file, on a cache line of its own as it changes with every
  // line: buffer offsets in the batch being filled.
  struct alignas(64) {
    std::size_t begin = 0, scan = 0, end = 0;
    std::int64_t base = 0;  // file offset of the buffer's first byte
    bool eof = false;
  } at_;

  Batch batches_[batchCount];
  alignas(64) std::mutex mu_;
  std::condition_variable_any emptied_, filled_;
  std::vector<Batch*> empty_;  // reserved for all batches: never allocates
  Batch* full_[batchCount] = {};
  std::size_t fullHead_ = 0, fullCount_ = 0;
  Batch* held_ = nullptr;  // the caller's, given back at the next call
  Batch failedStart_;      // stands for the batches when the thread could not start
  std::jthread thread_;    // last: ends before anything it uses
};

}  // namespace ledger

// JournalReader: the reading half of a replay, on threads of their own.
//
// Replay spends about half its time reading, splitting and decoding lines and half checking
// and applying them; the two halves run side by side. Reader threads read the journal in
// stretches, cut them into lines, decode each line into a view of its bytes, validate it and
// hash its names; the replaying thread takes the lines in file order, batch by batch, and
// applies them. The file is read by one thread at a time, in turn, each taking the next
// stretch into a batch of its own and then decoding it while another reads on, so that the
// reading half keeps up even when one of its threads runs slowly; when the batch due is not
// ready and the file is free, the replaying thread reads the next stretch itself.
//
// Guarantees:
// - A batch holds the bytes its lines view (and the texts with escapes, resolved), so no text
//   is copied from one thread to another. Exactly `batchCount` batches go round, so the
//   readers are never more than that far ahead, and once the batches have their size nothing
//   is allocated for the lines of the journal's own form.
// - Lines are cut as the journal format says: a line ends at "\n"; one "\r" before it is not
//   decoded; a last line without "\n" still counts. A line must fit in maxLineBytes together
//   with its line end (only a last line without one may fill it whole); a longer one is a
//   read failure.
// - Batches come out in file order. The first line that does not decode, a read failure and
//   the end of the file each end the batch they are in, which is the last; when next returns
//   it, every reader thread has ended, so the caller may use the file (and its FileOps) alone
//   again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
      bad,      // does not decode (Batch::lineError says why); the batch's last line
      invalid,  // an entry that validateView refuses (Batch::lineError); the batch's last line
    };
    std::string_view text;   // without its "\n" ("\r" included)
    std::int64_t start = 0;  // file offset of its first byte
    std::string_view key;    // the entry's, when ok
    std::uint64_t keyHash = 0;
    std::uint32_t firstPosting = 0, postings = 0, firstRecord = 0, records = 0;
    State state = State::ok;
    bool terminated = false;
  };

  // Each on cache lines of its own: a reader thread writes the one it fills line by line
  // while other threads read theirs.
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
    // Why the last line is bad or invalid.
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
    std::size_t read_ = 0;     // bytes of buf_ filled
    std::vector<Line> lines_;  // the first count_ are this batch's; the rest keep storage
    std::size_t count_ = 0;
    std::vector<PostingView> postings_;  // of all the lines, in order
    std::vector<std::uint64_t> postingHashes_;
    std::vector<RecordView> records_;
    std::vector<std::uint64_t> recordHashes_;
    std::optional<base::Error> lineError_;
    std::deque<Entry> entries_;  // lines outside the journal's own form, decoded whole
    std::optional<base::Error> failed_;
    bool last_ = false;
    std::uint64_t seq_ = 0;     // its place in the file: the batches' sequence number
    std::int64_t base_ = 0;     // file offset of buf_'s first byte
    std::size_t linesEnd_ = 0;  // bytes of buf_ in lines (whole ones, and a last one at the end)
  };

  // Starts reading fd, of size bytes (negative: not known), from its current offset; fd stays
  // open while the reader lives. A journal of one batch or less is read on the caller's thread.
  JournalReader(FileOps& ops, int fd, std::int64_t size);
  // Stops the reader threads that still run and waits for them.
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // The next batch in file order, waiting for it; the batch returned before goes back to the
  // readers. Not called again after a last batch.
  const Batch& next();

  // A batch holds a stretch of this much of the file; a longer line grows its batch's buffer
  // up to maxLineBytes. Large enough that a hand-off per batch costs nothing next to its lines.
  static constexpr std::size_t batchBytes = 256 << 10;
  static constexpr std::size_t threadCount = 2;
  // One for each reader thread to fill, one for the replay to apply and some in between.
  static constexpr std::size_t batchCount = 6;

 private:
  // A reader thread's own scratch: each line is decoded here first, then laid out in its batch.
  struct Scratch {
    EntryView entry;
    Memory::Hashes hashes;
  };

  void run(std::stop_token stop, Scratch& scratch);
  // Under mu_: whether a thread may take the read turn and an empty batch.
  bool canRead() const;
  // Takes both (canRead() holds, lock holds mu_), reads and decodes the next stretch of the
  // file with scratch and makes it ready; returns with mu_ held again.
  void readOne(std::unique_lock<std::mutex>& lock, Scratch& scratch);
  // Under mu_: after any change the other threads may wait for.
  void changed();
  // Waits, mu_ held by lock, until ready() or stop; false on stop.
  template <class Pred>
  bool await(std::unique_lock<std::mutex>& lock, std::stop_token stop, Pred ready);
  // With the read turn: the next stretch of the file into b, up to its last line end (all of
  // it at the end of the file); what follows waits in carry_ for the next turn.
  void readInto(Batch& b);
  void fail(Batch& b, base::Error why);
  // Without it: b's lines, up to the first that is bad or invalid.
  void decode(Batch& b, Scratch& scratch);
  // Adds the line at buffer offset at, of len bytes; false when it is bad or invalid.
  bool add(Batch& b, Scratch& scratch, std::size_t at, std::size_t len, bool terminated);

  FileOps& ops_;
  int fd_;
  // Whoever has the read turn owns these: the line begun at the end of the last stretch read,
  // and where it begins in the file.
  std::string carry_;
  std::int64_t offset_ = 0;
  bool eof_ = false;
  std::uint64_t nextSeq_ = 0;

  Batch batches_[batchCount];
  Scratch scratch_[threadCount];
  Scratch own_;                // the caller's, when it reads
  alignas(64) std::mutex mu_;  // guards what follows
  std::condition_variable_any changed_;
  std::atomic<std::uint64_t> changes_{0};  // counts changed(), for a waiter that watches
  std::vector<Batch*> empty_;              // reserved for all batches: never allocates
  bool turnTaken_ = false;
  bool ended_ = false;                 // the last batch is read: no more turns
  Batch* ready_[batchCount] = {};      // decoded, by sequence number modulo batchCount
  std::uint64_t expected_ = 0;         // the sequence number next returns next
  Batch* held_ = nullptr;              // the caller's, given back at the next call
  std::jthread threads_[threadCount];  // last: they end before anything they use
};

}  // namespace ledger

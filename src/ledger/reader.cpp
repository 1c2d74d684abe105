#include "ledger/reader.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "ledger/file.h"

namespace ledger {

namespace {

// Tells the processor this thread is waiting in a loop.
void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

std::size_t JournalReader::Batch::lineBytes() const {
  std::size_t lines = 0;
  for (const Line& l : *this) lines += l.terminated;
  return std::max<std::size_t>(1, read_ / std::max<std::size_t>(1, lines));
}

void JournalReader::Batch::entry(const Line& l, EntryView& out, Memory::Hashes& hashes) const {
  out.Key = l.key;
  out.Reason = {};  // not needed to check or apply an entry
  out.Postings.assign(postings_.begin() + l.firstPosting, postings_.begin() + l.firstPosting + l.postings);
  out.Records.assign(records_.begin() + l.firstRecord, records_.begin() + l.firstRecord + l.records);
  hashes.key = l.keyHash;
  hashes.postings.assign(postingHashes_.begin() + l.firstPosting, postingHashes_.begin() + l.firstPosting + l.postings);
  hashes.records.assign(recordHashes_.begin() + l.firstRecord, recordHashes_.begin() + l.firstRecord + l.records);
}

void JournalReader::Batch::reset() {
  count_ = 0;
  linesEnd_ = 0;
  postings_.clear();
  postingHashes_.clear();
  records_.clear();
  recordHashes_.clear();
  lineError_.reset();
  read_ = 0;
  entries_.clear();
  failed_.reset();
  last_ = false;
}

void JournalReader::Batch::ensure(std::size_t cap, std::size_t keep) {
  if (cap <= cap_) return;
  std::unique_ptr<char[]> buf(new char[cap]);
  std::unique_ptr<char[]> arena(new char[cap + 16]);
  if (keep > 0) std::memcpy(buf.get(), buf_.get(), keep);
  buf_ = std::move(buf);
  arena_ = std::move(arena);
  cap_ = cap;
}

JournalReader::JournalReader(FileOps& ops, int fd, std::int64_t size) : ops_(ops), fd_(fd) {
  empty_.reserve(batchCount);
  for (Batch& b : batches_) empty_.push_back(&b);
  carry_.reserve(batchBytes);
  // A journal of a batch or less is read faster than threads start; and without threads the
  // reader still reads, only more slowly.
  if (size >= 0 && static_cast<std::size_t>(size) <= batchBytes) return;
  for (std::size_t i = 0; i < threadCount; ++i) {
    try {
      threads_[i] = std::jthread([this, i](std::stop_token stop) { run(stop, scratch_[i]); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

JournalReader::~JournalReader() = default;

const JournalReader::Batch& JournalReader::next() {
  if (!threads_[0].joinable()) {
    // Read here: the caller is done with the batch it had, so the same one serves again.
    Batch& b = batches_[0];
    b.reset();
    try {
      readInto(b);
      decode(b, own_);
    } catch (const std::exception& e) {
      fail(b, base::Error(e.what()));
    }
    return b;
  }
  std::unique_lock lock(mu_);
  if (held_) {
    empty_.push_back(std::exchange(held_, nullptr));
    changed();
  }
  Batch*& slot = ready_[expected_ % batchCount];
  // While the batch due is not ready, this thread reads ahead itself when the file is free,
  // rather than wait: so the replay never goes slower than reading alone, whatever keeps the
  // reader threads from running.
  while (!slot) {
    if (canRead()) {
      readOne(lock, own_);
    } else {
      await(lock, {}, [&] { return slot != nullptr || canRead(); });
    }
  }
  held_ = std::exchange(slot, nullptr);
  ++expected_;
  if (held_->last_) {
    // Nothing follows: the threads stop (one may have read on past a bad line) and end.
    ended_ = true;
    changed();
    lock.unlock();
    for (std::jthread& t : threads_) {
      t.request_stop();
      if (t.joinable()) t.join();
    }
  }
  return *held_;
}

void JournalReader::changed() {
  changes_.fetch_add(1, std::memory_order_relaxed);
  changed_.notify_all();
}

template <class Pred>
bool JournalReader::await(std::unique_lock<std::mutex>& lock, std::stop_token stop, Pred ready) {
  // A hand-off is due within microseconds as a rule: watching for it a little while keeps
  // this thread on its processor, where sleeping would make it wait for a wake-up, which on a
  // busy machine can take far longer than the batch it waits for.
  constexpr auto watch = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + watch;
  while (!ready()) {
    if (stop.stop_requested()) return false;
    if (std::chrono::steady_clock::now() >= until) return changed_.wait(lock, stop, ready);
    const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
    lock.unlock();
    for (int i = 0; i < 64 && changes_.load(std::memory_order_relaxed) == seen; ++i) pause();
    lock.lock();
  }
  return true;
}

void JournalReader::run(std::stop_token stop, Scratch& scratch) {
  std::unique_lock lock(mu_);
  while (await(lock, stop, [&] { return ended_ || canRead(); }) && !ended_) readOne(lock, scratch);
}

bool JournalReader::canRead() const { return !ended_ && !turnTaken_ && !empty_.empty(); }

void JournalReader::readOne(std::unique_lock<std::mutex>& lock, Scratch& scratch) {
  Batch* b = empty_.back();
  empty_.pop_back();
  turnTaken_ = true;
  lock.unlock();
  b->reset();
  b->seq_ = nextSeq_++;
  // No exception leaves a reader thread: one ends the replay as a read failure, after the
  // lines taken before it.
  try {
    readInto(*b);
  } catch (const std::exception& e) {
    fail(*b, base::Error(e.what()));
  }
  lock.lock();
  turnTaken_ = false;
  if (b->last_) ended_ = true;
  changed();
  lock.unlock();
  try {
    decode(*b, scratch);
  } catch (const std::exception& e) {
    fail(*b, base::Error(e.what()));
  }
  lock.lock();
  ready_[b->seq_ % batchCount] = b;
  if (b->last_) ended_ = true;
  changed();
}

void JournalReader::fail(Batch& b, base::Error why) {
  b.failed_ = std::move(why);
  b.last_ = true;
}

void JournalReader::readInto(Batch& b) {
  // The line begun at the end of the last stretch comes first; it holds no line end.
  std::size_t cap = std::max(b.cap_, batchBytes);
  while (cap < carry_.size()) cap = std::min(2 * cap, maxLineBytes);
  b.ensure(cap, 0);
  std::memcpy(b.buf_.get(), carry_.data(), carry_.size());
  b.base_ = offset_;
  std::size_t end = carry_.size(), cut = 0;
  for (;;) {
    if (eof_) {
      cut = end;
      b.last_ = true;
      break;
    }
    if (end == b.cap_ && b.cap_ < maxLineBytes) b.ensure(std::min(2 * b.cap_, maxLineBytes), end);
    if (end == b.cap_) {
      // The buffer holds one line without its end: fine only if the file ends here.
      char probe;
      const long n = ops_.read(fd_, &probe, 1);
      if (n < 0) return fail(b, base::sysError("read", static_cast<int>(-n)));
      if (n > 0) return fail(b, base::Error(base::format("line longer than %d bytes", maxLineBytes - 1)));
      eof_ = true;
      continue;
    }
    const long n = ops_.read(fd_, b.buf_.get() + end, b.cap_ - end);
    if (n < 0) return fail(b, base::sysError("read", static_cast<int>(-n)));
    if (n == 0) {
      eof_ = true;
      continue;
    }
    const void* nl = ::memrchr(b.buf_.get() + end, '\n', static_cast<std::size_t>(n));
    end += static_cast<std::size_t>(n);
    if (nl) {
      cut = static_cast<std::size_t>(static_cast<const char*>(nl) - b.buf_.get()) + 1;
      break;
    }
  }
  b.linesEnd_ = cut;
  b.read_ = end;
  carry_.assign(b.buf_.get() + cut, end - cut);
  offset_ = b.base_ + static_cast<std::int64_t>(cut);
}

void JournalReader::decode(Batch& b, Scratch& scratch) {
  const char* const buf = b.buf_.get();
  for (std::size_t begin = 0; begin < b.linesEnd_;) {
    const void* nl = std::memchr(buf + begin, '\n', b.linesEnd_ - begin);
    if (!nl) {
      // Only the last stretch of the file ends without a line end.
      add(b, scratch, begin, b.linesEnd_ - begin, false);
      return;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf);
    if (!add(b, scratch, begin, at - begin, true)) {
      b.last_ = true;
      return;
    }
    begin = at + 1;
  }
}

bool JournalReader::add(Batch& b, Scratch& scratch, std::size_t at, std::size_t len, bool terminated) {
  if (b.count_ == b.lines_.size()) b.lines_.emplace_back();
  Line& l = b.lines_[b.count_];
  l.text = std::string_view(b.buf_.get() + at, len);
  l.start = b.base_ + static_cast<std::int64_t>(at);
  l.terminated = terminated;
  l.state = Line::State::ok;
  std::string_view text = l.text;
  if (text.ends_with('\r')) text.remove_suffix(1);
  // Nearly every line is in the form the journal writes and decodes into a view of itself
  // (texts with escapes into the arena at the line's own offset, which has room for them);
  // the few others are decoded whole into an entry that the view then shows.
  if (!decodeJournalView(text, scratch.entry, b.arena_.get() + at)) {
    Entry& e = b.entries_.emplace_back();
    if (decodeJournalLine(text, e)) {
      viewOf(e, scratch.entry);
    } else if (auto general = DecodeEntry(text)) {
      e = std::move(*general);
      viewOf(e, scratch.entry);
    } else {
      l.state = Line::State::bad;
      b.lineError_ = general.error();
    }
  }
  if (l.state == Line::State::ok) {
    if (auto v = validateView(scratch.entry); !v) {
      l.state = Line::State::invalid;
      b.lineError_ = v.error();
    }
  }
  if (l.state == Line::State::ok) {
    Memory::hashNames(scratch.entry, scratch.hashes);
    l.key = scratch.entry.Key;
    l.keyHash = scratch.hashes.key;
    l.firstPosting = static_cast<std::uint32_t>(b.postings_.size());
    l.postings = static_cast<std::uint32_t>(scratch.entry.Postings.size());
    l.firstRecord = static_cast<std::uint32_t>(b.records_.size());
    l.records = static_cast<std::uint32_t>(scratch.entry.Records.size());
    b.postings_.insert(b.postings_.end(), scratch.entry.Postings.begin(), scratch.entry.Postings.end());
    b.postingHashes_.insert(b.postingHashes_.end(), scratch.hashes.postings.begin(), scratch.hashes.postings.end());
    b.records_.insert(b.records_.end(), scratch.entry.Records.begin(), scratch.entry.Records.end());
    b.recordHashes_.insert(b.recordHashes_.end(), scratch.hashes.records.begin(), scratch.hashes.records.end());
  }
  ++b.count_;
  return l.state == Line::State::ok;
}

}  // namespace ledger

#include "ledger/reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "ledger/file.h"

namespace ledger {

std::size_t JournalReader::Batch::lineBytes() const {
  std::size_t lines = 0;
  for (const Line& l : *this) lines += l.terminated;
  return std::max<std::size_t>(1, read_ / std::max<std::size_t>(1, lines));
}

void JournalReader::Batch::entry(const Line& l, EntryView& out, Memory::Hashes& hashes) const {
  out.Key = l.key;
  out.Reason = l.reason;
  out.Postings.assign(postings_.begin() + l.firstPosting, postings_.begin() + l.firstPosting + l.postings);
  out.Records.assign(records_.begin() + l.firstRecord, records_.begin() + l.firstRecord + l.records);
  hashes.key = l.keyHash;
  hashes.postings.assign(postingHashes_.begin() + l.firstPosting,
                         postingHashes_.begin() + l.firstPosting + l.postings);
  hashes.records.assign(recordHashes_.begin() + l.firstRecord, recordHashes_.begin() + l.firstRecord + l.records);
}

void JournalReader::Batch::reset() {
  count_ = 0;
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

JournalReader::JournalReader(FileOps& ops, int fd) : ops_(ops), fd_(fd) {
  empty_.reserve(batchCount);
  for (Batch& b : batches_) empty_.push_back(&b);
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error& e) {
    failedStart_.failed_ = base::Error(base::format("start reader thread: %s", e.what()));
    failedStart_.last_ = true;
  }
}

JournalReader::~JournalReader() = default;

const JournalReader::Batch& JournalReader::next() {
  if (!thread_.joinable()) return failedStart_;
  std::unique_lock lock(mu_);
  if (held_) {
    empty_.push_back(std::exchange(held_, nullptr));
    emptied_.notify_one();
  }
  filled_.wait(lock, [&] { return fullCount_ > 0; });
  held_ = full_[fullHead_];
  fullHead_ = (fullHead_ + 1) % batchCount;
  --fullCount_;
  if (held_->last_) {
    // Nothing follows: the thread has handed on its last batch and only returns.
    lock.unlock();
    thread_.join();
  }
  return *held_;
}

JournalReader::Batch* JournalReader::takeEmpty(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!emptied_.wait(lock, stop, [&] { return !empty_.empty(); })) return nullptr;
  Batch* b = empty_.back();
  empty_.pop_back();
  return b;
}

void JournalReader::handOn(Batch* b) {
  std::lock_guard lock(mu_);
  full_[(fullHead_ + fullCount_) % batchCount] = b;
  ++fullCount_;
  filled_.notify_one();
}

void JournalReader::run(std::stop_token stop) {
  Batch* b = takeEmpty(stop);
  if (!b) return;
  // No exception leaves this thread: one ends the replay as a read failure, after the lines
  // taken before it.
  try {
    b->reset();
    b->ensure(batchBytes, 0);
    while (fill(*b)) {
      Batch* n = takeEmpty(stop);
      if (!n) return;
      n->reset();
      try {
        carry(*b, *n);
      } catch (...) {
        std::lock_guard lock(mu_);
        empty_.push_back(n);
        throw;
      }
      handOn(std::exchange(b, n));
    }
  } catch (const std::exception& e) {
    endWith(*b, base::Error(e.what()));
  }
  handOn(b);
}

void JournalReader::endWith(Batch& b, base::Error why) {
  b.failed_ = std::move(why);
  b.last_ = true;
  b.read_ = at_.end;
}

bool JournalReader::fill(Batch& b) {
  for (;;) {
    while (const void* nl = std::memchr(b.buf_.get() + at_.scan, '\n', at_.end - at_.scan)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - b.buf_.get());
      const bool ok = add(b, at_.begin, at - at_.begin, true);
      at_.begin = at_.scan = at + 1;
      if (!ok) {
        b.last_ = true;
        b.read_ = at_.end;
        return false;
      }
    }
    at_.scan = at_.end;
    if (at_.eof) {
      if (at_.begin < at_.end) add(b, at_.begin, at_.end - at_.begin, false);
      b.last_ = true;
      b.read_ = at_.end;
      return false;
    }
    if (at_.begin > 0) {
      // Lines are taken from this buffer: it goes on, and the line begun moves to the next.
      b.read_ = at_.end;
      return true;
    }
    if (at_.end == b.cap_ && b.cap_ < maxLineBytes) b.ensure(std::min(2 * b.cap_, maxLineBytes), at_.end);
    if (at_.end == b.cap_) {
      // The buffer holds one line without its end: fine only if the file ends here.
      char probe;
      const long n = ops_.read(fd_, &probe, 1);
      if (n < 0) {
        endWith(b, base::sysError("read", static_cast<int>(-n)));
        return false;
      }
      if (n > 0) {
        endWith(b, base::Error(base::format("line longer than %d bytes", maxLineBytes - 1)));
        return false;
      }
      at_.eof = true;
      continue;
    }
    const long n = ops_.read(fd_, b.buf_.get() + at_.end, b.cap_ - at_.end);
    if (n < 0) {
      endWith(b, base::sysError("read", static_cast<int>(-n)));
      return false;
    }
    if (n == 0) at_.eof = true;
    at_.end += static_cast<std::size_t>(n);
  }
}

bool JournalReader::add(Batch& b, std::size_t at, std::size_t len, bool terminated) {
  if (b.count_ == b.lines_.size()) b.lines_.emplace_back();
  Line& l = b.lines_[b.count_];
  l.text = std::string_view(b.buf_.get() + at, len);
  l.start = at_.base + static_cast<std::int64_t>(at);
  l.terminated = terminated;
  l.state = Line::State::ok;
  std::string_view text = l.text;
  if (text.ends_with('\r')) text.remove_suffix(1);
  // Nearly every line is in the form the journal writes and decodes into a view of itself
  // (texts with escapes into the arena at the line's own offset, which has room for them);
  // the few others are decoded whole into an entry that the view then shows.
  if (!decodeJournalView(text, entry_, b.arena_.get() + at)) {
    Entry& e = b.entries_.emplace_back();
    if (decodeJournalLine(text, e)) {
      viewOf(e, entry_);
    } else if (auto general = DecodeEntry(text)) {
      e = std::move(*general);
      viewOf(e, entry_);
    } else {
      l.state = Line::State::bad;
      b.lineError_ = general.error();
    }
  }
  if (l.state == Line::State::ok) {
    Memory::hashNames(entry_, hashes_);
    l.key = entry_.Key;
    l.reason = entry_.Reason;
    l.keyHash = hashes_.key;
    l.firstPosting = static_cast<std::uint32_t>(b.postings_.size());
    l.postings = static_cast<std::uint32_t>(entry_.Postings.size());
    l.firstRecord = static_cast<std::uint32_t>(b.records_.size());
    l.records = static_cast<std::uint32_t>(entry_.Records.size());
    b.postings_.insert(b.postings_.end(), entry_.Postings.begin(), entry_.Postings.end());
    b.postingHashes_.insert(b.postingHashes_.end(), hashes_.postings.begin(), hashes_.postings.end());
    b.records_.insert(b.records_.end(), entry_.Records.begin(), entry_.Records.end());
    b.recordHashes_.insert(b.recordHashes_.end(), hashes_.records.begin(), hashes_.records.end());
  }
  ++b.count_;
  return l.state == Line::State::ok;
}

void JournalReader::carry(Batch& from, Batch& to) {
  const std::size_t rest = at_.end - at_.begin;
  to.ensure(from.cap_, 0);
  std::memcpy(to.buf_.get(), from.buf_.get() + at_.begin, rest);
  at_.base += static_cast<std::int64_t>(at_.begin);
  at_.scan -= at_.begin;
  at_.end = rest;
  at_.begin = 0;
}

}  // namespace ledger

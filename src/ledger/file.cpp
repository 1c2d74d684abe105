#include "ledger/file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"

namespace ledger {

namespace {

// Reads a journal line by line with a buffer that starts at 64 KiB and grows to maxLineBytes:
// a line must fit in it together with its line end, and only a last line without one may
// fill it whole.
class LineReader {
 public:
  static constexpr std::size_t startBytes = 64 << 10;  // most journals never need more

  LineReader(FileOps& ops, int fd) : ops_(ops), fd_(fd), buf_(new char[startBytes]), cap_(startBytes) {}

  struct Line {
    std::string_view text;  // without the line end
    bool terminated = false;
    std::int64_t start = 0;  // file offset of the line's first byte
  };

  // True with the next line if it is whole in the buffer already. The lines taken before
  // stay where they are until next reads more.
  bool buffered(Line& out) {
    if (const void* nl = std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) {
      std::size_t at = static_cast<const char*>(nl) - buf_.get();
      return take(out, at - begin_, at + 1 - begin_, true);
    }
    scan_ = end_;
    return false;
  }

  // The mean length of the lines in the buffer, line ends included (the whole buffer when it
  // holds no line end).
  std::size_t lineBytes() const {
    std::size_t lines = 0;
    for (const char* p = buf_.get(); const void* nl = std::memchr(p, '\n', buf_.get() + end_ - p); ++lines)
      p = static_cast<const char*>(nl) + 1;
    return std::max<std::size_t>(1, end_ / std::max<std::size_t>(1, lines));
  }

  // True with a line, false at the end of the file.
  base::Result<bool> next(Line& out) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) {
        std::size_t at = static_cast<const char*>(nl) - buf_.get();
        return take(out, at - begin_, at + 1 - begin_, true);
      }
      scan_ = end_;
      if (eof_) return begin_ < end_ && take(out, end_ - begin_, end_ - begin_, false);
      if (auto r = fill(); !r) return base::fail(r.error());
    }
  }

 private:
  bool take(Line& out, std::size_t len, std::size_t consumed, bool terminated) {
    out.text = std::string_view(buf_.get() + begin_, len);
    out.terminated = terminated;
    out.start = offset_;
    begin_ += consumed;
    scan_ = begin_;
    offset_ += static_cast<std::int64_t>(consumed);
    return true;
  }

  base::Result<void> fill() {
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_ && cap_ < maxLineBytes) grow();
    if (end_ == cap_) {
      // The buffer holds one line without its end: fine only if the file ends here.
      char probe;
      long n = ops_.read(fd_, &probe, 1);
      if (n < 0) return base::fail(base::sysError("read", static_cast<int>(-n)));
      if (n > 0) return base::fail(base::format("line longer than %d bytes", maxLineBytes - 1));
      eof_ = true;
      return {};
    }
    long n = ops_.read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0) return base::fail(base::sysError("read", static_cast<int>(-n)));
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return {};
  }

  void grow() {
    std::size_t cap = std::min(2 * cap_, maxLineBytes);
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }

  FileOps& ops_;
  int fd_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: only bytes read are ever looked at
  std::size_t cap_;
  std::size_t begin_ = 0, scan_ = 0, end_ = 0;
  std::int64_t offset_ = 0;
  bool eof_ = false;
};

// UTC as 20260131T100557.123Z: sorts by time and is a valid file name everywhere.
std::string utcStamp(std::int64_t unixNano) {
  using namespace std::chrono;
  const sys_time<milliseconds> t = floor<milliseconds>(sys_time<nanoseconds>(nanoseconds(unixNano)));
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> hms(t - day);
  return base::format("%04d%02d%02dT%02d%02d%02d.%03dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                      hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Flushes the directory that holds path, so a file just created there survives a crash.
std::optional<base::Error> syncDir(FileOps& ops, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ops.open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return base::sysError("open " + dir, -fd);
  int s = ops.sync(fd);
  ops.close(fd);
  if (s < 0) return base::sysError("sync " + dir, -s);
  return std::nullopt;
}

bool textsValid(const Entry& e) {
  if (!base::validUTF8(e.Key) || !base::validUTF8(e.Reason)) return false;
  for (const auto& p : e.Postings) {
    if (!base::validUTF8(p.Account)) return false;
  }
  for (const auto& r : e.Records) {
    if (!base::validUTF8(r.Key) || !base::validUTF8(r.Prev) || !base::validUTF8(r.Value)) return false;
  }
  return true;
}

}  // namespace

File::File(std::string path, FileOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {
  hook_ = [this](const Entry& e) { return writeAhead(e); };
}

File::~File() { (void)Close(); }

base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, FileOptions opts) {
  std::unique_ptr<File> f(new File(path, std::move(opts)));
  FileOps& ops = *f->opts_.ops;
  // Reading comes first, so a journal that exists but cannot be read is never touched.
  int readFd = ops.open(path, O_RDONLY, 0);
  if (readFd < 0 && readFd != -ENOENT) {
    return base::fail(base::wrap("read ledger file", base::sysError("open " + path, -readFd)));
  }
  f->fd_ = ops.open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  auto fail = [&](base::Error err) {
    if (readFd >= 0) ops.close(readFd);
    return base::fail(std::move(err));
  };
  if (f->fd_ < 0) return fail(base::wrap("open ledger file", base::sysError("open " + path, -f->fd_)));
  // Two servers appending to one journal would interleave their lines.
  if (int r = ops.lock(f->fd_); r < 0) {
    base::Error why = r == -EWOULDBLOCK ? base::Error("lock " + path + ": in use by another process")
                                        : base::sysError("lock " + path, -r);
    return fail(base::wrap("open ledger file", why));
  }
  // A journal created since the first look (by a process that has exited) is replayed too.
  if (readFd < 0) readFd = ops.open(path, O_RDONLY, 0);
  if (readFd < 0) return fail(base::wrap("read ledger file", base::sysError("open " + path, -readFd)));
  auto r = f->replay(readFd);
  ops.close(readFd);
  if (!r) return base::fail(r.error());
  return f;
}

base::Result<void> File::replay(int readFd) {
  std::lock_guard lock(mu_);
  FileOps& ops = *opts_.ops;
  LineReader reader(ops, readFd);
  const std::int64_t size = ops.size(readFd);
  bool sized = false;
  LineReader::Line line;
  // Each line is decoded and prepared one line ahead of its apply, so the look-up of its key
  // overlaps the work on the line before. Nearly every line is in the form this file writes:
  // its entry is a view of the line in the reader's buffer (texts with escapes resolved into
  // the slot's arena), and the buffer holds still until the reader reads more, so a held line
  // is applied before that. The few other
  // lines are decoded into an entry, which the view then shows.
  struct decoded {
    EntryView v;
    std::string arena;  // the line's texts with escapes, resolved
    Entry e;
    std::int64_t number = 0;
    bool terminated = true;
    Memory::Hashes h;
  };
  decoded slots[2];
  decoded* held = nullptr;  // decoded, not yet applied
  bool unterminated = false;
  auto where = [&](std::int64_t number) { return base::format("ledger file %s line %d", path_, number); };
  auto applyHeld = [&]() -> base::Result<void> {
    if (!held) return {};
    decoded& d = *std::exchange(held, nullptr);
    if (auto a = apply(d.v, d.h, &d.e, nullptr, nullptr); !a) return base::fail(base::wrap(where(d.number), a.error()));
    unterminated = !d.terminated;
    return {};
  };
  for (std::int64_t number = 1;; ++number) {
    if (!reader.buffered(line)) {
      if (auto a = applyHeld(); !a) return a;
      auto more = reader.next(line);
      if (!more) return base::fail(base::wrap("read ledger file", base::wrap(path_, more.error())));
      if (!*more) break;
      if (!sized && size > 0) {
        // The store sized for as many entries as the lines of the first read suggest, so that
        // a long replay neither grows its tables nor touches memory it never uses.
        sized = true;
        reserve(static_cast<std::size_t>(size) / reader.lineBytes());
      }
    }
    std::string_view text = line.text;
    if (text.ends_with('\r')) text.remove_suffix(1);
    decoded& d = slots[number % 2];
    std::optional<base::Error> bad;
    if (!decodeJournalView(text, d.v, d.arena)) {
      if (decodeJournalLine(text, d.e)) {
        viewOf(d.e, d.v);
      } else if (auto general = DecodeEntry(text)) {
        d.e = std::move(*general);
        viewOf(d.e, d.v);
      } else {
        bad = general.error();
      }
    }
    if (bad && !line.terminated) {
      // A crash mid-append: this entry was never acknowledged to anyone. Its bytes are kept
      // aside for whoever wants to look at them, and only then cut off.
      if (auto a = applyHeld(); !a) return a;
      auto saved = saveTorn(line.text);
      if (!saved) return base::fail(saved.error());
      if (auto c = cutTo(line.start); !c) return base::fail(c.error());
      opts_.log.warn(
          "ledger file torn line moved",
          {{"file", path_}, {"line", number}, {"bytes", static_cast<std::int64_t>(line.text.size())}, {"to", *saved}});
      break;
    }
    if (bad) {
      if (auto a = applyHeld(); !a) return a;
      return base::fail(base::wrap(where(number), *bad));
    }
    if (!line.terminated && line.text.size() >= maxLineBytes) {
      // It reads back now, but not once the line end the next append needs is after it.
      if (auto a = applyHeld(); !a) return a;
      return base::fail(
          base::wrap(where(number), base::Error(base::format("%d bytes without a line end", line.text.size()))));
    }
    d.number = number;
    d.terminated = line.terminated;
    hashNames(d.v, d.h);
    prefetch(d.h);
    if (auto a = applyHeld(); !a) return a;
    held = &d;
  }
  if (auto a = applyHeld(); !a) return a;
  if (unterminated) {
    // The last entry is whole but lacks its line end; the next line must not join it.
    if (auto w = writeAll("\n"); !w) return base::fail(base::wrap("write ledger file", w.error()));
    if (auto f = flush(); !f) return base::fail(f.error());
  }
  end_ = ops.size(fd_);
  if (end_ < 0)
    return base::fail(base::wrap("open ledger file", base::sysError("stat " + path_, static_cast<int>(-end_))));
  return {};
}

base::Result<Balances> File::Apply(const Context&, const Entry& e) {
  std::lock_guard lock(mu_);
  if (broken_) return base::fail(*broken_);
  if (fd_ < 0) return base::fail(base::wrap("write ledger file", base::Error(path_ + ": closed")));
  Balances out;
  if (auto r = apply(e, &hook_, &out); !r) return base::fail(r.error());
  return out;
}

base::Result<void> File::writeAll(std::string_view bytes) {
  FileOps& ops = *opts_.ops;
  while (!bytes.empty()) {
    long n = ops.write(fd_, bytes.data(), bytes.size());
    if (n < 0) return base::fail(base::sysError("write " + path_, static_cast<int>(-n)));
    if (n == 0) return base::fail(base::Error("write " + path_ + ": no progress"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> File::writeAhead(const Entry& e) {
  // The journal is UTF-8; a text that is not would come back changed at the next start.
  if (!textsValid(e)) return base::fail(base::wrap("encode entry", base::Error("text is not valid UTF-8")));
  line_ = EncodeEntry(e);
  if (line_.size() >= maxLineBytes) {
    return base::fail(base::wrap(
        "encode entry", base::Error(base::format("line of %d bytes is too long for the journal", line_.size()))));
  }
  line_.push_back('\n');
  if (auto w = writeAll(line_); !w) {
    base::Error err = base::wrap("write ledger file", w.error());
    rollback(err);
    return base::fail(err);
  }
  if (auto f = flush(); !f) {
    rollback(f.error());
    return base::fail(f.error());
  }
  end_ += static_cast<std::int64_t>(line_.size());
  return {};
}

// Cuts the file back to its last complete line, so that no line of an entry that failed here
// takes effect at the next start.
void File::rollback(const base::Error& cause) {
  auto c = cutTo(end_);
  if (c) return;
  broken_ = cause;
  opts_.log.error("ledger file unusable", {{"file", path_}, {"err", cause}, {"repair", c.error()}});
}

base::Result<void> File::flush() {
  if (int s = opts_.ops->sync(fd_); s < 0)
    return base::fail(base::wrap("sync ledger file", base::sysError("sync " + path_, -s)));
  return {};
}

base::Result<void> File::cutTo(std::int64_t size) {
  if (int t = opts_.ops->truncate(fd_, size); t < 0)
    return base::fail(base::wrap("write ledger file", base::sysError("truncate " + path_, -t)));
  return flush();
}

base::Result<std::string> File::saveTorn(std::string_view bytes) {
  FileOps& ops = *opts_.ops;
  auto fail = [&](const base::Error& why) { return base::fail(base::wrap("save torn ledger line", why)); };
  // Named by the time of the start that found it; a second one in the same millisecond
  // takes the next free number, so no earlier tail is ever overwritten.
  const std::string stem = path_ + ".torn-" + utcStamp(opts_.clock->unixNano());
  std::string side = stem;
  int fd = -1;
  for (int n = 2; (fd = ops.open(side, O_WRONLY | O_CREAT | O_EXCL, 0600)) == -EEXIST; ++n)
    side = stem + "-" + std::to_string(n);
  if (fd < 0) return fail(base::sysError("open " + side, -fd));
  std::optional<base::Error> err;
  for (std::string_view rest = bytes; !rest.empty() && !err;) {
    long n = ops.write(fd, rest.data(), rest.size());
    if (n <= 0)
      err = n < 0 ? base::sysError("write " + side, static_cast<int>(-n))
                  : base::Error("write " + side + ": no progress");
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (int s = err ? 0 : ops.sync(fd); s < 0) err = base::sysError("sync " + side, -s);
  if (int c = ops.close(fd); c < 0 && !err) err = base::sysError("close " + side, -c);
  // The side file's name must be on disk before the journal loses the bytes.
  if (!err) err = syncDir(ops, side);
  if (err) return fail(*err);
  return side;
}
base::Result<void> File::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int r = opts_.ops->close(fd_);
  fd_ = -1;
  if (r < 0) return base::fail(base::wrap("close ledger file", base::sysError("close " + path_, -r)));
  return {};
}

}  // namespace ledger

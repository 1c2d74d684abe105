#include "ledger/file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "ledger/reader.h"

namespace ledger {

namespace {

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

// What a journal of size bytes holds if the rest is like the first batch.
Memory::Expected expected(const JournalReader::Batch& first, std::size_t size) {
  Memory::Expected e;
  for (const JournalReader::Line& l : first) {
    if (l.state != JournalReader::Line::State::ok) continue;
    e.keyBytes += l.key.size();
    e.records += l.records;
    for (const RecordView& r : first.records(l)) {
      e.recordNameBytes += r.Key.size();
      e.valueBytes += r.Value.size();
    }
  }
  const double scale = static_cast<double>(size) / static_cast<double>(std::max<std::size_t>(1, first.bytes()));
  auto scaled = [&](std::size_t n) { return static_cast<std::size_t>(static_cast<double>(n) * scale); };
  e.keys = size / first.lineBytes();
  e.keyBytes = scaled(e.keyBytes);
  e.records = scaled(e.records);
  e.recordNameBytes = scaled(e.recordNameBytes);
  e.valueBytes = scaled(e.valueBytes);
  return e;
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
  const std::int64_t size = ops.size(readFd);
  auto where = [&](std::int64_t number) { return base::format("ledger file %s line %d", path_, number); };
  bool unterminated = false;
  std::int64_t number = 0;
  // The lines come read, decoded and hashed from the reader's thread; this one checks and
  // applies them in order, fetching the places of the names a few lines ahead into the cache.
  constexpr std::size_t ahead = 2;
  JournalReader reader(ops, readFd, size);
  EntryView view;  // the line being applied
  Hashes hashes;
  std::jthread faulting;  // ends before the store whose memory it faults in
  for (bool first = true;; first = false) {
    const JournalReader::Batch& batch = reader.next();
    if (first && size > 0 && batch.size() > 0) {
      // The store sized for as many entries as the lines of the first batch suggest, so that
      // a long replay neither grows its tables nor touches memory it never uses, and that
      // memory faulted in beside the replay rather than by it.
      reserve(expected(batch, static_cast<std::size_t>(size)));
      std::vector<Untouched> fresh;
      untouched(fresh);
      // A small store faults in little, and soon.
      constexpr std::int64_t faultInBytes = 4 << 20;
      try {
        if (size >= faultInBytes)
          faulting = std::jthread([fresh = std::move(fresh)](std::stop_token stop) { faultIn(fresh, stop); });
      } catch (const std::system_error&) {
        // Without the thread the pages fault in as the replay takes them.
      }
    }
    const JournalReader::Line* const end = batch.end();
    for (const JournalReader::Line* line = batch.begin(); line != end; ++line) {
      using State = JournalReader::Line::State;
      ++number;
      if (end - line > static_cast<std::ptrdiff_t>(ahead) && line[ahead].state == State::ok)
        prefetch(line[ahead].keyHash, batch.recordHashes(line[ahead]));
      if (line->state == State::bad && !line->terminated) {
        // A crash mid-append: this entry was never acknowledged to anyone. Its bytes are kept
        // aside for whoever wants to look at them, and only then cut off.
        auto saved = saveTorn(line->text);
        if (!saved) return base::fail(saved.error());
        if (auto c = cutTo(line->start); !c) return base::fail(c.error());
        opts_.log.warn("ledger file torn line moved", {{"file", path_},
                                                       {"line", number},
                                                       {"bytes", static_cast<std::int64_t>(line->text.size())},
                                                       {"to", *saved}});
        break;
      }
      if (line->state == State::bad) return base::fail(base::wrap(where(number), batch.lineError()));
      if (!line->terminated && line->text.size() >= maxLineBytes) {
        // It reads back now, but not once the line end the next append needs is after it.
        return base::fail(
            base::wrap(where(number), base::Error(base::format("%d bytes without a line end", line->text.size()))));
      }
      if (line->state == State::invalid) return base::fail(base::wrap(where(number), batch.lineError()));
      batch.entry(*line, view, hashes);
      if (auto a = applyValid(view, hashes, nullptr, nullptr, nullptr); !a)
        return base::fail(base::wrap(where(number), a.error()));
      unterminated = !line->terminated;
    }
    if (batch.failed()) return base::fail(base::wrap("read ledger file", base::wrap(path_, *batch.failed())));
    if (batch.last()) break;
  }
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

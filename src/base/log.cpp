#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace base {
namespace {

class FdSink : public LogSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  void write(std::string_view line) override {
    if (fd_ < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  bool owned_;
};

bool needsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  return !validUTF8(s);
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

LogValue::LogValue(double d) : text_(formatFloat(d)) {}
LogValue::LogValue(Duration d) : text_(formatDuration(d.ns)) {}

void appendLogValue(std::string& out, std::string_view s) {
  if (needsQuote(s))
    out += quote(s);
  else
    out += s;
}

std::string formatDuration(std::int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out = neg ? "-" : "";
  auto frac = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest != 0) {
      std::string digits = std::to_string(unit + rest).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + frac(u, 1000) + "µs";
  if (u < 1000000000) return out + frac(u, 1000000) + "ms";
  std::uint64_t secs = u / 1000000000;
  std::uint64_t h = secs / 3600, m = (secs / 60) % 60;
  std::string s = frac(u % 60000000000ULL, 1000000000) + "s";
  if (h > 0) return out + std::to_string(h) + "h" + std::to_string(m) + "m" + s;
  if (m > 0) return out + std::to_string(m) + "m" + s;
  return out + s;
}

std::string formatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::span<const LogPair> kv) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long milli = static_cast<long>(ms % 1000);
  if (milli < 0) milli += 1000, secs -= 1;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  std::string line = "time=";
  line += stamp;
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendLogValue(line, msg);
  for (const auto& p : kv) {
    line += ' ';
    appendLogValue(line, p.key);
    line += '=';
    appendLogValue(line, p.value.text());
  }
  return line;
}

Logger::Logger() : Logger(std::make_shared<FdSink>(STDERR_FILENO, false)) {}

Logger::Logger(std::shared_ptr<LogSink> sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

Result<Logger> Logger::toFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
  if (fd < 0) return fail(sysError("open " + path, errno));
  return Logger(std::make_shared<FdSink>(fd, true));
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<LogPair> kv) const {
  log(level, msg, std::span<const LogPair>(kv.begin(), kv.size()));
}

void Logger::log(Level level, std::string_view msg, std::span<const LogPair> kv) const {
  std::string line = formatLine(std::chrono::system_clock::now(), level, msg, kv);
  line += '\n';
  std::lock_guard lock(shared_->mu);
  if (shared_->sink) shared_->sink->write(line);
}

void Logger::close() const {
  std::lock_guard lock(shared_->mu);
  shared_->sink.reset();
}

void MemorySink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string MemorySink::text() const {
  std::lock_guard lock(mu_);
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

}  // namespace base

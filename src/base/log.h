// The structured log.
//
// One line per record:
//   time=2026-12-31T10:05:57.123Z level=INFO msg="city server started" map=kiv size=64x64
// then the key=value pairs in the order the call gives them. A value is written bare unless it
// is empty or holds a space, '=', '"', a control character or invalid UTF-8; then it is quoted
// with backslash escapes, so no value (client text included) can break or forge a line.
// Levels INFO, WARN and ERROR are all written. Writes from every thread are serialised and
// each line is flushed as it is written. A Logger is a cheap handle; copies share the sink.
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace base {

enum class Level { Info, Warn, Error };

// One value of a log pair, turned into its text at the call.
class LogValue {
 public:
  LogValue(std::string_view s) : text_(s) {}
  LogValue(const std::string& s) : text_(s) {}
  LogValue(const char* s) : text_(s) {}
  LogValue(const Error& e) : text_(e.text()) {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  LogValue(double d);
  LogValue(float d) : LogValue(static_cast<double>(d)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) LogValue(T v) : text_(std::to_string(v)) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : LogValue(Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}) {}

  const std::string& text() const { return text_; }

 private:
  struct Duration {
    std::int64_t ns;
  };
  explicit LogValue(Duration d);
  std::string text_;
};

struct LogPair {
  std::string_view key;
  LogValue value;
};

// Where lines go. Implementations need not lock: the Logger serialises calls.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

class Logger {
 public:
  // Standard error.
  Logger();
  explicit Logger(std::shared_ptr<LogSink> sink);

  // A file created with mode 0644 and emptied if it exists.
  static Result<Logger> toFile(const std::string& path);

  void info(std::string_view msg, std::initializer_list<LogPair> kv = {}) const { log(Level::Info, msg, kv); }
  void warn(std::string_view msg, std::initializer_list<LogPair> kv = {}) const { log(Level::Warn, msg, kv); }
  void error(std::string_view msg, std::initializer_list<LogPair> kv = {}) const { log(Level::Error, msg, kv); }
  void log(Level level, std::string_view msg, std::initializer_list<LogPair> kv) const;
  // For lines whose attributes are known only at run time.
  void log(Level level, std::string_view msg, std::span<const LogPair> kv) const;

  // Flushes and closes a file sink; later lines are dropped.
  void close() const;

 private:
  struct Shared {
    std::mutex mu;
    std::shared_ptr<LogSink> sink;
  };
  std::shared_ptr<Shared> shared_;
};

// A sink that keeps the lines in memory, for tests.
class MemorySink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The text of a log line (without the trailing newline), exposed for tests.
std::string formatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::span<const LogPair> kv);
inline std::string formatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                              std::initializer_list<LogPair> kv) {
  return formatLine(t, level, msg, std::span<const LogPair>(kv.begin(), kv.size()));
}

// Appends s to out bare or quoted, by the rule above.
void appendLogValue(std::string& out, std::string_view s);

// A duration as "1.5s", "250ms", "2m30s", "0s".
std::string formatDuration(std::int64_t ns);

}  // namespace base

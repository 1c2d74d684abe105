// HTTP POST over libcurl: the program's one HTTP client.
//
// What a request may rely on:
// - Each calling thread keeps one libcurl handle of its own for as long as the thread lives,
//   so its requests reuse one connection and no handle is ever shared between threads.
// - A request is bounded by the smaller of the client's timeout and the caller's deadline,
//   and ends at once when the caller's stop token is requested.
// - Peer and host certificates are verified; redirects are not followed (a 3xx is returned
//   as its status); only http and https are spoken; no signal handler is installed.
// - A request is sent at most once: libcurl's own resend on a reused connection that closed
//   without an answer is refused, because the peer may have acted on the first one.
// - A wanted 200 body longer than the client's limit is not read to its end.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// libcurl's global set-up. main calls it before any thread starts; clients call it too, so
// tests need not (libcurl's set-up is itself thread-safe in the version this builds with).
void httpInit();

struct HttpPost {
  std::string_view url;
  std::string_view body;
  std::span<const std::string> headers;  // whole "Name: value" lines
  std::optional<TimePoint> deadline;
  std::stop_token stop;
  bool wantBody = true;  // false: a 200's body is not read
  bool direct = false;   // no proxy, whatever the environment names
};

struct HttpAnswer {
  int status = 0;
  std::string body;  // a 200's body, when wanted
  // The status arrived but the wanted 200 body could not be read whole: cut off, too long,
  // timed out or cancelled. Any other body is not read, so its failures do not count.
  std::optional<Error> bodyError;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The answer once a status line arrived; an error when none did (no connection, timeout,
  // cancellation, TLS failure), with libcurl's text for the cause.
  virtual Result<HttpAnswer> post(const HttpPost& req) = 0;
};

inline constexpr std::size_t httpMaxBodyBytes = 8 << 20;

std::shared_ptr<HttpClient> newHttpClient(Duration timeout, std::size_t maxBodyBytes = httpMaxBodyBytes);

// The scheme (lower case) and host of an absolute URL as libcurl reads it, the host without
// the brackets of an IPv6 address; empty when libcurl cannot read the URL.
struct URLParts {
  std::string scheme, host;
};
std::optional<URLParts> splitURL(std::string_view url);

// localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace base

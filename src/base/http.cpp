#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace base {

namespace {

// An unwanted answer body up to this size is read and dropped, which keeps the connection
// for the next request; a longer one is cut off, and the connection goes with it.
constexpr std::size_t drainLimitBytes = 64 << 10;
// Longest wait for the network before the stop token is looked at again; a stop wakes the
// wait at once, so this only bounds a missed wake-up.
constexpr int pollMs = 1000;

// One thread's libcurl state: the easy handle carries the request, the multi handle the
// connections kept between requests and the wake-up a stop uses.
struct handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  handles() = default;
  handles(const handles&) = delete;
  handles& operator=(const handles&) = delete;
  ~handles() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

handles& threadHandles() {
  thread_local handles h;
  return h;
}

struct transfer {
  CURL* easy = nullptr;
  std::string_view body;
  std::size_t sent = 0;
  bool wantBody = true;
  std::size_t maxBody = 0;
  std::optional<bool> keep;  // whether the answer body is read, known at its first byte
  std::string got;
  std::size_t drained = 0;
  bool tooLong = false;
  bool resendRefused = false;
};

std::size_t readBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t len = std::min(size * n, t.body.size() - t.sent);
  std::memcpy(buf, t.body.data() + t.sent, len);
  t.sent += len;
  return len;
}

// libcurl rewinds the body to send the request again; once any of it went out, that would
// be a second request the peer may act on, so only a rewind before the first byte is allowed.
int rewindBody(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<transfer*>(user);
  if (offset == 0 && origin == SEEK_SET && t.sent == 0) return CURL_SEEKFUNC_OK;
  t.resendRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

std::size_t writeBody(char* p, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t len = size * n;
  if (!t.keep) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.keep = t.wantBody && status == 200;
  }
  if (*t.keep) {
    if (t.got.size() + len > t.maxBody) {
      t.tooLong = true;
      return 0;
    }
    t.got.append(p, len);
    return len;
  }
  t.drained += len;
  return t.drained > drainLimitBytes ? 0 : len;
}

class curlClient final : public HttpClient {
 public:
  curlClient(Duration timeout, std::size_t maxBody) : timeout_(timeout), maxBody_(maxBody) { httpInit(); }
  Result<HttpAnswer> post(const HttpPost& req) override;

 private:
  // Runs the transfer already added to multi to its end or to the stop; nothing on success.
  std::optional<Error> run(CURLM* multi, const std::stop_token& stop);

  Duration timeout_;
  std::size_t maxBody_;
};

std::optional<Error> curlClient::run(CURLM* multi, const std::stop_token& stop) {
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (CURLMcode m = curl_multi_perform(multi, &running); m != CURLM_OK) return Error(curl_multi_strerror(m));
    if (running == 0) break;
    if (stop.stop_requested()) return Error("canceled");
    if (CURLMcode m = curl_multi_poll(multi, nullptr, 0, pollMs, nullptr); m != CURLM_OK)
      return Error(curl_multi_strerror(m));
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) return Error(curl_easy_strerror(msg->data.result));
  }
  return std::nullopt;
}

Result<HttpAnswer> curlClient::post(const HttpPost& req) {
  Duration limit = timeout_;
  if (req.deadline) limit = std::min(limit, *req.deadline - Steady::now());
  if (req.stop.stop_requested()) return fail("canceled");
  if (limit <= Duration::zero()) return fail("deadline passed before sending");
  handles& h = threadHandles();
  if (!h.easy || !h.multi) return fail("cannot make an HTTP handle");
  CURL* c = h.easy;
  curl_easy_reset(c);

  transfer t;
  t.easy = c;
  t.body = req.body;
  t.wantBody = req.wantBody;
  t.maxBody = maxBody_;
  const std::string url(req.url);
  curl_slist* list = nullptr;
  for (const auto& line : req.headers) list = curl_slist_append(list, line.c_str());
  // The body goes with the headers, without waiting for a "100 Continue" first.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  if (!list) return fail("cannot make an HTTP request");
  // Rounded up, so that a timeout set by the caller's deadline fires only once it has passed.
  const long timeoutMs =
      static_cast<long>((limit + std::chrono::milliseconds(1) - Duration(1)) / std::chrono::milliseconds(1));

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.direct) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, rewindBody);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  if (CURLMcode m = curl_multi_add_handle(h.multi, c); m != CURLM_OK) return fail(curl_multi_strerror(m));
  std::optional<Error> failure = run(h.multi, req.stop);
  curl_multi_remove_handle(h.multi, c);
  if (t.tooLong) failure = Error(format("answer body over %d bytes", maxBody_));
  // What made libcurl want to resend: the connection closed before any answer.
  if (t.resendRefused) failure = Error(curl_easy_strerror(CURLE_GOT_NOTHING));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 100 || status > 999) {
    if (failure) return fail(*failure);
    return fail("no answer");
  }
  HttpAnswer a;
  a.status = static_cast<int>(status);
  if (a.status == 200 && req.wantBody) {
    a.body = std::move(t.got);
    a.bodyError = std::move(failure);
  }
  return a;
}

}  // namespace

void httpInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<HttpClient> newHttpClient(Duration timeout, std::size_t maxBodyBytes) {
  return std::make_shared<curlClient>(timeout, maxBodyBytes);
}

std::optional<URLParts> splitURL(std::string_view url) {
  httpInit();
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  URLParts p{std::move(*scheme), std::move(*host)};
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace base

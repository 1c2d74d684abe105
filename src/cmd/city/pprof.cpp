/*
 * Serves CPU profiles of the running process over HTTP. startProfiling checks the address and
 * leaves a detached thread listening; a profile request then records for the asked number of
 * seconds into a temporary file, which is read back, deleted and sent. One mutex shared by the
 * requests lets a single recording run at a time.
 */
#include "pprof.h"

#include <gperftools/profiler.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/file.h"

namespace cmd {
namespace {

constexpr int defaultSeconds = 30;
constexpr int mostSeconds = 120;  // a profile longer than this is more likely a mistake

// The whole value must be a number that fits an int, or the default stands; the result is then
// clamped. So "45" gives 45, "45s" gives 30, "0" gives 1 and "500" gives 120.
int secondsOf(const httplib::Request& req) {
  int s = defaultSeconds;
  if (req.has_param("seconds")) {
    const std::string v = req.get_param_value("seconds");
    int parsed = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    if (ec == std::errc() && p == v.data() + v.size()) s = parsed;
  }
  return std::clamp(s, 1, mostSeconds);
}

void cpuProfile(std::mutex& busy, const httplib::Request& req, httplib::Response& res) {
  // The profiler is one per process, so a second request is refused rather than queued. The lock
  // is held until return, which also protects the shared file name below.
  std::unique_lock lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 409;
    res.set_content("a profile is already being taken\n", "text/plain");
    return;
  }
  const std::string path = base::joinPath(P_tmpdir, "city-cpu-" + std::to_string(::getpid()) + ".prof");
  if (ProfilerStart(path.c_str()) == 0) {
    res.status = 500;
    res.set_content("could not start the CPU profiler\n", "text/plain");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(secondsOf(req)));
  // Stopping writes out the remaining samples, so it has to come before the file is read.
  ProfilerStop();
  auto data = base::readFile(path);
  // Removed before the result is checked, so a failed read leaves no file behind either.
  std::remove(path.c_str());
  if (!data) {
    res.status = 500;
    res.set_content(data.error().text() + "\n", "text/plain");
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(*data), "application/octet-stream");
}

}  // namespace

void startProfiling(const std::string& addr) {
  // The last colon splits host from port, so "[::1]:6060" gives "[::1]" and 6060; the brackets
  // come off below.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return;
  std::string host = addr.substr(0, colon);
  int port = 0;
  auto [p, ec] = std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  if (ec != std::errc() || p != addr.data() + addr.size() || port < 0 || port > 65535) return;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";  // ":6060" means every interface, as the operator wrote it
  std::thread([host, port] {
    // Lives until the process ends, like every other background task of the server.
    static httplib::Server server;
    static std::mutex busy;
    server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("profile: CPU profile (pprof format), ?seconds=N\n", "text/plain");
    });
    server.Get("/debug/pprof/profile",
               [](const httplib::Request& req, httplib::Response& res) { cpuProfile(busy, req, res); });
    server.listen(host, port);
  }).detach();
}

}  // namespace cmd

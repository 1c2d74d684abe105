// build/bench/load_bench: the load harness. It runs the real server binary, plays N test clients
// against it over real DTLS from this one process, and reports what the server spent.
//
// One run, in order:
//   start   the server on a copy of its settings (stats_every, and zones_x when asked) with
//           -max-players, on the bundled city or -map DIR;
//   idle    two seconds of the server alone: its CPU and resident memory with nobody on;
//   join    N clients dial spread evenly over -join seconds; the run waits for every welcome;
//   steady  after -settle seconds, -steady seconds of N clients driving;
//   leave   the clients close, spread over -leave seconds; memory once the server saw them go;
//   hands   one client's full DTLS handshakes, one after another, for -handshakes seconds
//           against each of the city server and `openssl s_server -dtls1_2` on this
//           machine, in alternating turns.
//
// Tick times and traffic come from the server's "stats" lines, CPU and memory from /proc:
// the harness relies on the server's command line, its log and the client protocol only.
// Exit status: 0 when every client was welcomed and every phase measured, 1 otherwise, 2
// for a bad command line.
#include <fmt/format.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "bot/bot.h"
#include "load/crowd.h"
#include "load/handshakes.h"
#include "load/process.h"
#include "load/serverlog.h"

namespace load {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Long enough for the large generated city to load.
constexpr auto kServerStartWithin = std::chrono::seconds(120);
// Joins still outstanding this long after the join window are reported as not welcomed.
constexpr auto kWelcomeGrace = std::chrono::seconds(20);
// After the clients leave: the server's session timeout (10 s) and a stats window more.
constexpr auto kLeaveSeenWithin = std::chrono::seconds(15);
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(50);
// One turn of handshakes against one server: short enough that both servers see the same
// machine, long enough for the CPU clock's 10 ms ticks.
constexpr std::chrono::duration<double> kHandshakeTurn{0.5};
// The server alone, settling after its start and then measured for its idle CPU.
constexpr auto kIdle = std::chrono::seconds(1);
// Each client plays until the harness tells it to leave.
constexpr double kPlayForever = 1e6;

struct Settings {
  std::string city, config, map, drive = "random", openssl = "openssl";
  std::int64_t clients = 400, maxPlayers = 0, zones = 0;
  double join = 1, settle = 2, steady = 10, leave = 1, statsEvery = 1, handshakes = 3;
  bool json = false, keep = false, spread = false;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Tick times of some stats windows as shares of the tick budget. A short window's p95 is one
// of its few worst ticks (the second-worst of 30 in one second at 30 ticks a second); the
// median of many such windows is close to the p95 over all their ticks.
struct TickShares {
  std::size_t windows = 0;
  double p50 = 0, p95 = 0, p95Worst = 0, max = 0;
  double zonesP95 = 0, snapshotsP95 = 0;    // medians, shares of the budget as well
  double inKbps = 0, outKbpsPerPlayer = 0;  // medians
  double npcCars = 0, people = 0;           // medians
};

TickShares sharesOf(const std::vector<StatsWindow>& ws, double budgetMs) {
  std::vector<double> p50, p95, mx, zones, snaps, in, out, cars, people;
  for (const auto& w : ws) {
    p50.push_back(w.tickP50Ms / budgetMs);
    p95.push_back(w.tickP95Ms / budgetMs);
    mx.push_back(w.tickMaxMs / budgetMs);
    zones.push_back(w.zonesP95Ms / budgetMs);
    snaps.push_back(w.snapshotsP95Ms / budgetMs);
    in.push_back(w.players > 0 ? w.inKbps / static_cast<double>(w.players) : 0);
    out.push_back(w.outKbpsPerPlayer);
    cars.push_back(static_cast<double>(w.npcCars));
    people.push_back(static_cast<double>(w.people));
  }
  return {.windows = ws.size(),
          .p50 = median(p50),
          .p95 = median(p95),
          .p95Worst = largest(p95),
          .max = largest(mx),
          .zonesP95 = median(zones),
          .snapshotsP95 = median(snaps),
          .inKbps = median(in),
          .outKbpsPerPlayer = median(out),
          .npcCars = median(cars),
          .people = median(people)};
}

// What one run measured; zero where a phase did not run.
struct Figures {
  std::string mapId;
  std::int64_t tickRate = 0, zones = 0, clients = 0, welcomed = 0;
  double joinSeconds = 0, joinP50 = 0, joinMax = 0;
  TickShares joinTicks, steadyTicks;
  double idleCores = 0, steadyCores = 0, clientCores = 0;
  double idleRss = 0, steadyRss = 0, afterRss = 0;  // bytes
  std::optional<HandshakeRun> city, openssl;
  std::vector<std::string> problems;

  double joinsPerSecond() const { return joinSeconds > 0 ? static_cast<double>(welcomed) / joinSeconds : 0; }
  double millicoresPerPlayer() const { return welcomed > 0 ? steadyCores * 1000 / static_cast<double>(welcomed) : 0; }
  double kibPerPlayer() const {
    return welcomed > 0 ? (steadyRss - idleRss) / 1024 / static_cast<double>(welcomed) : 0;
  }
};

// A wall-clock time for a steady-clock one, to compare with the log's stamps.
struct Clocks {
  Clock::time_point steady = Clock::now();
  WallTime wall = std::chrono::system_clock::now();
  WallTime of(Clock::time_point t) const {
    return wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steady);
  }
};

// Windows whose span [previous end, end] lies within [from, to] (whole) or meets it (touch).
std::vector<StatsWindow> windowsIn(const std::vector<StatsWindow>& all, WallTime from, WallTime to, bool whole,
                                   double statsEvery, std::int64_t players = -1) {
  std::vector<StatsWindow> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const WallTime start =
        i > 0 ? all[i - 1].end
              : all[i].end - std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(statsEvery));
    const bool in = whole ? start >= from && all[i].end <= to : start <= to && all[i].end >= from;
    if (in && (players < 0 || all[i].players == players)) out.push_back(all[i]);
  }
  return out;
}

double cpuOf(pid_t pid) { return cpuSeconds(pid).value_or(0); }
double rssOf(pid_t pid) { return static_cast<double>(rssBytes(pid).value_or(0)); }
double ownCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string randomToken() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The server under test, on a free loopback port, logging to the run's directory.
class CityServer {
 public:
  ~CityServer() { stop(); }

  base::Result<void> start(const Settings& s, const std::string& dir) {
    auto cfgText = base::readFile(s.config);
    if (!cfgText) return base::fail(base::wrap("read settings", cfgText.error()));
    auto cfg = base::json::parse(*cfgText);
    if (!cfg || !cfg->is_object()) return base::fail("settings " + s.config + ": not a JSON object");
    (*cfg)["stats_every"] = s.statsEvery;
    if (s.zones > 0) (*cfg)["zones_x"] = s.zones;
    if (cfg->contains("protocol") && (*cfg)["protocol"].is_number_integer()) protocol = (*cfg)["protocol"];
    const std::string cfgPath = dir + "/city.json";
    if (auto w = base::writeFile(cfgPath, cfg->dump(2)); !w) return base::fail(w.error());

    auto p = freeUdpPort();
    if (!p) return base::fail(p.error());
    port = *p;
    log_ = dir + "/city.log";
    cert = dir + "/cert.pem";
    std::vector<std::string> argv = {s.city,
                                     "-addr",
                                     fmt::format("127.0.0.1:{}", port),
                                     "-cert-out",
                                     cert,
                                     "-config",
                                     cfgPath,
                                     "-log-file",
                                     log_,
                                     "-max-players",
                                     std::to_string(s.maxPlayers > 0 ? s.maxPlayers : s.clients)};
    if (!s.map.empty()) {
      argv.push_back("-map");
      argv.push_back(std::filesystem::absolute(s.map).string());
    }
    // The server finds its data files from its own directory, as from build/.
    auto c = spawn(argv, base::dirName(s.city), {{"KIV_DEV_TOKEN", token}}, dir + "/city.out");
    if (!c) return base::fail(c.error());
    proc_ = *c;
    for (const auto until = Clock::now() + kServerStartWithin; Clock::now() < until;) {
      if (auto line = firstLine(log(), "city server started")) {
        mapId = logValue(*line, "map").value_or("");
        tickRate = static_cast<std::int64_t>(logNumber(*line, "tick_rate"));
        zones = static_cast<std::int64_t>(logNumber(*line, "zones"));
        if (tickRate <= 0) return base::fail("no tick_rate in the start line: " + *line);
        return {};
      }
      if (ended(proc_))
        return base::fail("the server ended at start:\n" + log() + base::readFile(dir + "/city.out").value_or(""));
      std::this_thread::sleep_for(kPoll);
    }
    return base::fail("the server did not start within two minutes");
  }

  // Waits for a stats window ending after t with the given player count.
  bool awaitPlayers(std::int64_t players, WallTime after, Clock::duration within) const {
    for (const auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(kPoll))
      for (const auto& w : statsWindows(log()))
        if (w.end > after && w.players == players) return true;
    return false;
  }

  int stop() { return load::stop(proc_, SIGTERM, kStopGrace); }
  pid_t pid() const { return proc_.pid; }
  std::string log() const { return base::readFile(log_).value_or(""); }

  int port = 0;
  std::int64_t protocol = 1, tickRate = 0, zones = 0;
  std::string cert, mapId, token = randomToken();

 private:
  std::string log_;
  Child proc_;
};

// Runs a short command to its end (what it should have written tells whether it worked).
void runToEnd(const std::vector<std::string>& argv, const std::string& dir, const std::string& out) {
  auto c = spawn(argv, dir, {}, out);
  if (!c) return;
  for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;
       std::this_thread::sleep_for(kPoll))
    if (ended(*c)) return;
  stop(*c, SIGKILL, std::chrono::seconds(1));
}

// openssl s_server -dtls1_2 with a P-256 certificate of its own, as the city server has.
struct OpensslServer {
  Child proc;
  int port = 0;
  std::string pem;
  ~OpensslServer() { stop(proc, SIGTERM, kStopGrace); }
};

base::Result<void> startOpenssl(const Settings& s, const std::string& dir, OpensslServer& out) {
  const std::string key = dir + "/openssl-key.pem", cert = dir + "/openssl-cert.pem";
  runToEnd({s.openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
           dir, dir + "/openssl-req.out");
  auto pem = base::readFile(cert);
  if (!pem) return base::fail(base::wrap("openssl req", pem.error()));
  auto port = freeUdpPort();
  if (!port) return base::fail(port.error());
  auto c = spawn({s.openssl, "s_server", "-dtls1_2", "-accept", fmt::format("127.0.0.1:{}", *port), "-cert", cert,
                  "-key", key, "-quiet"},
                 dir, {}, dir + "/openssl-server.out");
  if (!c) return base::fail(c.error());
  out.proc = *c;
  out.port = *port;
  out.pem = *pem;
  return {};
}

// Handshakes against the city server and openssl s_server in turns of a fraction of a second
// each, so that both see the same machine while others' builds come and go on it.
void compareHandshakes(const Settings& s, const std::string& dir, const CityServer& srv, const std::string& pem,
                       Figures& f) {
  OpensslServer ossl;
  if (!s.openssl.empty()) {
    if (auto r = startOpenssl(s, dir, ossl); !r) f.problems.push_back("openssl s_server: " + r.error().text());
  }
  const int turns = std::max(1, static_cast<int>(std::lround(s.handshakes / kHandshakeTurn.count())));
  const double each = s.handshakes / turns;
  f.city = HandshakeRun{};
  if (ossl.proc.pid > 0) f.openssl = HandshakeRun{};
  for (int i = 0; i < turns && f.city; ++i) {
    if (auto r = measureHandshakes(srv.port, pem, srv.pid(), each)) {
      *f.city += *r;
    } else {
      f.problems.push_back("city handshakes: " + r.error().text());
      f.city.reset();
    }
    if (!f.openssl) continue;
    if (auto r = measureHandshakes(ossl.port, ossl.pem, ossl.proc.pid, each)) {
      *f.openssl += *r;
    } else {
      f.problems.push_back("openssl s_server handshakes: " + r.error().text());
      f.openssl.reset();
    }
  }
}

// join, steady and leave, into f.
void play(const Settings& s, const std::string& dir, const CityServer& srv, const net::Context& ctx, Figures& f) {
  const Clocks clocks;
  const double budgetMs = 1000.0 / static_cast<double>(srv.tickRate);
  bot::Options o;
  o.addr = fmt::format("127.0.0.1:{}", srv.port);
  o.cert = srv.cert;
  o.token = srv.token;
  o.name = "load";
  o.mapId = srv.mapId;
  o.protocol = srv.protocol;
  o.duration = kPlayForever;
  o.drive = s.drive;
  o.spread = s.spread;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> events(std::fopen((dir + "/clients.log").c_str(), "w"),
                                                            std::fclose);
  if (!events) {
    f.problems.push_back("open clients.log");
    return;
  }
  Crowd crowd(o, ctx, static_cast<std::size_t>(s.clients), events.get());

  crowd.join(Seconds(s.join));
  f.welcomed = static_cast<std::int64_t>(
      crowd.awaitWelcomes(Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(s.join)) + kWelcomeGrace));
  const auto joined = f.welcomed > 0 ? crowd.lastWelcome() : Clock::now();
  f.joinSeconds = Seconds(joined - crowd.joinStart()).count();
  const auto latency = crowd.joinSeconds();
  f.joinP50 = median(latency);
  f.joinMax = largest(latency);

  std::this_thread::sleep_for(Seconds(s.settle));
  const auto steady0 = Clock::now();
  const double cpu0 = cpuOf(srv.pid()), own0 = ownCpu();
  std::this_thread::sleep_for(Seconds(s.steady));
  const auto steady1 = Clock::now();
  if (const double wall = Seconds(steady1 - steady0).count(); wall > 0) {
    f.steadyCores = (cpuOf(srv.pid()) - cpu0) / wall;
    f.clientCores = (ownCpu() - own0) / wall;
  }
  f.steadyRss = rssOf(srv.pid());

  if (auto dropped = crowd.dropped(); dropped > 0)
    f.problems.push_back(fmt::format("{} welcomed clients stopped playing before they were told to leave", dropped));
  crowd.leave(Seconds(s.leave));
  if (!srv.awaitPlayers(0, clocks.of(Clock::now()), kLeaveSeenWithin))
    f.problems.push_back("the server never reported 0 players after the clients left");
  f.afterRss = rssOf(srv.pid());

  const auto all = statsWindows(srv.log());
  f.joinTicks =
      sharesOf(windowsIn(all, clocks.of(crowd.joinStart()), clocks.of(joined), false, s.statsEvery), budgetMs);
  if (s.steady > 0) {
    f.steadyTicks =
        sharesOf(windowsIn(all, clocks.of(steady0), clocks.of(steady1), true, s.statsEvery, f.welcomed), budgetMs);
    if (f.steadyTicks.windows == 0) f.problems.push_back("no stats window inside the steady time");
  }
  if (f.welcomed < f.clients) {
    std::string why = "no welcome in time";
    for (const auto& sum : crowd.summaries())
      if (!sum.welcomed && !sum.reason.empty()) {
        why = sum.reason;
        break;
      }
    f.problems.push_back(fmt::format("{} of {} clients were not welcomed, the first because: {}",
                                     f.clients - f.welcomed, f.clients, why));
  }
}

Figures measure(const Settings& s, const std::string& dir) {
  Figures f;
  f.clients = s.clients;
  CityServer srv;
  if (auto r = srv.start(s, dir); !r) {
    f.problems.push_back("start: " + r.error().text());
    return f;
  }
  f.mapId = srv.mapId;
  f.tickRate = srv.tickRate;
  f.zones = srv.zones;
  auto pem = base::readFile(srv.cert);
  auto ctx = pem ? net::Context::client(*pem, "localhost") : base::Result<net::Context>(base::fail(pem.error()));
  if (!ctx) {
    f.problems.push_back("certificate: " + ctx.error().text());
    return f;
  }

  std::this_thread::sleep_for(kIdle);
  f.idleRss = rssOf(srv.pid());
  const double cpu0 = cpuOf(srv.pid());
  std::this_thread::sleep_for(kIdle);
  f.idleCores = (cpuOf(srv.pid()) - cpu0) / Seconds(kIdle).count();

  play(s, dir, srv, *ctx, f);

  if (s.handshakes > 0) compareHandshakes(s, dir, srv, *pem, f);
  return f;
}

std::string loadAverage() {
  auto text = base::readFile("/proc/loadavg");
  return text ? text->substr(0, text->find(' ')) : "?";
}

base::json::Value handshakeJson(const HandshakeRun& h) {
  return {{"per_core", h.perCore()},
          {"per_second", h.perSecond()},
          {"server_cores", h.seconds > 0 ? h.serverCpu / h.seconds : 0},
          {"done", h.done},
          {"failed", h.failed},
          {"cookies", h.cookies}};
}

base::json::Value toJson(const Figures& f) {
  auto ticks = [](const TickShares& t) {
    return base::json::Value{{"windows", t.windows},
                             {"p50", t.p50},
                             {"p95", t.p95},
                             {"p95_worst", t.p95Worst},
                             {"max", t.max},
                             {"zones_p95", t.zonesP95},
                             {"snapshots_p95", t.snapshotsP95},
                             {"npc_cars", t.npcCars},
                             {"people", t.people}};
  };
  base::json::Value v{{"map", f.mapId},
                      {"tick_rate", f.tickRate},
                      {"zones", f.zones},
                      {"clients", f.clients},
                      {"welcomed", f.welcomed},
                      {"join_seconds", f.joinSeconds},
                      {"joins_per_second", f.joinsPerSecond()},
                      {"join_latency_p50", f.joinP50},
                      {"join_latency_max", f.joinMax},
                      {"join_ticks", ticks(f.joinTicks)},
                      {"steady_ticks", ticks(f.steadyTicks)},
                      {"server_cores_idle", f.idleCores},
                      {"server_cores_steady", f.steadyCores},
                      {"millicores_per_player", f.millicoresPerPlayer()},
                      {"client_cores_steady", f.clientCores},
                      {"rss_idle_bytes", f.idleRss},
                      {"rss_steady_bytes", f.steadyRss},
                      {"rss_after_bytes", f.afterRss},
                      {"rss_per_player_kib", f.kibPerPlayer()},
                      {"down_bytes_per_client_s", f.steadyTicks.outKbpsPerPlayer * 125},
                      {"up_bytes_per_client_s", f.steadyTicks.inKbps * 125},
                      {"load_average", loadAverage()},
                      {"problems", f.problems}};
  if (f.city) v["handshakes_city"] = handshakeJson(*f.city);
  if (f.openssl) v["handshakes_openssl"] = handshakeJson(*f.openssl);
  if (f.city && f.openssl && f.openssl->perCore() > 0) v["handshake_ratio"] = f.city->perCore() / f.openssl->perCore();
  return v;
}

void printHandshakes(std::string_view who, const HandshakeRun& h) {
  fmt::print("           {:<17} {:7.0f}/s per core ({:.0f}/s on {:.2f} cores; {} done, {} failed, {} with a cookie)\n",
             who, h.perCore(), h.perSecond(), h.seconds > 0 ? h.serverCpu / h.seconds : 0, h.done, h.failed, h.cookies);
}

void print(const Figures& f, const Settings& s) {
  const double mib = 1024.0 * 1024.0;
  fmt::print(
      "load: {} clients on {}, tick {}/s, zones {}, max players {}; {} cores, load average {} (shared machine)\n",
      f.clients, f.mapId, f.tickRate, f.zones, s.maxPlayers > 0 ? s.maxPlayers : s.clients,
      std::thread::hardware_concurrency(), loadAverage());
  fmt::print("join       {}/{} welcomed in {:.2f} s: {:.0f} joins/s; dial to welcome p50 {:.3f} s, max {:.3f} s\n",
             f.welcomed, f.clients, f.joinSeconds, f.joinsPerSecond(), f.joinP50, f.joinMax);
  fmt::print("           tick in {} windows: p95 up to {:.3f}, max {:.3f} of the budget\n", f.joinTicks.windows,
             f.joinTicks.p95Worst, f.joinTicks.max);
  fmt::print(
      "steady     tick in {} windows of {} players: p50 {:.3f}, p95 {:.3f} (worst window {:.3f}), max {:.3f} of "
      "the budget\n",
      f.steadyTicks.windows, f.welcomed, f.steadyTicks.p50, f.steadyTicks.p95, f.steadyTicks.p95Worst,
      f.steadyTicks.max);
  fmt::print("           zones p95 {:.3f}, snapshots p95 {:.3f} of the budget; {:.0f} NPC cars, {:.0f} pedestrians\n",
             f.steadyTicks.zonesP95, f.steadyTicks.snapshotsP95, f.steadyTicks.npcCars, f.steadyTicks.people);
  fmt::print("cpu        server {:.3f} cores steady, {:.3f} idle: {:.2f} millicores per player; clients {:.2f} cores\n",
             f.steadyCores, f.idleCores, f.millicoresPerPlayer(), f.clientCores);
  fmt::print(
      "memory     server {:.1f} MiB idle, {:.1f} MiB steady: {:.1f} KiB per player; {:.1f} MiB after they left\n",
      f.idleRss / mib, f.steadyRss / mib, f.kibPerPlayer(), f.afterRss / mib);
  fmt::print("traffic    per client {:.0f} B/s down, {:.0f} B/s up\n", f.steadyTicks.outKbpsPerPlayer * 125,
             f.steadyTicks.inKbps * 125);
  if (f.city || f.openssl) fmt::print("handshakes\n");
  if (f.city) printHandshakes("city", *f.city);
  if (f.openssl) printHandshakes("openssl s_server", *f.openssl);
  if (f.city && f.openssl && f.openssl->perCore() > 0)
    fmt::print("           city / openssl per core: {:.2f}\n", f.city->perCore() / f.openssl->perCore());
  for (const auto& p : f.problems) fmt::print("problem    {}\n", p);
}

}  // namespace
}  // namespace load

int main(int argc, char** argv) {
  // A client's write to a server that is gone must not end the harness.
  ::signal(SIGPIPE, SIG_IGN);
  load::Settings s;
  s.city = std::filesystem::path(load::selfDir() + "/../city").lexically_normal().string();
  base::Flags flags("load_bench");
  flags.text("city", &s.city, "the server binary");
  flags.text("config", &s.config, "server settings to start from (default: its bundled data/server/city.json)");
  flags.text("map", &s.map, "converted map directory (default: the server's bundled city)");
  flags.integer("clients", &s.clients, "test clients");
  flags.integer("max-players", &s.maxPlayers, "the server's -max-players (default: the number of clients)");
  flags.integer("zones", &s.zones, "zones_x for the server (default: as the settings say)");
  flags.real("stats-every", &s.statsEvery, "the server's stats window in seconds");
  flags.real("join", &s.join, "seconds over which the clients dial, evenly spread");
  flags.real("settle", &s.settle, "seconds between the last welcome and the steady measure");
  flags.real("steady", &s.steady, "seconds of steady play measured");
  flags.real("leave", &s.leave, "seconds over which the clients leave");
  flags.text("drive", &s.drive, "the clients' input stream, as build/bot -drive");
  flags.boolean("spread", &s.spread, "the clients ask for spawns anywhere on the map (build/bot -spread)");
  flags.real("handshakes", &s.handshakes, "seconds of handshakes against each server (0: none)");
  flags.text("openssl", &s.openssl, "the openssl program for the s_server baseline (empty: none)");
  flags.boolean("json", &s.json, "print the figures as one JSON object");
  flags.boolean("keep", &s.keep, "keep the run's directory (logs, settings) and print its path");
  flags.parseOrExit(argc, argv);
  if (s.clients < 1 || s.join < 0 || s.settle < 0 || s.steady < 0 || s.leave < 0 || !(s.statsEvery > 0) ||
      s.handshakes < 0) {
    std::fprintf(stderr, "load_bench: -clients must be at least 1, -stats-every positive and no time negative\n");
    return 2;
  }
  s.city = std::filesystem::absolute(s.city).lexically_normal().string();
  if (s.config.empty()) s.config = base::dirName(s.city) + "/../data/server/city.json";

  std::string dir = (std::filesystem::temp_directory_path() / "city-load-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("load_bench: mkdtemp");
    return 1;
  }
  const auto f = load::measure(s, dir);
  if (s.json)
    fmt::print("{}\n", load::toJson(f).dump());
  else
    load::print(f, s);
  const bool ok = f.problems.empty();
  if (s.keep || !ok)
    std::fprintf(stderr, "load_bench: logs in %s\n", dir.c_str());
  else
    std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}

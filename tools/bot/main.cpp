// build/bot: connects N headless clients to a city server and reports what each saw.
//
// Events (welcome, rejects, notices, panels, a script's outcome) go to standard output one
// line each, or to standard error with -json, which keeps standard output for one JSON object
// per client at the end. Runs longer than a few seconds print a progress line a second on
// standard error. Exit status: 0 when every client was welcomed and its script (if any)
// passed; 1 when any was rejected, failed its handshake, got no welcome within -duration or
// failed its script; 2 for a bad command line or a script that does not parse.
#include <cstdio>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "bot/bot.h"
#include "bot/drive.h"
#include "bot/script.h"

namespace {

// Progress lines only for runs long enough for someone to wonder.
constexpr double kProgressAfterSeconds = 3;

void progressLoop(const std::vector<bot::Progress>& progress, bot::Printer& err, std::stop_token stop) {
  for (int second = 1; base::sleepFor(base::seconds(1), stop); ++second) {
    std::uint64_t welcomed = 0, snapshots = 0;
    for (const auto& p : progress) {
      welcomed += p.welcomed.load();
      snapshots += p.snapshots.load();
    }
    err.line(base::format("progress %ds: %d/%d welcomed, %d snapshots", second, welcomed, progress.size(), snapshots));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bot::Options o;
  base::Flags flags("bot");
  flags.text("addr", &o.addr, "city server UDP address");
  flags.text("cert", &o.cert, "the server's certificate (PEM, as written by -cert-out) to verify it against");
  flags.text("token", &o.token, "login token or ticket sent in the hello", true);
  flags.text("name", &o.name, "player name (clients after the first get their number appended)");
  flags.text("map-id", &o.mapId, "map identity sent in the hello");
  flags.integer("protocol", &o.protocol, "protocol number sent in the hello");
  flags.integer("clients", &o.clients, "number of clients to connect");
  flags.real("duration", &o.duration, "seconds each client plays");
  flags.boolean("json", &o.json, "print one JSON object per client at the end");
  flags.text("drive", &o.drive, "input stream: random, or steps throttle:steer:buttons:seconds,... repeated");
  flags.integer("seed", &o.seed, "seed of the random input stream (each client adds its number)");
  flags.text("vehicle", &o.vehicle, "vehicle model asked for in the hello");
  flags.boolean("spread", &o.spread, "ask for a spawn anywhere on the map");
  flags.boolean("on-foot", &o.onFoot, "ask to start on foot");
  flags.boolean("tutorial", &o.tutorial, "ask for the tutorial");
  flags.text("lang", &o.lang, "language of the player's texts (\"ru\" for Russian)");
  flags.boolean("campaign", &o.campaign, "ask for the offline campaign");
  std::string scriptFile, steps, mapDir;
  flags.text("map", &mapDir,
             "map directory whose places.json names the stops and stations of to-stop and walk-to station");
  flags.text("script", &scriptFile, "play the steps of this script file after the welcome, then stop");
  flags.text("steps", &steps, "play these steps (\"wait 1; press use\"), as -script does");
  flags.parseOrExit(argc, argv);

  if (o.cert.empty()) {
    std::fprintf(stderr, "bot: -cert is required (the server's -cert-out file)\n");
    return 2;
  }
  if (o.clients < 1 || !(o.duration >= 0)) {
    std::fprintf(stderr, "bot: -clients must be at least 1 and -duration not negative\n");
    return 2;
  }
  if (auto drive = bot::Drive::parse(o.drive, 0); !drive) {
    std::fprintf(stderr, "bot: -drive: %s\n", drive.error().text().c_str());
    return 2;
  }
  if (!scriptFile.empty() && !steps.empty()) {
    std::fprintf(stderr, "bot: give -script or -steps, not both\n");
    return 2;
  }
  o.script = steps;
  if (!scriptFile.empty()) {
    auto text = base::readFile(scriptFile);
    if (!text) {
      std::fprintf(stderr, "bot: read script: %s\n", text.error().text().c_str());
      return 2;
    }
    o.script = *text;
  }
  if (!mapDir.empty()) {
    auto m = bot::loadMapPoints(mapDir);
    if (!m) {
      std::fprintf(stderr, "bot: -map: %s\n", m.error().text().c_str());
      return 2;
    }
    o.map = std::make_shared<const bot::MapPoints>(std::move(*m));
  }
  if (auto sc = bot::Script::parse(o.script, o.map.get()); !sc) {
    std::fprintf(stderr, "bot: %s\n", sc.error().text().c_str());
    return 2;
  }
  auto pem = base::readFile(o.cert);
  if (!pem) {
    std::fprintf(stderr, "bot: read certificate: %s\n", pem.error().text().c_str());
    return 1;
  }
  auto ctx = net::Context::client(*pem, "localhost");
  if (!ctx) {
    std::fprintf(stderr, "bot: certificate: %s\n", ctx.error().text().c_str());
    return 1;
  }

  bot::Printer out(stdout), err(stderr);
  bot::Printer& events = o.json ? err : out;
  const auto n = static_cast<std::size_t>(o.clients);
  std::vector<bot::Summary> results(n);
  std::vector<bot::Progress> progress(n);
  {
    std::jthread ticker;
    if (o.duration > kProgressAfterSeconds)
      ticker = std::jthread([&](std::stop_token s) { progressLoop(progress, err, s); });
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < n; ++i)
      clients.emplace_back([&, i](std::stop_token s) {
        bot::Options mine = o;
        if (i > 0) mine.name += std::to_string(i);
        results[i] = bot::play(mine, *ctx, static_cast<int>(i), events, progress[i], s);
      });
    for (auto& c : clients) c.join();
  }
  int status = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = results[i];
    out.line(o.json ? base::json::encode(s) : bot::summaryLine(static_cast<int>(i), s));
    if (!bot::succeeded(s)) status = 1;
  }
  return status;
}

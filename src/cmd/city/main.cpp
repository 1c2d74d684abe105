// The city server program: flags, environment and the log, then run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/flags.h"
#include "base/http.h"
#include "base/log.h"
#include "base/process.h"
#include "pb/quiet.h"
#include "pprof.h"
#include "run.h"

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers only test
// for empty. The text is copied, since getenv merely points into the environment.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Ends the process without running the destructors of what the server still holds: the money
// worker may be inside a bank call, and shutdown never waits for it.
[[noreturn]] void quit(int status) {
  // _Exit need not flush stdio buffers, so every open output stream is flushed first; otherwise
  // its last lines could be lost.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before startProfiling and run: a new thread inherits the signal mask of its creator, so
  // a mask set later would not reach threads already running.
  base::blockStopSignals();
  base::httpInit();
  kiv::city::QuietProtobufLog();

  std::string mapDir = "../data/map", cfgPath = "../data/server/city.json", vehicles = "../data/vehicles",
              person = "../data/people/person.json", combat = "../data/combat.json", addr = "127.0.0.1:4433", certOut,
              devToken, logFile, pprof, voiceURL = env("KIV_VOICE_URL");
  cmd::options o;
  // Defaults go in before parsing, so a flag that is given replaces them. The paths are relative,
  // so they depend on the directory the server is started in.
  o.economy = "../data/economy.json";
  o.police = "../data/police.json";
  o.jobs = "../data/jobs.json";
  o.tutorial = "../data/tutorial.json";
  o.phrases = "../data/phrases.json";
  o.weapons = "../data/weapons.json";
  o.gangs = "../data/gangs.json";

  // Each flag is registered with the address of a local or of a field of o, and parsing writes
  // through it, so these variables must stay in place until parseOrExit returns.
  base::Flags flags("city");
  flags.text("map", &mapDir, "converted map directory");
  flags.text("config", &cfgPath, "server settings");
  flags.text("vehicles", &vehicles, "vehicle models directory");
  flags.text("person", &person, "person (on foot) parameters");
  flags.text("combat", &combat, "health, fighting and car fire settings");
  flags.text("economy", &o.economy, "money rules");
  flags.text("police", &o.police, "police and wanted level rules");
  flags.text("jobs", &o.jobs, "jobs");
  flags.text("tutorial", &o.tutorial, "tutorial steps");
  flags.text("campaign", &o.campaign, "the campaign (data/campaign.json): offline play only");
  flags.text("phrases", &o.phrases, "what NPC pedestrians say");
  flags.text("weapons", &o.weapons, "weapons");
  flags.text("gangs", &o.gangs, "gangs and respect");
  flags.text("meta", &o.meta, "meta API URL: tokens are its tickets and money lives there");
  flags.text("city-secret", &o.citySecret, "secret for the meta API (or KIV_CITY_SECRET)", true);
  flags.text("ledger", &o.ledger, "without -meta: money journal file (empty: in memory, lost at exit)");
  flags.text("addr", &addr, "UDP listen address");
  flags.integer("io-threads", &o.ioThreads, "network I/O threads: handshakes, encryption and sending (at least 1)");
  flags.integer("pending-per-address", &o.pendingPerAddress,
                "connections one source address may have waiting for their welcome, handshakes included "
                "(IPv6: per /64)");
  flags.text("cert-out", &certOut, "write the self-signed certificate (PEM) here for clients to verify");
  flags.text("dev-token", &devToken, "token clients must present (development only)", true);
  flags.boolean("stdin-parent", &o.stdinParent, "stop when standard input closes (started by the game client)");
  flags.integer("max-players", &o.maxPlayers, "override max_players of the config (offline: 1)");
  flags.text("log-file", &logFile, "write the log to this file instead of standard error");
  flags.text("pprof", &pprof, "serve runtime profiles over HTTP on this address, e.g. 127.0.0.1:6060 (empty: off)");
  flags.text("voice", &voiceURL,
             "LiveKit URL clients join for voice, ws:// or wss:// (or KIV_VOICE_URL; keys in LIVEKIT_API_KEY, "
             "LIVEKIT_API_SECRET)");
  flags.parseOrExit(argc, argv);
  // Returns at once, because the HTTP server runs on its own detached thread. An address it can't
  // parse leaves profiling off and the city server starts anyway.
  if (!pprof.empty()) cmd::startProfiling(pprof);

  base::Logger log;
  if (!logFile.empty()) {
    auto l = base::Logger::toFile(logFile);
    if (!l) {
      std::fprintf(stderr, "log file: %s\n", l.error().text().c_str());
      quit(1);
    }
    log = *l;
  }

  o.voice = {voiceURL, env("LIVEKIT_API_KEY"), env("LIVEKIT_API_SECRET")};
  // The flag wins and the environment fills in only when the result is empty. voiceURL works the
  // other way round: its variable was read before parsing, as the flag's default.
  if (o.citySecret.empty()) o.citySecret = env("KIV_CITY_SECRET");
  if (devToken.empty()) devToken = env("KIV_DEV_TOKEN");

  auto r = cmd::run(mapDir, cfgPath, vehicles, person, combat, addr, certOut, devToken, o, log);
  if (!r) {
    log.error("city server stopped", {{"err", r.error()}});
    // quit runs no destructors, so the log is closed by hand, after its last message and before
    // the process ends.
    log.close();
    quit(1);
  }
  log.close();
  quit(0);
}

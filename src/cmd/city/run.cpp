/*
 * Checks the options, chooses where money is kept, loads the rules, the map and the road graph,
 * and only then opens the listener and builds the city server. A failed step returns its error at
 * once, so nothing listens until the data has loaded. One stop source ties the shutdown together:
 * signals and the end of standard input trigger it, its callback closes the listener, and its
 * token ends the tick loop.
 */
#include "run.h"

#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "city/bank.h"
#include "city/config.h"
#include "city/economy.h"
#include "city/gangs.h"
#include "city/jobs.h"
#include "city/lang.h"
#include "city/metabank.h"
#include "city/places.h"
#include "city/police_rules.h"
#include "city/rules.h"
#include "city/session.h"
#include "ledger/file.h"
#include "ledger/memory.h"
#include "mapdata/map.h"
#include "net/address.h"
#include "net/cert.h"
#include "net/udp.h"
#include "sim/combat.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "sim/weapons.h"
#include "traffic/graph.h"

namespace cmd {

namespace {

// More I/O threads than this only contend for the cores the tick loop needs.
constexpr std::int64_t kMaxIoThreads = 64;

// Closes the journal on every way out of the run.
struct journalCloser {
  // Null unless a ledger path was given. The local bank's store shares this pointer and the server
  // built on that bank is never freed, so the file's own destructor cannot be counted on to close
  // it. An entry applied after Close gets an error.
  std::shared_ptr<ledger::File> file;
  base::Logger log;
  ~journalCloser() {
    if (!file) return;
    if (auto r = file->Close(); !r) log.error("close ledger", {{"err", r.error()}});
  }
};

// Puts the context in front of an error and passes a value through untouched. The result is taken
// by value and moved out again, so move-only values work too.
template <class T>
base::Result<T> wrapped(std::string_view context, base::Result<T> r) {
  if (!r) return base::fail(base::wrap(context, r.error()));
  return r;
}

// Runs on a detached thread. Its stop source is a copy sharing run's stop state, so it stays valid
// even after run has returned. The listener's close callback runs on this thread when the request
// made here is the first.
void watchStdin(std::stop_source run, base::Logger log) {
  base::drainStdin();
  log.info("parent closed standard input, stopping");
  run.request_stop();
}

}  // namespace

base::Result<void> run(const std::string& mapDir, const std::string& cfgPath, const std::string& vehiclesDir,
                       const std::string& personPath, const std::string& combatPath, const std::string& addr,
                       const std::string& certOut, const std::string& devToken, const options& opts, base::Logger log) {
  // The cheap option checks come before any file is read. If both are set, the meta bank wins and
  // the development token goes unused.
  if (opts.meta.empty() && devToken.empty()) return base::fail("set -meta, or -dev-token (KIV_DEV_TOKEN)");
  if (opts.ioThreads < 1 || opts.ioThreads > kMaxIoThreads)
    return base::fail(base::format("-io-threads %d: must be 1 to %d", opts.ioThreads, kMaxIoThreads));
  // This also protects the later cast to an unsigned size, where -1 would turn into a huge limit.
  if (opts.pendingPerAddress < 1) return base::fail("-pending-per-address must be at least 1");
  // Loaded ahead of the other rules because the local bank needs its StartCash.
  auto eco = city::LoadEconomy(opts.economy);
  if (!eco) return base::fail(eco.error());

  // Declared this early so that it is destroyed late, after the listener, and so that every failed
  // step below still closes an opened journal.
  journalCloser journal{nullptr, log};
  std::shared_ptr<city::Bank> bank;
  // The same object as bank when the meta service is used, null otherwise; the later steps test it
  // to tell the two cases apart.
  std::shared_ptr<city::MetaBank> meta;
  if (!opts.meta.empty()) {
    if (opts.citySecret.empty()) return base::fail("-meta needs -city-secret (KIV_CITY_SECRET)");
    auto m = city::NewMetaBank(opts.meta, opts.citySecret);
    if (!m) return base::fail(m.error());
    meta = *m;
    bank = meta;
  } else {
    std::shared_ptr<ledger::Store> store;
    if (!opts.ledger.empty()) {
      // Replays the whole journal and takes its lock, so a damaged line or a second process on the
      // same file ends the start here.
      auto f = ledger::OpenFile(opts.ledger, ledger::FileOptions{.log = log});
      if (!f) return base::fail(f.error());
      journal.file = std::shared_ptr<ledger::File>(std::move(*f));
      store = journal.file;
    } else {
      store = ledger::NewMemory();
    }
    auto local = std::make_shared<city::LocalBank>();
    local->Store = store;
    local->DevToken = devToken;
    local->StartCash = eco->StartCash;
    bank = local;
  }

  auto cfg = city::LoadConfig(cfgPath);
  if (!cfg) return base::fail(cfg.error());
  // Zero or a negative number keeps the limit from the config file.
  if (opts.maxPlayers > 0) cfg->MaxPlayers = opts.maxPlayers;

  city::Rules rules;
  rules.Economy = *eco;
  // Moves a loaded value into its place, or returns the error and leaves the target alone. An
  // empty optional means success, the reverse of how a Result tests.
  auto take = [](auto r, auto& into) -> std::optional<base::Error> {
    if (!r) return r.error();
    into = std::move(*r);
    return std::nullopt;
  };
  if (auto e = take(sim::LoadVehicles(vehiclesDir), rules.Vehicles)) return base::fail(*e);
  if (auto e = take(sim::LoadPersonParams(personPath), rules.Person)) return base::fail(*e);
  if (auto e = take(sim::LoadCombat(combatPath), rules.Combat)) return base::fail(*e);
  if (auto e = take(city::LoadPlaces(mapDir), rules.Places)) return base::fail(*e);
  if (auto e = take(city::LoadPolice(opts.police), rules.Police)) return base::fail(*e);
  city::JobFiles jobFiles;
  if (auto e = take(city::LoadJobs(opts.jobs, opts.tutorial), jobFiles)) return base::fail(*e);
  rules.Jobs = std::move(jobFiles.Jobs);
  rules.Tutorial = std::move(jobFiles.Tutorial);
  if (auto e = take(city::LoadPhrases(opts.phrases), rules.Phrases)) return base::fail(*e);
  if (auto e = take(sim::LoadWeapons(opts.weapons), rules.Weapons)) return base::fail(*e);
  if (auto e = take(city::LoadGangs(opts.gangs), rules.Gangs)) return base::fail(*e);

  // The files below have no option of their own and are found beside the gangs file: with
  // data/gangs.json they are data/race.json, data/i18n/ru.json and so on.
  const std::string dataDir = base::dirName(opts.gangs);
  if (auto e = take(city::LoadCollector(base::joinPath(dataDir, "collector.json")), rules.Collector))
    return base::fail(*e);
  if (auto e = take(city::LoadRace(base::joinPath(dataDir, "race.json")), rules.Race)) return base::fail(*e);
  if (!opts.campaign.empty())
    if (auto e = take(city::LoadCampaign(opts.campaign), rules.Campaign)) return base::fail(*e);
  if (auto e = take(city::LoadWords(base::joinPath(base::joinPath(dataDir, "i18n"), "ru.json")), rules.Words))
    return base::fail(*e);
  if (auto e = take(city::LoadTour(base::joinPath(dataDir, "tour.json")), rules.Tour)) return base::fail(*e);
  if (auto e = take(city::LoadMetro(base::joinPath(dataDir, "metro.json")), rules.Metro)) return base::fail(*e);
  if (auto e = take(city::LoadBanks(base::joinPath(dataDir, "banks.json")), rules.Banks)) return base::fail(*e);

  auto world = wrapped("load map", mapdata::Load(mapDir));
  if (!world) return base::fail(world.error());
  // Must precede the heartbeat thread and the move of the map into the server.
  if (meta) meta->City = world->ID;
  auto graph = wrapped("load road graph", traffic::Load(mapDir));
  if (!graph) return base::fail(graph.error());

  auto cert = wrapped("generate certificate", net::generateCertificate("localhost"));
  if (!cert) return base::fail(cert.error());
  // The certificate is new at each start, so a copy from an earlier run no longer matches. It is
  // written before listening begins.
  if (!certOut.empty()) {
    auto written = net::writeCertificate(certOut, *cert);
    if (!written) return base::fail(base::wrap("write certificate", written.error()));
  }
  auto udp = wrapped("resolve address", net::resolveUdp(addr));
  if (!udp) return base::fail(udp.error());
  net::ListenOptions listening;
  listening.limits.pendingPerAddress = static_cast<std::size_t>(opts.pendingPerAddress);
  listening.limits.handshakeTimeout = base::seconds(cfg->HandshakeTimeout);
  // Zero or less leaves the listener's own default idle limit.
  if (cfg->SessionTimeout > 0) listening.limits.idleTimeout = base::seconds(cfg->SessionTimeout);
  listening.limits.readBytes = city::readBufferBytes;
  listening.ioThreads = static_cast<unsigned>(opts.ioThreads);
  listening.log = log;
  auto listener = wrapped("listen", net::Listener::listen(*udp, *cert, listening));
  if (!listener) return base::fail(listener.error());

  std::stop_source ctx;
  base::StopSignals signals(ctx);
  if (opts.stdinParent) std::thread(watchStdin, ctx, log).detach();
  net::Listener& lis = **listener;
  // If a stop was already requested, the callback runs right here, in the constructor.
  std::stop_callback closer(ctx.get_token(), [&lis] { lis.close(); });
  if (meta) {
    // Captures copies and a shared pointer, nothing of run's locals by reference, because the
    // detached thread may outlive this call.
    std::thread([run = ctx.get_token(), meta, city = world->ID, pem = cert->pem(), log] {
      city::certHeartbeat(run, *meta, city, pem, log);
    }).detach();
  }

  // The map, graph and places are moved into the server below, so what the log line needs is
  // copied out first; m and pl must not be read after that.
  const mapdata::Map& m = *world;
  const std::string mapID = m.ID;
  const std::string size = base::format("%dx%d", m.Width, m.Height);
  const std::size_t edges = graph->Edges.size();
  const city::Places& pl = rules.Places;
  const auto hospitals = pl.Hospitals.size(), police = pl.Police.size(), workshops = pl.Workshops.size(),
             post = pl.Post.size(), phones = pl.Phones.size(), addresses = pl.Addresses.size();
  // The server lives as long as the process: the money worker may still hold it while the
  // process ends, and nothing it owns is freed before exit.
  city::Server* srv =
      city::NewServer(*cfg, std::move(rules), std::move(*world), std::move(*graph), bank, log).release();
  srv->SetVoice(opts.voice);

  city::serve(*srv, lis);
  log.info("city server started", {{"map", mapID},
                                   {"size", size},
                                   {"addr", addr},
                                   {"tick_rate", cfg->TickRate},
                                   {"zones", cfg->ZonesX},
                                   {"road_edges", edges},
                                   {"hospitals", hospitals},
                                   {"police_stations", police},
                                   {"workshops", workshops},
                                   {"voice", opts.voice.URL},
                                   {"post_offices", post},
                                   {"phones", phones},
                                   {"addresses", addresses}});
  srv->Run(ctx.get_token());
  // Ends the I/O threads once every connection has had its closing alert.
  listener->reset();
  return {};
}

}  // namespace cmd

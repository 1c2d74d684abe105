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
#include "ledger/file.h"
#include "ledger/memory.h"
#include "mapdata/map.h"
#include "net/address.h"
#include "net/cert.h"
#include "net/conn.h"
#include "net/udp.h"
#include "sim/combat.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "sim/weapons.h"
#include "traffic/graph.h"

namespace cmd {

namespace {

// A listener that keeps failing while the run goes on is retried at this pace, so it cannot
// turn into a busy loop that floods the log.
constexpr base::Duration acceptRetryPause = std::chrono::milliseconds(250);

// The DTLS connection as the server reads and writes it.
class dtlsConnection : public city::connection {
 public:
  explicit dtlsConnection(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override { return c_->read(buf); }
  void setReadDeadline(base::TimePoint deadline) override { c_->setReadDeadline(deadline); }
  base::Result<void> write(std::span<const std::uint8_t> d) override { return c_->write(d); }
  void close() override { c_->close(); }
  std::string remote() const override { return c_->remote().text(); }

 private:
  std::shared_ptr<net::Conn> c_;
};

// Closes the journal on every way out of the run.
struct journalCloser {
  std::shared_ptr<ledger::File> file;
  base::Logger log;
  ~journalCloser() {
    if (!file) return;
    if (auto r = file->Close(); !r) log.error("close ledger", {{"err", r.error()}});
  }
};

template <class T>
base::Result<T> wrapped(std::string_view context, base::Result<T> r) {
  if (!r) return base::fail(base::wrap(context, r.error()));
  return r;
}

void handshakeTask(std::stop_token stop, std::shared_ptr<net::Conn> conn, city::Server* srv, base::Duration handshake,
                   base::Logger log) {
  if (auto ok = conn->handshake(base::Steady::now() + handshake, stop); !ok) {
    log.info("handshake failed", {{"remote", conn->remote().text()}, {"err", ok.error()}});
    conn->close();
    return;
  }
  srv->Serve(stop, std::make_shared<dtlsConnection>(std::move(conn)));
}

void watchStdin(std::stop_source run, base::Logger log) {
  base::drainStdin();
  log.info("parent closed standard input, stopping");
  run.request_stop();
}

}  // namespace

void acceptLoop(std::stop_token stop, net::Listener& listener, city::Server& srv, base::Duration handshake,
                base::Logger log) {
  while (!stop.stop_requested()) {
    auto conn = listener.accept(stop);
    if (!conn) {
      if (stop.stop_requested()) return;
      log.warn("accept", {{"err", conn.error()}});
      base::sleepFor(acceptRetryPause, stop);
      continue;
    }
    // The task becomes the connection's reader; it ends with its connection or the process.
    std::thread(handshakeTask, stop, std::move(*conn), &srv, handshake, log).detach();
  }
}

base::Result<void> run(const std::string& mapDir, const std::string& cfgPath, const std::string& vehiclesDir,
                       const std::string& personPath, const std::string& combatPath, const std::string& addr,
                       const std::string& certOut, const std::string& devToken, const options& opts, base::Logger log) {
  if (opts.meta.empty() && devToken.empty()) return base::fail("set -meta, or -dev-token (KIV_DEV_TOKEN)");
  auto eco = city::LoadEconomy(opts.economy);
  if (!eco) return base::fail(eco.error());

  journalCloser journal{nullptr, log};
  std::shared_ptr<city::Bank> bank;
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
  if (opts.maxPlayers > 0) cfg->MaxPlayers = opts.maxPlayers;

  city::Rules rules;
  rules.Economy = *eco;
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

  const std::string dataDir = base::dirName(opts.gangs);
  // The campaign has no rules in this server yet, but a named file must still exist.
  if (!opts.campaign.empty()) {
    if (auto r = base::readFile(opts.campaign); !r) return base::fail(base::wrap("read campaign", r.error()));
  }
  if (auto e = take(city::LoadWords(base::joinPath(base::joinPath(dataDir, "i18n"), "ru.json")), rules.Words))
    return base::fail(*e);

  auto world = wrapped("load map", mapdata::Load(mapDir));
  if (!world) return base::fail(world.error());
  if (meta) meta->City = world->ID;
  auto graph = wrapped("load road graph", traffic::Load(mapDir));
  if (!graph) return base::fail(graph.error());

  auto cert = wrapped("generate certificate", net::generateCertificate("localhost"));
  if (!cert) return base::fail(cert.error());
  if (!certOut.empty()) {
    auto written = net::writeCertificate(certOut, *cert);
    if (!written) return base::fail(base::wrap("write certificate", written.error()));
  }
  auto udp = wrapped("resolve address", net::resolveUdp(addr));
  if (!udp) return base::fail(udp.error());
  auto listener = wrapped("listen", net::Listener::listen(*udp, *cert));
  if (!listener) return base::fail(listener.error());

  std::stop_source ctx;
  base::StopSignals signals(ctx);
  if (opts.stdinParent) std::thread(watchStdin, ctx, log).detach();
  net::Listener& lis = **listener;
  std::stop_callback closer(ctx.get_token(), [&lis] { lis.close(); });
  if (meta) {
    std::thread([run = ctx.get_token(), meta, city = world->ID, pem = cert->pem(), log] {
      city::certHeartbeat(run, *meta, city, pem, log);
    }).detach();
  }

  const mapdata::Map& m = *world;
  const std::string mapID = m.ID;
  const std::string size = base::format("%dx%d", m.Width, m.Height);
  const std::size_t edges = graph->Edges.size();
  const city::Places& pl = rules.Places;
  const auto hospitals = pl.Hospitals.size(), police = pl.Police.size(), workshops = pl.Workshops.size(),
             post = pl.Post.size(), phones = pl.Phones.size(), addresses = pl.Addresses.size();
  // The server lives as long as the process: readers, handshake tasks and the money worker
  // may still hold it while the process ends, and nothing it owns is freed before exit.
  city::Server* srv =
      city::NewServer(*cfg, std::move(rules), std::move(*world), std::move(*graph), bank, log).release();
  srv->SetVoice(opts.voice);

  std::thread(acceptLoop, ctx.get_token(), std::ref(lis), std::ref(*srv), base::seconds(cfg->HandshakeTimeout), log)
      .detach();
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
  // The listener's sockets stay open until the process ends, for the readers still draining.
  (void)listener->release();
  return {};
}

}  // namespace cmd

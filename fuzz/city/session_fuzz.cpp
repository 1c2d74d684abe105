// Any bytes as the datagrams of one client: the server drops or answers the session, never
// crashes. The input is cut into datagrams by a leading length byte each; every datagram goes
// through the tick loop's packet path (reliability layer, envelope dispatch, hello checks,
// inputs), with a tick after each one. An input whose first byte is odd starts with a valid
// hello, so the rest plays against a welcomed player, on foot when the byte has 2 set. When
// it has 4 set too, the rest is bank requests instead (the bundled banks.json, a branch where
// the player stands): 17 bytes each, the first choosing the open (and with its top bit, that
// the next request comes in the same tick), then the deposit and the withdrawal of 8 bytes.
// When it has 8 set instead, a passer-by stands beside the player and every datagram follows
// an input of the player's holding the hold key, so robberies start, run and end among them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "city/bank.h"
#include "city/banks.h"
#include "city/config.h"
#include "city/economy.h"
#include "city/police_rules.h"
#include "city/server.h"
#include "ledger/memory.h"
#include "mapdata/map.h"
#include "pb/quiet.h"
#include "sim/combat.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "transport/endpoint.h"

namespace {

class nullConn : public city::connection {
 public:
  base::Result<void> write(std::span<const std::uint8_t>) override { return {}; }
  void welcomed() override {}
  void close() override {}
  std::string remote() const override { return "fuzz"; }
};

class nullSink : public base::LogSink {
 public:
  void write(std::string_view) override {}
};

const std::string dataDir = std::string(CITY_SOURCE_DIR) + "/data/";

template <class T>
T must(base::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

city::Server& server() {
  static base::ManualClock clock;
  static std::unique_ptr<city::Server> srv = [] {
    kiv::city::QuietProtobufLog();
    city::Config cfg = must(city::LoadConfig(dataDir + "server/city.json"));
    city::Rules rules;
    rules.Vehicles = must(sim::LoadVehicles(dataDir + "vehicles"));
    rules.Person = must(sim::LoadPersonParams(dataDir + "people/person.json"));
    rules.Combat = must(sim::LoadCombat(dataDir + "combat.json"));
    rules.Police = must(city::LoadPolice(dataDir + "police.json"));
    rules.Banks = must(city::LoadBanks(dataDir + "banks.json"));
    rules.Economy = must(city::LoadEconomy(dataDir + "economy.json"));
    rules.Places.Banks = {{0, 0}, {1, 0}, {40, 40}};
    mapdata::Map m = mapdata::New("fuzzville", 64, 64, 2);
    std::fill(m.Fine.begin(), m.Fine.end(), mapdata::Road);
  m.Reindex();
    auto bank = std::make_shared<city::LocalBank>();
    bank->Store = ledger::NewMemory();
    bank->DevToken = "t";
    return city::NewServer(cfg, std::move(rules), std::move(m), traffic::Graph{}, bank,
                           base::Logger(std::make_shared<nullSink>()),
                           city::ServerOptions{.clock = &clock, .startWorker = false, .threads = 1});
  }();
  return *srv;
}

// Bank requests of the bytes, sent through the client's own endpoint. The first bank place
// is moved to the player, so the requests meet a branch.
void bankRequests(city::Server& srv, const std::shared_ptr<city::session>& ss, transport::Endpoint& client,
                  const std::uint8_t* data, std::size_t size) {
  srv.Tick(srv.clock->now());
  if (srv.last) {
    const auto me = srv.whereIs(*srv.last, ss->avatar);
    if (me.found) srv.places.Banks[0] = {me.x, me.y};
  }
  const std::string opens[] = {"", "citybank", "savings", "riverbank", "x:y", srv.banks.branchBank[0]};
  for (std::size_t at = 0; at + 17 <= size; at += 17) {
    std::int64_t deposit = 0, withdraw = 0;
    std::memcpy(&deposit, data + at + 1, 8);
    std::memcpy(&withdraw, data + at + 9, 8);
    kiv::city::CityReliable m;
    m.mutable_bank()->set_open(opens[data[at] % std::size(opens)]);
    m.mutable_bank()->set_deposit(deposit);
    m.mutable_bank()->set_withdraw(withdraw);
    if (!client.SendReliable(m.SerializeAsString())) return;
    const transport::Bytes b = client.Build(srv.clock->now());
    city::event ev;
    ev.s = ss;
    ev.packet.assign(b.begin(), b.end());
    srv.events.push(std::move(ev));
    if ((data[at] & 0x80) != 0) continue;  // the next request in the same tick
    srv.Tick(srv.clock->now());
    srv.work->pump();
    if (srv.last) {
      const auto me = srv.whereIs(*srv.last, ss->avatar);
      if (me.found) srv.fineAccounts(*ss, static_cast<double>(data[at] & 0x7f) / 64);
    }
  }
  srv.Tick(srv.clock->now());
  srv.work->pump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  city::Server& srv = server();
  auto ss = srv.newSession(std::make_shared<nullConn>());
  srv.events.push(city::openEvent(ss));
  srv.Tick(srv.clock->now());
  std::size_t at = 0;
  bool holding = false;
  std::uint32_t passerBy = 0;
  std::uint32_t seq = 0;
  transport::Endpoint client(srv.clock->now());
  if (size > 0 && (data[0] & 1) != 0) {
    kiv::city::CityReliable m;
    kiv::city::CityHello& h = *m.mutable_hello();
    h.set_token("t");
    h.set_protocol(srv.cfg.Protocol);
    h.set_map_id(srv.world.ID);
    h.set_name("fuzz");
    h.set_on_foot((data[0] & 2) != 0);
    if (!client.SendReliable(m.SerializeAsString())) std::abort();
    const transport::Bytes hello = client.Build(srv.clock->now());
    city::event ev;
    ev.s = ss;
    ev.packet.assign(hello.begin(), hello.end());
    srv.events.push(std::move(ev));
    srv.Tick(srv.clock->now());
    srv.work->pump();
    srv.Tick(srv.clock->now());
    at = 1;
    if ((data[0] & 4) != 0) {
      bankRequests(srv, ss, client, data + 1, size - 1);
      at = size;
    } else if ((data[0] & 8) != 0 && srv.last) {
      if (const auto me = srv.whereIs(*srv.last, ss->avatar); me.found) {
        traffic::Walker k;
        k.ID = srv.newID();
        k.X = me.x + 0.5;
        k.Y = me.y;
        k.Wallet = 50;
        k.Vitals.Health = 100;
        k.Wait = 1000;
        srv.addWalker(k);
        passerBy = k.ID;
        holding = true;
      }
    }
  }
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    if (holding) {
      std::vector<std::uint8_t> body(12, 0);
      ++seq;
      std::memcpy(body.data(), &seq, 4);
      body[8] = 1;
      body[11] = 0x08;  // the hold key
      const transport::Message m{transport::TypeInput, body};
      const transport::Bytes b = client.Build(srv.clock->now(), std::span(&m, 1));
      city::event in;
      in.s = ss;
      in.packet.assign(b.begin(), b.end());
      srv.events.push(std::move(in));
    }
    city::event ev;
    ev.s = ss;
    ev.packet.assign(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    srv.events.push(std::move(ev));
    srv.Tick(srv.clock->now());
    srv.work->pump();
  }
  srv.Tick(srv.clock->now());
  srv.drop(ss, "closed");
  if (passerBy != 0) srv.dropPedestrian(passerBy);  // the next input starts without it
  return 0;
}

// A server in process for tests: the repository's rule files, an open road map, a local
// bank in memory, a manual clock, the money worker pumped by the test, and fake connections
// that record every datagram written to them. Clients are transport endpoints of the test's
// own, so what a session receives is read back exactly as a client would read it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "city/bank.h"
#include "city/config.h"
#include "city/lang.h"
#include "city/places.h"
#include "city/police_rules.h"
#include "city/server.h"
#include "ledger/memory.h"
#include "mapdata/map.h"
#include "pb/city.pb.h"
#include "sim/combat.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "transport/endpoint.h"
#include "wire/input.h"
#include "wire/snapshot.h"

namespace servertest {

inline std::string data(const std::string& name) { return std::string(CITY_SOURCE_DIR) + "/data/" + name; }

inline const std::string token = "dev-secret";

// Records writes and whether the session was welcomed or closed.
class fakeConn : public city::connection {
 public:
  base::Result<void> write(std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(d.begin(), d.end());
    return {};
  }
  void welcomed() override {
    std::lock_guard lock(mu_);
    welcomed_ = true;
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::string remote() const override { return "127.0.0.1:1"; }
  std::vector<std::vector<std::uint8_t>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(written_, {});
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool wasWelcomed() const {
    std::lock_guard lock(mu_);
    return welcomed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> written_;
  bool welcomed_ = false;
  bool closed_ = false;
};

// What a client made of the datagrams of one session.
struct heard {
  std::vector<kiv::city::CityReliable> reliable;
  std::vector<wire::SnapshotView> snapshots;
  int datagrams = 0;
};

// The notices among the messages heard, in order.
inline std::vector<std::string> notices(const heard& h) {
  std::vector<std::string> out;
  for (const auto& m : h.reliable)
    if (m.has_job() && !m.job().notice().empty()) out.push_back(m.job().notice());
  return out;
}

// The far end of one session.
struct client {
  std::shared_ptr<fakeConn> conn = std::make_shared<fakeConn>();
  std::shared_ptr<city::session> ss;
  transport::Endpoint ep;
  wire::SnapshotReader reader;

  std::vector<std::uint8_t> datagram(base::TimePoint now, std::span<const transport::Message> msgs = {}) {
    transport::Bytes b = ep.Build(now, msgs);
    return {b.begin(), b.end()};
  }
  // Reads everything written to the connection since the last call.
  heard listen(base::TimePoint now) {
    heard h;
    for (const auto& d : conn->take()) {
      ++h.datagrams;
      auto got = ep.Receive(now, d);
      if (!got) ADD_FAILURE() << "client could not read a datagram: " << got.error().text();
      if (!got) continue;
      for (transport::Bytes r : got->Reliable) {
        kiv::city::CityReliable m;
        EXPECT_TRUE(m.ParseFromArray(r.data(), static_cast<int>(r.size())));
        h.reliable.push_back(m);
      }
      for (const transport::Message& m : got->Unreliable) {
        if (m.Type != transport::TypeSnapshot) continue;
        wire::SnapshotView v;
        auto ok = reader.Read(m.Data, v);
        EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().text());
        h.snapshots.push_back(std::move(v));
      }
    }
    return h;
  }
};

inline kiv::city::CityHello hello(const std::string& name, const std::string& tok = token) {
  kiv::city::CityHello h;
  h.set_token(tok);
  h.set_protocol(1);
  h.set_map_id("testville");
  h.set_name(name);
  return h;
}

// An open map of road (no walls, no graph): spawns fall back to the search round the centre.
inline mapdata::Map roadMap() {
  mapdata::Map m = mapdata::New("testville", 128, 128, 2);
  std::fill(m.Fine.begin(), m.Fine.end(), mapdata::Road);
  m.Reindex();
  return m;
}

// The entries of one entity in a world view, for scenes a test changes; null when absent.
inline city::carView* carOf(city::world& w, std::uint32_t id) {
  for (city::carView& c : w.cars)
    if (c.ID == id) return &c;
  return nullptr;
}
inline city::personView* bodyOf(city::world& w, std::uint32_t id) {
  for (city::personView& p : w.foot)
    if (p.ID == id) return &p;
  return nullptr;
}

struct fixture {
  base::ManualClock clock;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::unique_ptr<city::Server> srv;

  // bank: a LocalBank of the test's own (one that fails on cue, say); none: one in memory.
  explicit fixture(const std::function<void(city::Config&)>& tune = {}, city::wordTable words = {},
                   mapdata::Map map = roadMap(), traffic::Graph graph = {},
                   std::shared_ptr<city::LocalBank> bank = nullptr) {
    auto cfg = city::LoadConfig(data("server/city.json"));
    EXPECT_TRUE(cfg.has_value());
    if (tune) tune(*cfg);
    city::Rules rules;
    rules.Vehicles = sim::LoadVehicles(data("vehicles")).value();
    rules.Person = sim::LoadPersonParams(data("people/person.json")).value();
    rules.Combat = sim::LoadCombat(data("combat.json")).value();
    rules.Police = city::LoadPolice(data("police.json")).value();
    rules.Places.En = {{"Речная", "River Street"}};
    rules.Words = std::move(words);
    if (bank == nullptr) bank = std::make_shared<city::LocalBank>();
    bank->Store = ledger::NewMemory();
    bank->DevToken = token;
    bank->StartCash = 500;
    srv = city::NewServer(*cfg, std::move(rules), std::move(map), std::move(graph), bank, base::Logger(sink),
                          city::ServerOptions{.clock = &clock, .startWorker = false, .threads = 2});
    // The start's ground sweep, so each test's queue and events hold only its own.
    srv->work->pump();
    while (srv->events.tryPop()) {
    }
  }
  base::TimePoint now() const { return clock.now(); }
  void tick() { srv->Tick(now()); }
  // Runs the queued money jobs, whose completions then wait in the event queue.
  void pump() { srv->work->pump(); }

  // A connection whose open event the next tick takes in.
  client open() {
    client c;
    c.ep = transport::Endpoint(now());
    c.ss = srv->newSession(c.conn);
    srv->events.push(city::openEvent(c.ss));
    return c;
  }
  void send(client& c, std::span<const transport::Message> msgs = {}) {
    city::event ev;
    ev.s = c.ss;
    ev.packet = c.datagram(now(), msgs);
    srv->events.push(std::move(ev));
  }
  void sendReliable(client& c, const kiv::city::CityReliable& m) {
    ASSERT_TRUE(c.ep.SendReliable(m.SerializeAsString()).has_value());
    send(c);
  }
  void sendHello(client& c, const kiv::city::CityHello& h) {
    kiv::city::CityReliable m;
    *m.mutable_hello() = h;
    sendReliable(c, m);
  }
  // Open, hello, job, welcome: a welcomed player, in a car or on foot beside it.
  client join(const std::string& name, bool onFoot = false) {
    client c = open();
    tick();
    kiv::city::CityHello h = hello(name);
    h.set_on_foot(onFoot);
    sendHello(c, h);
    tick();
    pump();
    tick();
    return c;
  }
  // A welcomed player that starts on foot on this map.
  client joinOnFoot(const std::string& name) {
    client c = open();
    tick();
    auto h = hello(name);
    h.set_map_id(srv->world.ID);
    h.set_on_foot(true);
    sendHello(c, h);
    tick();
    pump();
    tick();
    return c;
  }
  bool logged(const std::string& text) const { return sink->text().find(text) != std::string::npos; }
};

}  // namespace servertest

// 500 welcomed players on the bundled city, each sending datagrams at the packet limit
// (max_packets_per_second), every one an input message, as a flood of real clients would
// after the readers' rate limit. Every tick's wall time is measured; counters, as shares of
// the tick budget (1 / tick_rate):
//   worst_share        the slowest tick of the flood
//   p99_share          the 99th percentile tick of the flood
//   p50_share          its median tick
//   quiet_worst_share  the slowest tick of the same scene before the flood, players silent
//   events_per_tick    datagrams posted per tick during the flood
//   connected          players still in at the end (the packet limit itself closes nobody)
// The benchmark's argument is 1 for the settings as shipped and 0 with the NPC traffic rounds
// (every_ticks) off, which separates what the flood costs from what the crowd's NPC rounds do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "city/server_fixture.h"
#include "traffic/graph.h"

namespace {

constexpr int players = 500;
constexpr int quietTicks = 60;
constexpr int floodTicks = 300;

struct figures {
  double worst = 0, p99 = 0, p50 = 0, quietWorst = 0, events = 0;
  int connected = 0;
};

// One input message with the last four inputs, as the client sends them.
std::vector<std::uint8_t> inputBody(std::uint32_t newest, std::uint32_t ack) {
  std::vector<std::uint8_t> b(9 + 3 * 4);
  for (int i = 0; i < 4; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(newest >> (8 * i));
    b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(ack >> (8 * i));
  }
  b[8] = 4;
  for (std::size_t i = 0; i < 4; ++i) b[9 + 3 * i] = 100;  // full throttle
  return b;
}

figures flood(bool npcRounds) {
  const std::string dir = std::string(CITY_SOURCE_DIR) + "/data/map";
  servertest::fixture fx(
      [npcRounds](city::Config& c) {
        c.MaxPlayers = 2 * players;
        if (!npcRounds) c.Traffic.EveryTicks = 0;
      },
      {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
  city::Server& srv = *fx.srv;
  std::vector<servertest::client> cs;
  for (int i = 0; i < players; ++i) cs.push_back(fx.open());
  fx.tick();
  // What the server wrote is read as a client would, so reliable messages are acknowledged.
  auto hear = [&] {
    for (auto& c : cs)
      for (const auto& d : c.conn->take()) (void)c.ep.Receive(fx.now(), d);
  };
  auto step = [&] {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    fx.tick();
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    fx.pump();
    fx.clock.advance(srv.cfg.Tick());
    hear();
    return ms;
  };
  for (int i = 0; i < players; ++i) {
    auto h = servertest::hello("p" + std::to_string(i));
    h.set_map_id(srv.world.ID);
    h.set_spread(true);
    fx.sendHello(cs[static_cast<std::size_t>(i)], h);
  }
  while (srv.playerCount() < players && srv.tick < 1000) step();

  figures f;
  const double budget = 1000.0 / static_cast<double>(srv.cfg.TickRate);
  for (int t = 0; t < quietTicks; ++t) f.quietWorst = std::max(f.quietWorst, step() / budget);

  const std::int64_t rate = srv.cfg.MaxPacketsPerSec, tickRate = srv.cfg.TickRate;
  std::vector<double> shares;
  std::vector<city::event> batch;
  std::uint32_t newest = 0;
  std::size_t posted = 0;
  for (int t = 0; t < floodTicks; ++t) {
    // Spread over the second as the limit lets them through: rate per second in all.
    const std::int64_t n = (t + 1) * rate / tickRate - t * rate / tickRate;
    ++newest;
    for (auto& c : cs) {
      for (std::int64_t k = 0; k < n; ++k) {
        const std::vector<std::uint8_t> body = inputBody(newest, srv.tick);
        const transport::Message m{transport::TypeInput, body};
        city::event ev;
        ev.s = c.ss;
        ev.packet = c.datagram(fx.now(), std::span(&m, 1));
        batch.push_back(std::move(ev));
      }
    }
    posted += batch.size();
    srv.events.postAll(batch);
    shares.push_back(step() / budget);
  }
  std::sort(shares.begin(), shares.end());
  f.worst = shares.back();
  f.p99 = shares[shares.size() * 99 / 100];
  f.p50 = shares[shares.size() / 2];
  f.events = static_cast<double>(posted) / floodTicks;
  for (auto& c : cs) f.connected += srv.connected(c.ss) ? 1 : 0;
  return f;
}

void PacketLimitFlood(benchmark::State& state) {
  figures all;
  for (auto _ : state) {
    const figures f = flood(state.range(0) != 0);
    all.worst = std::max(all.worst, f.worst);
    all.p99 = std::max(all.p99, f.p99);
    all.p50 = std::max(all.p50, f.p50);
    all.quietWorst = std::max(all.quietWorst, f.quietWorst);
    all.events = f.events;
    all.connected = f.connected;
  }
  state.counters["worst_share"] = all.worst;
  state.counters["p99_share"] = all.p99;
  state.counters["p50_share"] = all.p50;
  state.counters["quiet_worst_share"] = all.quietWorst;
  state.counters["events_per_tick"] = all.events;
  state.counters["connected"] = all.connected;
}
BENCHMARK(PacketLimitFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A burst of 400 joins in one second on the bundled city: every tick of that second runs the
// welcomes of the hellos that came in during the tick before, each placing its car with
// nearSpawn, and steps and snapshots the players already in. Counters:
//   worst_ms        the slowest tick of the second
//   worst_share     worst_ms over the tick budget (1 / tick_rate)
//   near_us         one nearSpawn call with the 400 cars in place
//   versus_spread   worst_ms over the same burst of hellos asking for a spread spawn
//                   (randomSpawn instead of nearSpawn), in the same process
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "city/server_fixture.h"
#include "traffic/graph.h"

namespace {

constexpr int joins = 400;
constexpr int after = 30;

struct burst {
  double worstMs = 0, budgetMs = 0, nearUs = 0;
};

burst joinBurst(bool spread) {
  const std::string dir = std::string(CITY_SOURCE_DIR) + "/data/map";
  servertest::fixture fx(
      [](city::Config& c) {
        c.MaxPlayers = 2 * joins;
        c.Traffic.EveryTicks = 0;  // the NPC rounds are measured elsewhere
      },
      {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
  std::vector<servertest::client> cs;
  for (int i = 0; i < joins; ++i) cs.push_back(fx.open());
  fx.tick();
  using clock = std::chrono::steady_clock;
  burst b;
  b.budgetMs = 1000.0 / static_cast<double>(fx.srv->cfg.TickRate);
  const int perTick = (joins + static_cast<int>(fx.srv->cfg.TickRate) - 1) / static_cast<int>(fx.srv->cfg.TickRate);
  for (int sent = 0, t = 0; sent < joins || t < 3; ++t) {
    for (int k = 0; k < perTick && sent < joins; ++k, ++sent) {
      auto h = servertest::hello("p" + std::to_string(sent));
      h.set_map_id(fx.srv->world.ID);
      h.set_spread(spread);
      fx.sendHello(cs[static_cast<std::size_t>(sent)], h);
    }
    const auto t0 = clock::now();
    fx.tick();
    b.worstMs = std::max(b.worstMs, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    fx.pump();  // the bank's part runs on the money worker, off the tick
    fx.clock.advance(fx.srv->cfg.Tick());
    for (auto& c : cs) c.conn->take();
  }
  const sim::CarParams& p = fx.srv->vehicles.Models[static_cast<std::size_t>(fx.srv->vehicles.PlayerDefault)];
  const auto t0 = clock::now();
  for (int i = 0; i < joins; ++i) benchmark::DoNotOptimize(fx.srv->nearSpawn(p, 0, 0, 0));
  b.nearUs = std::chrono::duration<double, std::micro>(clock::now() - t0).count() / joins;
  return b;
}

void JoinBurst(benchmark::State& state) {
  burst near, spread;
  for (auto _ : state) {
    const burst a = joinBurst(false), b = joinBurst(true);
    near.worstMs = std::max(near.worstMs, a.worstMs), near.budgetMs = a.budgetMs, near.nearUs = a.nearUs;
    spread.worstMs = std::max(spread.worstMs, b.worstMs);
  }
  state.counters["worst_ms"] = near.worstMs;
  state.counters["worst_share"] = near.worstMs / near.budgetMs;
  state.counters["near_us"] = near.nearUs;
  state.counters["versus_spread"] = spread.worstMs > 0 ? near.worstMs / spread.worstMs : 0;
}
BENCHMARK(JoinBurst)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

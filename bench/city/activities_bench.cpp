// The activity steps at the load benchmark's scale: 500 welcomed players on foot, every one of
// them on the first-visit tour (save_every 10: a booking and a tour message per player about
// every 300 ticks, all in the same tick, as after a burst of joins). The money queue is pumped
// and the connections drained outside the timing. Counters:
//   budget_share  the steps' mean time per tick over the tick period (1/30 s); the target for
//                 the activities together is under 0.01
//   allocs        operator new calls per tick
#include <benchmark/benchmark.h>

#include <chrono>

#include "city/server_fixture.h"
#include "support/alloc_count.h"
#include "welcomed.h"

namespace {

constexpr int players = 500;
constexpr double tickSeconds = 1.0 / 30;

struct scene {
  servertest::fixture fx{[](city::Config& c) {
    c.MaxPlayers = 512;
    c.Traffic.EveryTicks = 0;
    c.StatsEvery = 0;
  }};
  std::vector<servertest::client> clients;

  scene() {
    city::Server& srv = *fx.srv;
    srv.tours.tour = city::Tour{.Minutes = 1e6, .SaveEvery = 10, .CarModel = "hatch", .CarNear = 20};
    clients = benchcity::welcomeOnFoot(fx, players);
  }
};

void ActivitySteps(benchmark::State& state) {
  static scene s;
  city::Server& srv = *s.fx.srv;
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    srv.tourTick();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    ++srv.tick;
    if (calls % 300 == 0) {
      state.PauseTiming();
      s.fx.pump();
      while (s.fx.srv->events.tryPop()) {
      }
      for (auto& c : s.clients) (void)c.conn->take();
      state.ResumeTiming();
    }
  }
  int touring = 0;
  for (const auto& c : s.clients) touring += srv.onTour(*c.ss) ? 1 : 0;
  state.counters["touring"] = touring;
  state.counters["budget_share"] = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
}
BENCHMARK(ActivitySteps)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

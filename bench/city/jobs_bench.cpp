// The jobs step at the load benchmark's scale: 500 welcomed players on foot, half of them
// standing at a post office that has no job for them (an offer attempt every tick: the
// cooldown is 0) and half on a contraband courier job with 200 police cars in the view (the
// police test runs for each of them every tick). Counters:
//   budget_share  one jobsTick's time over the tick period (1/30 s); the target is under 0.02
//   allocs        operator new calls per call
#include <benchmark/benchmark.h>

#include <chrono>

#include "city/server_fixture.h"
#include "support/alloc_count.h"
#include "welcomed.h"

namespace {

constexpr int players = 500;
constexpr int police = 200;
constexpr double tickSeconds = 1.0 / 30;

struct scene {
  servertest::fixture fx{[](city::Config& c) {
    c.MaxPlayers = 512;
    c.Traffic.EveryTicks = 0;
    c.StatsEvery = 0;
  }};
  std::vector<servertest::client> clients;
  city::world view;

  scene() {
    city::Server& srv = *fx.srv;
    clients = benchcity::welcomeOnFoot(fx, players);
    srv.jobs.GiverRadius = 3;
    srv.jobs.TargetRadius = 4;
    srv.jobs.TargetMaxSpeed = 2.5;
    srv.jobs.GiverCooldown = 0;
    city::JobKind gang;  // offered at phones of one gang only: never at a post office
    gang.ID = "gang";
    gang.Giver = "post";
    gang.Gangs = {"vipers"};
    gang.Goal = "deliver";
    city::JobKind run = gang;
    run.ID = "run";
    run.Gangs.clear();
    run.Contraband = true;
    run.TimeBase = 1e6;
    srv.jobs.Jobs = {gang, run};
    for (int i = 0; i < 40; ++i) srv.places.Post.push_back({3.0 + 3 * i, 3});
    for (int i = 0; i < 500; ++i) srv.places.Addresses.push_back({static_cast<double>(i % 120), 60, "a"});
    std::size_t n = 0;
    for (auto& c : clients) {
      city::personView p;
      p.ID = c.ss->avatar;
      const bool atGiver = n++ % 2 == 0;
      p.State.X = atGiver ? 3 : 10;
      p.State.Y = atGiver ? 3 : 100;
      view.foot.push_back(p);
      c.ss->jobs.job.reset();
      if (!atGiver) {
        city::job j;
        j.kind = &srv.jobs.Jobs[1];
        j.target = true;
        j.tx = 100;
        j.ty = 10;
        j.seen = false;
        c.ss->jobs.job = j;
      }
    }
    for (int i = 0; i < police; ++i) {
      city::carView cop;
      cop.ID = 900000 + static_cast<std::uint32_t>(i);
      cop.Police = true;
      cop.State.X = 1000 + i;  // out of sight: every test looks at every car
      view.cars.push_back(cop);
    }
    view.index();
  }
};

void JobsStep(benchmark::State& state) {
  static scene s;
  city::Server& srv = *s.fx.srv;
  const std::vector<std::uint32_t> none;
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    srv.jobsTick(s.view, none);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    ++srv.tick;
  }
  state.counters["budget_share"] = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
}
BENCHMARK(JobsStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The door stops at the load scale: the --scale city's places, 500 players on foot and 4 000
// walkers, a quarter of them at doors (their stops already decided, as in the steady state:
// a walker stays at a door for many passes) and the rest on the way between them.
// Variants: the bank doors alone (what the server runs now), and every kind of door the
// places hold (homes, estate offices and plots as well), as later features register them.
// Counters:
//   budget_share  one doorStops call over the tick period (1/30 s)
//   per_tick      the same spread over the traffic settings' every_ticks ticks between calls
//   doors         doors in the index
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/rand.h"
#include "city.h"
#include "city/places.h"
#include "city/server_fixture.h"
#include "mapgen/fixture.h"

namespace {

constexpr int players = 500;
constexpr int walkers = 4000;
constexpr double tickSeconds = 1.0 / 30;

struct scene {
  servertest::fixture fx{[](city::Config& c) { c.StatsEvery = 0; }};
  city::world view;

  explicit scene(bool everyKind) {
    city::Server& srv = *fx.srv;
    const std::string dir = mapgen::fixture::scratch("bench", "scale-city");
    mapgen::Options opt;
    opt.Scale = true;
    if (auto r = mapgen::Write(mapgen::Generate(opt), dir, 1); !r) std::abort();
    srv.places = city::LoadPlaces(dir).value();
    city::Banks banks = city::LoadBanks(std::string(CITY_SOURCE_DIR) + "/data/banks.json").value().value();
    srv.useBanks(banks);
    city::doorRules rules = srv.doorRulesOf();
    if (everyKind) rules.homes = rules.estate = rules.plots = rules.banks;
    srv.doors.index = city::newDoorIndex(srv.places, rules);
    std::vector<city::Point> doors;
    for (const auto& p : srv.places.Banks) doors.push_back(p);
    if (everyKind) {
      for (const auto& p : srv.places.Homes) doors.push_back({p.X, p.Y});
      for (const auto& p : srv.places.Estate) doors.push_back(p);
      for (const auto& p : srv.places.Plots) doors.push_back({p.X, p.Y});
    }
    base::Pcg rng(1, 2);
    const double w = mapgen::ScaleExtent.Width, h = mapgen::ScaleExtent.Height;
    for (int i = 0; i < players; ++i) {
      city::personView p;
      p.ID = 1 + static_cast<std::uint32_t>(i);
      p.State.X = rng.uniform() * w;
      p.State.Y = rng.uniform() * h;
      view.foot.push_back(p);
    }
    for (int i = 0; i < walkers; ++i) {
      traffic::Walker k;
      k.ID = 10000 + static_cast<std::uint32_t>(i);
      if (i % 4 == 0 && !doors.empty()) {
        const city::Point& d = doors[rng.below(doors.size())];
        k.X = d.X + 0.5;
        k.Y = d.Y;
      } else {
        k.X = rng.uniform() * w;
        k.Y = rng.uniform() * h;
      }
      srv.walkers[k.ID] = 0;
      view.people.push_back(k);
    }
    srv.doorStops(view);  // the walkers at doors have met them
    srv.zones[0].inbox.clear();
  }
};

void DoorStops(benchmark::State& state) {
  static scene banksOnly(false), everyKind(true);
  scene& s = state.range(0) == 0 ? banksOnly : everyKind;
  city::Server& srv = *s.fx.srv;
  double seconds = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    srv.doorStops(s.view);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++calls;
    state.PauseTiming();
    srv.zones[0].inbox.clear();
    state.ResumeTiming();
  }
  const double share = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["budget_share"] = share;
  state.counters["per_tick"] = share / static_cast<double>(std::max<std::int64_t>(1, srv.cfg.Traffic.EveryTicks));
  state.counters["doors"] = static_cast<double>(srv.doors.index.size());
}
BENCHMARK(DoorStops)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The population rounds and the car signals at full scale: 500 players spread over the large
// generated city, 2 000 NPC cars and 4 000 walkers (the limits of the populated load
// settings), on a server in process. Counters:
//   budget_share  one call's time over the tick period (1/30 s): the rounds' target is at most
//                 0.05, the signals' (every player honking) at most 0.02
//   cars, walkers the population the call worked on
//   allocs        operator new calls per call
// TrafficAndPeople times one steady round of both managers after a tick of the world, as
// the server runs them, with both limits reached; Signals times carSignals over a view in
// which every player's car honks, one tick after another, so cooldowns run as they do in play.
//
// With the bundled spawn_min (70 blocks) and 500 players spread over the city, hardly a lane
// point lies that far from every player, so the scene is filled with the cars' spawn_min 0
// and measured with the bundled value. FailingSpawns measures that crowd with room left under
// both limits and no NPC near anyone (empty views): every player makes all its attempts
// (spawn_per_round car attempts of 20 tries, the patrol's, spawn_per_round pedestrian rounds)
// and nearly all fail, the most work the rounds can do; what a call makes is taken away again
// outside the timing. WholeTick times whole ticks of that scene (the NPC rounds apart) and
// Snapshots the snapshots of one phase tick, to see where the tick's own time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "city/server_fixture.h"
#include "support/large_city.h"
#include "support/alloc_count.h"
#include "traffic/graph.h"

namespace {

constexpr int players = 500;
constexpr double tickSeconds = 1.0 / 30;

// The populated server: players joined at spread spawns, the limits filled.
struct scene {
  servertest::fixture fx;
  std::vector<servertest::client> clients;
  std::vector<city::spotXY> spots;

  scene()
      : fx(
            [](city::Config& c) {
              c.ZonesX = 8;
              c.MaxPlayers = 512;
              c.Traffic.MaxCars = 2000;
              c.People.Max = 4000;
              c.Traffic.EveryTicks = 0;  // the benchmark runs the rounds itself
              c.StatsEvery = 0;
            },
            {}, mapdata::Load(benchcity::largeCity("npc")).value(), traffic::Load(benchcity::largeCity("npc")).value()) {
    clients = benchcity::joinSpread(fx, players, false);
    tick();
    spots = fx.srv->playerSpots(*fx.srv->last);
    if (spots.size() != players) std::abort();
    city::Config& c = fx.srv->cfg;
    const double carMin = c.Traffic.SpawnMin;
    c.Traffic.SpawnMin = 0;
    for (int i = 0; i < 40 && (fx.srv->npcs.npc.size() < 2000 || fx.srv->walkers.size() < 4000); ++i) {
      rounds();
      tick();
    }
    c.Traffic.SpawnMin = carMin;
  }
  void tick() {
    fx.tick();
    for (auto& c : clients) (void)c.conn->take();
  }
  void rounds() {
    fx.srv->manageTraffic(spots, fx.srv->last->cars);
    fx.srv->managePeople(spots, fx.srv->last->people);
  }
};

scene& theScene() {
  static scene s;
  return s;
}

void report(benchmark::State& state, double seconds, std::uint64_t allocs, std::uint64_t calls) {
  const city::Server& srv = *theScene().fx.srv;
  state.counters["budget_share"] = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["cars"] = static_cast<double>(srv.npcs.npc.size());
  state.counters["walkers"] = static_cast<double>(srv.walkers.size());
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
}

void TrafficAndPeople(benchmark::State& state) {
  scene& s = theScene();
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.tick();
    state.ResumeTiming();
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    s.rounds();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
  }
  report(state, seconds, allocs, calls);
}

void FailingSpawns(benchmark::State& state) {
  scene& s = theScene();
  city::Server& srv = *s.fx.srv;
  city::TrafficConfig& t = srv.cfg.Traffic;
  city::PeopleConfig& p = srv.cfg.People;
  const std::int64_t maxCars = t.MaxCars, maxPeople = p.Max;
  t.MaxCars = p.Max = std::numeric_limits<std::int64_t>::max();
  // Views without a single NPC: every player counts none and makes every attempt.
  const std::vector<city::carView> noCars;
  const std::vector<traffic::Walker> noPeople;
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.tick();
    const std::unordered_set<std::uint32_t> carsBefore = srv.npcs.npc;
    const city::zoneMap walkersBefore = srv.walkers;
    state.ResumeTiming();
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    srv.manageTraffic(s.spots, noCars);
    srv.managePeople(s.spots, noPeople);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    state.PauseTiming();
    // What the call made goes again, so every call starts from the same population.
    std::vector<std::uint32_t> made;
    for (std::uint32_t id : srv.npcs.npc)
      if (!carsBefore.contains(id)) made.push_back(id);
    for (std::uint32_t id : made) srv.removeNPC(id);
    made.clear();
    for (const auto& [id, z] : srv.walkers)
      if (!walkersBefore.contains(id)) made.push_back(id);
    for (std::uint32_t id : made) srv.dropWalker(id);
    state.ResumeTiming();
  }
  t.MaxCars = maxCars;
  p.Max = maxPeople;
  report(state, seconds, allocs, calls);
}

void Signals(benchmark::State& state) {
  scene& s = theScene();
  city::Server& srv = *s.fx.srv;
  city::world honking = *srv.last;
  for (city::carView& v : honking.cars) v.Horn = srv.avatars.contains(v.ID);
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    srv.last = honking;
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    srv.carSignals(s.fx.now(), *srv.last);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    state.PauseTiming();
    ++srv.tick;
    for (auto& z : srv.zones) z.inbox.clear();
    for (auto& c : s.clients) (void)c.conn->take();
    state.ResumeTiming();
  }
  report(state, seconds, allocs, calls);
}

// One whole tick of the populated server (zones, hand-over, every feature, the snapshots of
// the tick's phase) on the fixture's pool of two threads, with the NPC rounds left out.
void WholeTick(benchmark::State& state) {
  scene& s = theScene();
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    s.fx.tick();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    state.PauseTiming();
    for (auto& c : s.clients) (void)c.conn->take();
    state.ResumeTiming();
  }
  report(state, seconds, allocs, calls);
}

// The snapshots of one phase tick, every phase in turn, on the last world view.
void Snapshots(benchmark::State& state) {
  scene& s = theScene();
  city::Server& srv = *s.fx.srv;
  const auto every = static_cast<std::uint32_t>(std::max<std::int64_t>(1, srv.cfg.SnapshotEvery));
  std::uint32_t slot = 0;
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    srv.sendSnapshots(s.fx.now(), *srv.last, slot);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    slot = (slot + 1) % every;
    state.PauseTiming();
    for (auto& c : s.clients) (void)c.conn->take();
    state.ResumeTiming();
  }
  report(state, seconds, allocs, calls);
}

BENCHMARK(TrafficAndPeople)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(WholeTick)->Unit(benchmark::kMicrosecond)->Iterations(150);
BENCHMARK(Snapshots)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(Signals)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(FailingSpawns)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();

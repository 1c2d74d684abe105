// The per-tick steps of the street at full scale: 500 players on foot spread over the large
// generated city (100 of them holding the hold key, none robbing yet), 4 000 walkers and 500
// pickups about them, on a server in process. Counters:
//   budget_share  one tick's steps over the tick period (1/30 s): the target is at most 0.02
//   doors_share   the door stops alone (the bundled banks.json's branches of the city); they
//                 run on one tick in every_ticks, and budget_share counts them on every one
//   plain_share   the same for the starters' plain target scan alone (robbable per starter),
//                 the baseline the one-pass search replaces
//   takes         pickups taken per call
//   allocs        operator new calls per call
// StreetSteps times robberies and pickUp as the tick runs them, one after the other, over the
// same view every call: every holder searches for a target (the robberies it started are
// cleared between calls, so each call does the search) and every taker looks for pickups;
// the takes are given back between calls. The door stops follow: one walker in sixteen stands
// at a branch's door, seen there since the first call, as a walker lingers over many passes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/rand.h"
#include "city/banks.h"
#include "city/places.h"
#include "city/server_fixture.h"
#include "support/alloc_count.h"
#include "support/large_city.h"
#include "traffic/graph.h"

namespace {

constexpr int players = 500;
constexpr int holders = 100;
constexpr int walkerCount = 4000;
constexpr int pickupCount = 500;
constexpr double tickSeconds = 1.0 / 30;

struct scene {
  servertest::fixture fx;
  std::vector<servertest::client> clients;
  city::world w;
  decltype(city::Server::pickups) pickups;

  scene()
      : fx(
            [](city::Config& c) {
              c.ZonesX = 8;
              c.MaxPlayers = 512;
              c.Traffic.EveryTicks = 0;  // no NPCs of the server's own: the view is the scene's
              c.StatsEvery = 0;
            },
            {}, mapdata::Load(benchcity::largeCity("street")).value(),
            traffic::Load(benchcity::largeCity("street")).value()) {
    city::Server& srv = *fx.srv;
    clients = benchcity::joinSpread(fx, players, true);
    fx.tick();
    w = *srv.last;
    if (w.foot.size() != players) std::abort();
    for (std::size_t i = 0; i < holders; ++i) w.foot[i].Holding = true;
    // Walkers and pickups around the players, as the population keeps them.
    base::Pcg rng(7, 9);
    auto near = [&](double r) {
      const city::personView& p = w.foot[rng.intn(players)];
      return city::Point{p.State.X + (2 * rng.uniform() - 1) * r, p.State.Y + (2 * rng.uniform() - 1) * r};
    };
    srv.places = city::LoadPlaces(benchcity::largeCity("street")).value();
    srv.useBanks(city::LoadBanks(servertest::data("banks.json")).value());
    srv.doors.index = city::newDoorIndex(srv.places, srv.doorRulesOf());
    for (int i = 0; i < walkerCount; ++i) {
      traffic::Walker k;
      k.ID = 3000000 + static_cast<std::uint32_t>(i);
      city::Point at = near(40);
      if (i % 16 == 0 && !srv.places.Banks.empty()) {
        at = srv.places.Banks[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(srv.places.Banks.size())))];
        at.X += 0.5;
      }
      srv.walkers[k.ID] = 0;
      k.X = at.X;
      k.Y = at.Y;
      k.Wallet = rng.intn(60);
      k.Vitals.Health = 100;
      w.people.push_back(k);
    }
    for (int i = 0; i < pickupCount; ++i) {
      const std::uint32_t id = 4000000 + static_cast<std::uint32_t>(i);
      // One in ten lies at a walker's feet: it is taken, at the cost of its entry's offer.
      city::Point at = near(40);
      if (i % 10 == 0) {
        const traffic::Walker& k = w.people[static_cast<std::size_t>(rng.intn(walkerCount))];
        at = {k.X, k.Y};
      }
      srv.pickups[id] = {id, at.X, at.Y, 1 + rng.intn(100), false};
    }
    pickups = srv.pickups;
  }
  // Puts the scene back as it was before a call.
  void reset() {
    city::Server& srv = *fx.srv;
    fx.pump();
    srv.drainEvents(fx.now());
    srv.pickups = pickups;
    for (const auto& c : clients) c.ss->robs = {};
    srv.robs.robbedAt.clear();
    srv.crimes.clear();
    for (auto& z : srv.zones) z.inbox.clear();
  }
};

scene& theScene() {
  static scene s;
  return s;
}

void StreetSteps(benchmark::State& state) {
  scene& s = theScene();
  city::Server& srv = *s.fx.srv;
  double seconds = 0, plain = 0, doors = 0;
  std::uint64_t allocs = 0, calls = 0, takes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    srv.robberies(s.w);
    srv.pickUp(s.w);
    const auto t2 = std::chrono::steady_clock::now();
    srv.doorStops(s.w);
    const auto t3 = std::chrono::steady_clock::now();
    seconds += std::chrono::duration<double>(t3 - t0).count();
    doors += std::chrono::duration<double>(t3 - t2).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    state.PauseTiming();
    for (const auto& [id, p] : srv.pickups) takes += p.busy;
    const auto t1 = std::chrono::steady_clock::now();
    int found = 0;
    for (std::size_t i = 0; i < holders; ++i) found += srv.robbable(s.w.foot[i], s.w).found;
    plain += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    benchmark::DoNotOptimize(found);
    state.ResumeTiming();
  }
  state.counters["budget_share"] = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["doors_share"] = doors / static_cast<double>(calls) / tickSeconds;
  state.counters["plain_share"] = plain / static_cast<double>(calls) / tickSeconds;
  state.counters["takes"] = static_cast<double>(takes) / static_cast<double>(calls);
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
}

BENCHMARK(StreetSteps)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();

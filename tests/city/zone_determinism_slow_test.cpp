// One seed gives one world: the same populated city stepped on 1 thread and on 8, and run
// twice, shows the same world view at every tick; so do crowded strips that share out their
// work among the threads.
#include <gtest/gtest.h>

#include "city/zone_scene.h"

namespace {

constexpr int ticks = 5000;
constexpr int zones = 8;

std::vector<std::uint64_t> run(const zonetest::Rules& rules, std::size_t threads) {
  zonetest::Phase ph(rules, zones, threads);
  zonetest::Crowd crowd(ph, 42);
  crowd.addCars(200, 4);
  crowd.addWalkers(400, 4);
  const city::zoneMap start = ph.entZone;
  std::vector<std::uint64_t> hashes;
  hashes.reserve(ticks);
  for (int t = 0; t < ticks; ++t) {
    crowd.sendInputs();
    ph.run();
    hashes.push_back(zonetest::hashTick(ph));
  }
  // The scene is alive: cars crossed strips, the view changed, and everyone is still there.
  int moved = 0;
  for (const auto& [id, z] : start) moved += ph.entZone.at(id) != z;
  EXPECT_GT(moved, 10);
  EXPECT_NE(hashes.front(), hashes.back());
  EXPECT_EQ(ph.w.cars.size(), 204u);
  EXPECT_EQ(ph.w.people.size() + ph.w.foot.size(), 404u);
  return hashes;
}

TEST(Determinism, OneThreadEightThreadsAndARerunSeeTheSameWorldAtEveryTick) {
  const zonetest::Rules rules = zonetest::cityRules("determinism", true);
  const std::vector<std::uint64_t> one = run(rules, 1), eight = run(rules, 8), again = run(rules, 8);
  ASSERT_EQ(one.size(), static_cast<std::size_t>(ticks));
  for (int t = 0; t < ticks; ++t) {
    ASSERT_EQ(one[static_cast<std::size_t>(t)], eight[static_cast<std::size_t>(t)]) << "1 vs 8 threads, tick " << t;
    ASSERT_EQ(eight[static_cast<std::size_t>(t)], again[static_cast<std::size_t>(t)]) << "rerun, tick " << t;
  }
}

TEST(Determinism, ZonesThatShareOutTheirCrowdsWorkSeeTheSameWorldAsOneThread) {
  // Two strips crowded enough that each splits its walkers' car hits among idle threads.
  const zonetest::Rules rules = zonetest::cityRules("determinism-shared", true);
  auto run = [&](std::size_t threads) {
    zonetest::Phase ph(rules, 2, threads);
    zonetest::Crowd crowd(ph, 9);
    crowd.addCars(300, 2);
    crowd.addWalkers(1200, 2);
    std::vector<std::uint64_t> hashes;
    for (int t = 0; t < 400; ++t) {
      crowd.sendInputs();
      ph.run();
      hashes.push_back(zonetest::hashTick(ph));
    }
    EXPECT_GE(ph.zones[0].walkers.size() + ph.zones[1].walkers.size(), 1000u);
    return hashes;
  };
  const std::vector<std::uint64_t> one = run(1), four = run(4);
  ASSERT_EQ(one.size(), four.size());
  for (std::size_t t = 0; t < one.size(); ++t) ASSERT_EQ(one[t], four[t]) << "1 vs 4 threads, tick " << t;
}

}  // namespace

// One seed gives one world: the same populated city stepped on 1 thread and on 8, and run
// twice, shows the same world view at every tick.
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

}  // namespace

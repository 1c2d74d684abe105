// Spawn points on the generated city's lanes.
#include <gtest/gtest.h>

#include <set>

#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::fixture;
using spot = std::tuple<double, double, double>;

fixture onSmallCity() {
  const std::string dir = mapgen::fixture::smallCity("city-spawn");
  return fixture({}, {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
}

// n cars spawned as the welcome spawns them, ticking between them or not; their ids go to ids.
std::vector<spot> spawnCars(fixture& fx, int n, bool tickBetween, std::vector<std::uint32_t>* ids = nullptr) {
  const sim::CarParams& p = fx.srv->vehicles.Models[0];
  std::vector<spot> got;
  for (int i = 0; i < n; ++i) {
    auto [x, y, h] = fx.srv->spawnPoint(p);
    got.emplace_back(x, y, h);
    const std::uint32_t id = fx.srv->newID();
    if (ids) ids->push_back(id);
    city::command add;
    add.add = std::make_unique<city::Car>(city::NewCar(id, 0, sim::NewState(p, x, y, h)));
    fx.srv->zones[static_cast<std::size_t>(fx.srv->zoneOf(x))].inbox.push_back(std::move(add));
    if (tickBetween) fx.tick();
  }
  return got;
}

TEST(Spawn, ABurstInOneTickTakesTheSameSpotsAsOneJoinPerTick) {
  // Parked player cars do not move, so both ways must hand out the same spots in the same
  // order: the nearest free lane samples to the centre.
  fixture burst = onSmallCity(), spread = onSmallCity();
  const auto once = spawnCars(burst, 40, false);
  const auto apart = spawnCars(spread, 40, true);
  EXPECT_EQ(once, apart);
  EXPECT_EQ(std::set<spot>(once.begin(), once.end()).size(), once.size()) << "two cars on one spot";
}

TEST(Spawn, ASpotLeftFreeIsTakenAgainNextTick) {
  fixture fx = onSmallCity();
  std::vector<std::uint32_t> ids;
  const auto first = spawnCars(fx, 5, false, &ids);
  fx.tick();
  city::command remove;
  remove.remove = ids[0];
  fx.srv->zones[static_cast<std::size_t>(fx.srv->zoneOf(std::get<0>(first[0])))].inbox.push_back(std::move(remove));
  fx.tick();
  EXPECT_EQ(spawnCars(fx, 1, false).at(0), first[0]);
}

}  // namespace

#include "city/zone_phase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace city {

std::vector<Zone> NewZones(std::int64_t n, double width) {
  if (n < 1) n = 1;
  std::vector<Zone> zones;
  zones.reserve(static_cast<std::size_t>(n));
  const double inf = std::numeric_limits<double>::infinity();
  // One strip's width times its index, not index times width over n: the two round apart in
  // the last place, and an entity near an edge would change zones with the formula.
  const double strip = width / static_cast<double>(n);
  for (std::int64_t i = 0; i < n; ++i) {
    const double x0 = i == 0 ? -inf : static_cast<double>(i) * strip;
    const double x1 = i == n - 1 ? inf : static_cast<double>(i + 1) * strip;
    zones.emplace_back(static_cast<int>(i), x0, x1);
  }
  return zones;
}

int zoneOf(std::span<const Zone> zones, double x) {
  for (const Zone& z : zones)
    if (z.Owns(x)) return z.Index;
  return zones.empty() ? 0 : zones.back().Index;
}

double tickTime(std::uint32_t tick, double tickRate) { return tickRate > 0 ? static_cast<double>(tick) / tickRate : 0; }

void stepZones(base::Pool& pool, std::span<Zone> zones, const stepEnv& env) {
  pool.run(zones.size(), [&](std::size_t i) { zones[i].step(env); });
}

namespace {

// Sends every record of a leaving list to the zone that owns its x with an add command,
// records that zone, and shows the record in the world view.
template <class T, class V>
void handOver(std::span<Zone> zones, std::vector<T>& leavingList, std::unique_ptr<T> command::*part, zoneMap& where,
              std::vector<V>& shownList, std::size_t& at) {
  for (T& rec : leavingList) {
    Zone& to = zones[static_cast<std::size_t>(zoneOf(zones, xOf(rec)))];
    where[rec.ID] = to.Index;
    shownList[at++] = shown(rec);
    command c;
    c.*part = std::make_unique<T>(std::move(rec));
    to.inbox.push_back(std::move(c));
  }
  leavingList.clear();
}

// Sizes a list of the view for the hand-overs and the zones' own views. The entries already
// there are kept to be overwritten, so a warm view constructs and destroys nothing.
template <class T, class V>
void makeRoom(std::span<Zone> zones, std::vector<T> Zone::*leavingList, std::vector<V> Zone::*list,
              std::vector<V>& to) {
  std::size_t n = 0;
  for (const Zone& z : zones) n += (z.*leavingList).size() + (z.*list).size();
  to.resize(n);
}

// The zones' own views follow the hand-overs, zone by zone; each zone copies into its own
// place, so the zones may copy in parallel.
template <class V>
void copyInto(std::span<Zone> zones, std::size_t i, std::vector<V> Zone::*list, std::vector<V>& to) {
  std::size_t at = to.size();
  for (std::size_t j = zones.size(); j-- > i;) at -= (zones[j].*list).size();
  std::copy((zones[i].*list).begin(), (zones[i].*list).end(), to.begin() + static_cast<std::ptrdiff_t>(at));
}

// run(n, fn) calls fn(i) once for every zone i, in any order.
template <class Run>
void buildWith(std::span<Zone> zones, zoneMap& entZone, zoneMap& walkers, world& w, Run&& run) {
  makeRoom(zones, &Zone::leaving, &Zone::view, w.cars);
  makeRoom(zones, &Zone::leavingPersons, &Zone::foot, w.foot);
  makeRoom(zones, &Zone::leavingPeople, &Zone::people, w.people);
  w.changed();
  std::size_t cars = 0, foot = 0, people = 0;
  for (Zone& z : zones) {
    handOver(zones, z.leavingPeople, &command::addWalker, walkers, w.people, people);
    handOver(zones, z.leaving, &command::add, entZone, w.cars, cars);
    handOver(zones, z.leavingPersons, &command::addPerson, entZone, w.foot, foot);
  }
  run(zones.size(), [&](std::size_t i) {
    copyInto(zones, i, &Zone::view, w.cars);
    copyInto(zones, i, &Zone::foot, w.foot);
    copyInto(zones, i, &Zone::people, w.people);
  });
}

}  // namespace

void buildWorld(std::span<Zone> zones, zoneMap& entZone, zoneMap& walkers, world& w) {
  buildWith(zones, entZone, walkers, w, [](std::size_t n, auto&& fn) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
  });
}

void buildWorld(base::Pool& pool, std::span<Zone> zones, zoneMap& entZone, zoneMap& walkers, world& w) {
  buildWith(zones, entZone, walkers, w, [&](std::size_t n, auto&& fn) { pool.run(n, fn); });
}

void forgetGone(std::span<const Zone> zones, zoneMap& entZone, zoneMap& walkers,
                std::unordered_set<std::uint32_t>& ids) {
  for (const Zone& z : zones) {
    for (std::uint32_t id : z.gone) {
      walkers.erase(id);
      entZone.erase(id);
      ids.erase(id);
    }
  }
}

}  // namespace city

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

// One kind of entity as the hand-over moves it: its leaving list, its add command, the zone's
// own views of it, its list in the world view, and where the server records its zone.
template <class T, class V>
struct kind {
  std::size_t index;  // of the zone's handOver records
  std::vector<T> Zone::*leaving;
  std::unique_ptr<T> command::*part;
  std::vector<V> Zone::*own;
  std::vector<V> world::*to;
  bool walker;
};
// In the order the hand-over takes them from each zone.
constexpr kind<traffic::Walker, traffic::Walker> walkerKind{
    0, &Zone::leavingPeople, &command::addWalker, &Zone::people, &world::people, true};
constexpr kind<Car, carView> carKind{1, &Zone::leaving, &command::add, &Zone::view, &world::cars, false};
constexpr kind<Person, personView> personKind{2,           &Zone::leavingPersons, &command::addPerson,
                                              &Zone::foot, &world::foot,          false};

template <class Fn>
void eachKind(Fn&& fn) {
  fn(walkerKind);
  fn(carKind);
  fn(personKind);
}

// Sizes one list of the view and gives every zone its places in it: the hand-overs of all
// zones first, zone by zone, then the zones' own views. Entries already there are kept to be
// overwritten, so a warm view constructs and destroys nothing.
template <class T, class V>
void layOut(std::span<Zone> zones, const kind<T, V>& k, world& w) {
  std::size_t at = 0;
  for (Zone& z : zones) {
    z.handOvers[k.index].handedAt = at;
    at += (z.*k.leaving).size();
  }
  for (Zone& z : zones) {
    z.handOvers[k.index].ownAt = at;
    at += (z.*k.own).size();
  }
  (w.*k.to).resize(at);
}

// Works out and records the new zone of every record that left this zone.
template <class T, class V>
void route(std::span<const Zone> zones, const kind<T, V>& k, Zone& from, zoneMap& entZone, zoneMap& walkers) {
  zoneMap& where = k.walker ? walkers : entZone;
  std::vector<int>& to = from.handOvers[k.index].to;
  to.clear();
  for (const T& rec : from.*k.leaving) {
    to.push_back(zoneOf(zones, xOf(rec)));
    where[rec.ID] = to.back();
  }
}

// Zone d takes the records of this kind that left zone `from` for it: each goes into d's
// inbox in an add command, and its view into its place in the world view.
template <class T, class V>
void enter(Zone& from, const kind<T, V>& k, Zone& d, world& w) {
  const Zone::handOver& h = from.handOvers[k.index];
  std::vector<T>& leaving = from.*k.leaving;
  for (std::size_t j = 0; j < leaving.size(); ++j) {
    if (h.to[j] != d.Index) continue;
    (w.*k.to)[h.handedAt + j] = shown(leaving[j]);
    command c;
    c.*k.part = std::make_unique<T>(std::move(leaving[j]));
    d.inbox.push_back(std::move(c));
  }
}

template <class T, class V>
void copyOwn(const Zone& z, const kind<T, V>& k, world& w) {
  const std::vector<V>& own = z.*k.own;
  std::copy(own.begin(), own.end(), (w.*k.to).begin() + static_cast<std::ptrdiff_t>(z.handOvers[k.index].ownAt));
}

}  // namespace

void buildWorld(base::Pool& pool, std::span<Zone> zones, zoneMap& entZone, zoneMap& walkers, world& w) {
  // The layout of the view and every record's new zone come first, on this thread (the maps
  // of where entities live are shared); then every zone at once takes what enters it and
  // copies its own views, each task writing only its own inbox and its own places in the view.
  eachKind([&](const auto& k) { layOut(zones, k, w); });
  w.changed();
  for (Zone& z : zones) eachKind([&](const auto& k) { route(zones, k, z, entZone, walkers); });
  pool.run(zones.size(), [&](std::size_t i) {
    for (Zone& from : zones) eachKind([&](const auto& k) { enter(from, k, zones[i], w); });
    eachKind([&](const auto& k) { copyOwn(zones[i], k, w); });
  });
  for (Zone& z : zones) eachKind([&](const auto& k) { (z.*k.leaving).clear(); });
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

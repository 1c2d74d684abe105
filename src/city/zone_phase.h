// The zone phase of a tick: every zone steps on its own task, then the tick thread hands over
// what crossed a strip edge and builds the world view.
//
// The phase works on the zones and on the server's maps of where entities live (entZone for
// cars and persons, walkers for walkers, both identifier → zone index) and of the live
// identifiers; the server owns them and passes them in, so a test runs the phase headless.
// Nothing here draws random numbers: the zones use their own generators, so the outcome is
// the same whatever the pool's size. Every zone has finished its step before any output is
// read, and the tick thread writes an inbox only while no zone task runs.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/pool.h"
#include "city/world.h"
#include "city/zone.h"

namespace city {

// Identifier → index of the zone that holds the entity.
using zoneMap = std::unordered_map<std::uint32_t, int>;

// n zones (at least 1) cutting a map of this width into equal strips; the first reaches to
// minus infinity and the last to plus infinity, so every x has exactly one owner.
std::vector<Zone> NewZones(std::int64_t n, double width);

// The first zone that owns x; the last zone when none does (x is not a number).
int zoneOf(std::span<const Zone> zones, double x);

// The simulated time of tick number `tick`, in seconds.
double tickTime(std::uint32_t tick, double tickRate);

// Runs every zone's step on the pool, one task per zone, and returns once all have ended.
// Zone i steps on the pool's thread i mod threads() every tick, and takes in what enters it on
// that thread too (buildWorld), so its entities stay in that core's cache from tick to tick;
// handed from thread to thread they cost a zone step half as much again on 8 busy cores.
void stepZones(base::Pool& pool, std::span<Zone> zones, const stepEnv& env);

// Hands over the entities that left their zones (to zoneOf their x, recorded in entZone and
// walkers) and fills w: first the handed-over entities, zone by zone, walkers then cars then
// persons; then every zone's own views in zone order. Every inbox receives its add commands
// in that same order. The zones take in what enters them and copy their views in parallel on
// the pool; the outcome is the same on any number of threads. w's previous contents are
// replaced (its entries are reused, so a warm view takes no memory).
void buildWorld(base::Pool& pool, std::span<Zone> zones, zoneMap& entZone, zoneMap& walkers, world& w);

// Forgets the bodies the zones removed in this step.
void forgetGone(std::span<const Zone> zones, zoneMap& entZone, zoneMap& walkers,
                std::unordered_set<std::uint32_t>& ids);

}  // namespace city

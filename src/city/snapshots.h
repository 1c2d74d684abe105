// Snapshots: what each player is sent of the world every snapshot_every ticks.
//
// Every tick the entities of the world view are filed into a grid of interest cells whose
// side is interest_radius, so the 3 × 3 cells around a player cover everything within the
// radius; the sessions whose phase falls on the tick are then encoded on parallel tasks, each
// session by exactly one task. A snapshot carries the nearest entities (people counting as
// twice as far), at most max_entities and never more than the 64 slots, each in a slot that
// stays the same for as long as the entity stays chosen, and deltas only against a snapshot
// the client acknowledged that is still in the session's history.
//
// Settings outside their range are made safe: an interest_radius of 0 or less (or not a
// number) shows no other entity, and a negative max_entities counts as 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/weapons.h"
#include "wire/snapshot.h"

namespace city {

// One encoder task handles this many due sessions; a tick with fewer runs one task.
inline constexpr std::size_t sessionsPerEncoder = 8;

// Encoder tasks for a tick with this many sessions due: one per sessionsPerEncoder (at least
// one), at most one per thread.
std::size_t encoderTasks(std::size_t due, std::size_t threads);

// The weapons of a body as its own view shows them.
void ownArms(wire::Own& own, const sim::Arms& arms);

// The interest cell of a coordinate; none for a radius that is not positive or a coordinate
// that is not a number or lies beyond any map.
std::optional<std::int64_t> interestCell(double v, double radius);

// How many entities a snapshot may carry under the max_entities setting.
std::size_t entityBound(std::int64_t maxEntities);

}  // namespace city

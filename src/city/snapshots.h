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
//
// Nothing here churns memory per client or per tick: the grid is one flat array of the
// tick's entities grouped by cell, and a session's slot table a small sorted array, both
// refilled in storage kept from the last tick.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/weapons.h"
#include "wire/snapshot.h"

namespace city {

// The interest grid of one tick. Entities are filed once each, in the order given, into the
// cell of their position; seal then groups them by cell in one flat array, each cell's
// entities in filing order. A cell is found through a table over the occupied cells' bounding
// box when that table is small, else by a binary search over the cells' keys (an entity far
// off the map must not make the table huge); both find the same entities in the same order.
class interestGrid {
 public:
  // Empties the grid for a tick with cells of this side (see interestCell).
  void clear(double radius);
  void add(const wire::Entity& e, double x, double y);
  // Ends the filing; cell may be called from any number of threads afterwards.
  void seal();
  std::span<const wire::Entity> cell(std::int64_t cx, std::int64_t cy) const;

 private:
  struct filed {
    std::uint64_t key;
    std::uint32_t seq;
    wire::Entity e;
  };
  static std::uint64_t key(std::int64_t cx, std::int64_t cy);
  void sealDense();
  void sealSparse();

  double radius_ = 0;
  std::vector<filed> filed_;
  std::vector<wire::Entity> ents_;  // grouped by cell
  std::int64_t x0_ = 0, y0_ = 0, x1_ = -1, y1_ = -1;
  bool dense_ = true;
  std::vector<std::uint32_t> starts_;  // dense: where each cell of the box begins in ents_, and the end
  std::vector<std::uint64_t> keys_;    // sparse: the cell key of each entry of ents_
};

// The slot of each entity a session's last snapshot carried: at most MaxSlots entries, sorted
// by entity in storage that is kept, so building a snapshot takes no memory.
class slotTable {
 public:
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  // The slot of this entity, or -1.
  int find(std::uint32_t id) const;
  // Rebuilt from scratch: every entity in sent whose slot the table marks as sent; of an
  // entity listed twice, the later entry counts. Returns how many entries were taken.
  int assign(std::span<const wire::Slotted> sent, const wire::Table& table);

 private:
  struct entry {
    std::uint32_t id;
    std::uint8_t slot;
    std::uint8_t seq;  // position in sent, for the later entry to win
  };
  std::vector<entry> entries_;
};

// Slots, one bit each, that a snapshot being built keeps from the last one and has not given
// out again yet.
struct slotMask {
  std::uint64_t bits = 0;
  void clear() { bits = 0; }
};

// One encoder task handles this many due sessions; a tick with fewer runs one task.
inline constexpr std::size_t sessionsPerEncoder = 8;
// The world's entities are encoded in tasks of at least this many (tens of microseconds of
// work, well above what waking a pool thread costs the tick).
inline constexpr std::size_t entitiesPerEncoder = 512;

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

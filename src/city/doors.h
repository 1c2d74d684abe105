// Doors: the points where passing pedestrians now and then stop for a few seconds, as if they
// went in (bank branches, homes, estate offices, business plots).
//
// There is one door index for the whole server, built once at start from the places and the
// door settings of each rule file that was loaded; it never changes afterwards. A kind of
// door exists only when its rule file was loaded. Doors are filed under the 8-block cell of
// their point, and a lookup scans the 3 x 3 cells around a point in a fixed order, so a reach
// above 8 blocks is not fully honoured.
//
// A feature with doors fills its member of doorRules from its rule file where the server is
// built (doorRulesOf, doors.cpp); newDoorIndex adds every kind in its fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "city/grid.h"
#include "city/places.h"

namespace city {

struct door {
  double X = 0, Y = 0;      // the door's point
  double Reach = 0;         // blocks within which a walker is at the door
  double Share = 0;         // chance that a walker at the door stops
  double Min = 0, Max = 0;  // range of a stop's length, seconds
};

// The door settings of one rule file.
struct doorSettings {
  double Reach = 0, Share = 0, Min = 0, Max = 0;
};

// Each kind's settings; absent when its rule file was not loaded.
struct doorRules {
  std::optional<doorSettings> banks;   // banks.json: the bank places
  std::optional<doorSettings> homes;   // flats.json: homes
  std::optional<doorSettings> estate;  // flats.json: estate offices
  std::optional<doorSettings> plots;   // business.json: business plots
};

class doorIndex {
 public:
  static constexpr double cell = 8;  // blocks

  // Files d under its point's cell, after the doors already there. A point that is not a
  // finite number within the cell range is never found, so it is not filed.
  void add(const door& d);
  // Done adding: a map of the occupied cells lets a lookup far from every door skip the
  // hash map (most walkers are). An add afterwards drops it again.
  void seal();
  // The first door, in the scan order (column offsets -1, 0, +1 outside, rows inside, each
  // cell's doors in order), whose point lies within its Reach of (x, y); null for none.
  const door* at(double x, double y) const;
  bool empty() const { return cells_.empty(); }
  std::size_t size() const { return count_; }

 private:
  bool inBox(std::int64_t cx, std::int64_t cy) const {
    return cx >= x0_ && cy >= y0_ && cx < x0_ + w_ && cy < y0_ + h_;
  }
  // The cell's bits of map_ (0 outside the box).
  std::uint8_t bits(std::int64_t cx, std::int64_t cy) const {
    return inBox(cx, cy) ? map_[static_cast<std::size_t>((cy - y0_) * w_ + (cx - x0_))] : 0;
  }
  bool occupied(std::int64_t cx, std::int64_t cy) const { return map_.empty() || (bits(cx, cy) & 1) != 0; }

  std::unordered_map<std::uint64_t, std::vector<door>> cells_;
  std::size_t count_ = 0;
  // Occupied cells over their bounding box, row by row; empty when not sealed (or too wide).
  std::vector<std::uint8_t> map_;
  std::int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
};

// Every bank point, then every home and every estate office, then every business plot, each
// kind only when its settings are present.
doorIndex newDoorIndex(const Places& p, const doorRules& r);

// The server's doors and the last door each walker was found at.
struct doorState {
  doorIndex index;
  // Walker -> the point of the last door it was at: it stops there at most once per visit.
  std::unordered_map<std::uint32_t, Point> doorSeen;
};

}  // namespace city

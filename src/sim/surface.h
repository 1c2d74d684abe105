// Point queries on the map, in blocks, for the physics.
//
// The map answers per fine cell; these turn a position in blocks into its fine cell. Every
// conversion goes through fineIndex, which keeps the float-to-integer cast defined for any
// double (huge, infinite or NaN positions read as cells far off the grid, which are Outside).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "mapdata/map.h"

namespace sim {

// Far beyond any grid Load accepts (at most 2^32 cells), yet well inside int64.
inline constexpr double farCells = 1099511627776.0;  // 2^40

// The fine cell index of a coordinate in blocks along one axis.
inline std::int64_t fineIndex(const mapdata::Map& m, double v) {
  const double f = std::floor(v * static_cast<double>(m.Sub));
  if (!(f > -farCells)) return -static_cast<std::int64_t>(farCells);
  if (f > farCells) return static_cast<std::int64_t>(farCells);
  return static_cast<std::int64_t>(f);
}

// Whether a point lies near enough to the grid that a body around it (at most MaxBodyBlocks)
// has exact cell indexes; every cell beyond is Outside. False for NaN.
inline bool nearGrid(const mapdata::Map& m, double x, double y) {
  const double sub = static_cast<double>(m.Sub);
  return std::fabs(x * sub) < farCells / 2 && std::fabs(y * sub) < farCells / 2;
}

// The surface code under a point.
inline std::uint8_t SurfaceAt(const mapdata::Map& m, double x, double y) {
  return m.FineAt(fineIndex(m, x), fineIndex(m, y));
}

// The level of a body at level `level` that now stands at the point.
inline double LevelAt(const mapdata::Map& m, double x, double y, double level) {
  return m.LevelAfter(fineIndex(m, x), fineIndex(m, y), level);
}

// Calls hit(sx) for the cells sx0..sx1 of row sy that are solid at the level, in ascending
// order, until one returns true; whether one did. The map's bit planes skip the open cells 64
// at a time.
template <class Hit>
inline bool forSolidCells(const mapdata::Map& m, std::int64_t sx0, std::int64_t sx1, std::int64_t sy, double level,
                          Hit&& hit) {
  for (std::int64_t base = sx0; base <= sx1; base += 64) {
    std::uint64_t bits = m.SolidRun(base, sy, level);
    if (sx1 - base < 63) bits &= (std::uint64_t{2} << (sx1 - base)) - 1;
    for (; bits != 0; bits &= bits - 1)
      if (hit(base + std::countr_zero(bits))) return true;
  }
  return false;
}

// Clamps v to [lo, hi]; NaN becomes lo. Unlike std::clamp it is defined when lo > hi (hi wins).
inline double clampTo(double v, double lo, double hi) {
  if (!(v > lo)) v = lo;
  return v > hi ? hi : v;
}

// A throttle or steer value: clamped to [-1, 1], NaN counts as no input.
inline double inputOf(double v) { return v == v ? clampTo(v, -1, 1) : 0; }

}  // namespace sim

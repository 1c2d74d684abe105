/*
 * Reads the parameters of bodies on foot and moves a body one step at a time. A step turns input
 * into heading and velocity, tries the x move and then the y move with CircleCollides, and last
 * looks up the level at the place reached. Between steps everything is kept in the caller's
 * PersonState.
 */
#include "sim/person.h"

#include <algorithm>
#include <cmath>

#include "base/file.h"
#include "base/format.h"
#include "sim/surface.h"
#include "sim/vehicles.h"

namespace sim {

base::Result<PersonParams> parsePersonParams(std::string_view text, std::string_view source) {
  PersonParams p;
  if (auto r = base::json::decodeInto(text, p); !r) return base::fail(base::wrap("parse person params", r.error()));
  // A collision test visits every fine cell under the body circle; a huge one would never end.
  if (p.Radius > MaxBodyBlocks)
    return base::fail(base::format("person params %s: radius must be at most 64 blocks", source));
  return p;
}

base::Result<PersonParams> LoadPersonParams(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read person params", text.error()));
  return parsePersonParams(*text, path);
}

void StepPerson(const PersonParams& p, PersonState& s, double throttle, double steer, bool jump,
                const mapdata::Map& m) {
  throttle = inputOf(throttle);
  steer = inputOf(steer);
  if (s.Down > 0) {
    s.Down = std::max(0.0, s.Down - p.Dt);
    throttle = 0;
    steer = 0;
    jump = false;
  }
  // A jump begun here already uses up one Dt of its time below; in the air the heading stays fixed
  // and throttle is ignored.
  if (s.Air <= 0 && jump) s.Air = p.JumpTime;
  double speed;
  if (s.Air > 0) {
    s.Air = std::max(0.0, s.Air - p.Dt);
    speed = p.JumpSpeed;
  } else {
    s.H += steer * p.TurnRate * p.Dt;
    speed = throttle * (throttle < 0 ? p.BackSpeed : p.RunSpeed);
  }
  s.VX = std::cos(s.H) * speed;
  s.VY = std::sin(s.H) * speed;

  const double nx = s.X + p.Dt * s.VX;
  if (CircleCollides(p.Radius, nx, s.Y, s.Level, m))
    s.VX = 0;
  else
    s.X = nx;
  // Starts from the x already settled, so two moves that are each clear alone cannot add up to a
  // diagonal into a corner.
  const double ny = s.Y + p.Dt * s.VY;
  if (CircleCollides(p.Radius, s.X, ny, s.Level, m))
    s.VY = 0;
  else
    s.Y = ny;

  s.Level = LevelAt(m, s.X, s.Y, s.Level);
}

bool CircleCollides(double r, double x, double y, double level, const mapdata::Map& m) {
  if (!nearGrid(m, x, y)) return r > 0;  // all Outside out there
  const double sub = static_cast<double>(m.Sub);
  const double r2 = r * r;
  const std::int64_t sy1 = fineIndex(m, y + r);
  const std::int64_t sx0 = fineIndex(m, x - r);
  const std::int64_t sx1 = fineIndex(m, x + r);
  for (std::int64_t sy = fineIndex(m, y - r); sy <= sy1; ++sy) {
    // Distance from the centre to the row's nearest edge, 0 inside it. With Sub 4, row 3 spans
    // 0.75 to 1: from y 0.5 that is 0.25, so a radius of 0.25 only touches and stays clear.
    const double cy = clampTo(y, static_cast<double>(sy) / sub, static_cast<double>(sy + 1) / sub) - y;
    const bool hit = forSolidCells(m, sx0, sx1, sy, level, [&](std::int64_t sx) {
      const double cx = clampTo(x, static_cast<double>(sx) / sub, static_cast<double>(sx + 1) / sub) - x;
      return cx * cx + cy * cy < r2;
    });
    if (hit) return true;
  }
  return false;
}

}  // namespace sim

/*
 * Advances a car by one time step over a grid map and tests its rotated rectangle against solid
 * cells. Step splits the velocity into forward and sideways parts, applies input, drag and grip,
 * turns, and then moves along X and Y separately, with Collides able to refuse the turn and each
 * move. Impacts lower the durability, and at zero Step ignores the input and brakes.
 */
#include "sim/car.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// -1, 0 or 1; sign(0) is 0, so a car at rest does not turn.
double signOf(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

// One move along one axis (pos, with velocity vel): refused with a bounce when the moved
// body would collide.
void moveAxis(const CarParams& p, CarState& s, const mapdata::Map& m, double CarState::*pos, double CarState::*vel) {
  CarState moved = s;
  moved.*pos += p.Dt * s.*vel;
  if (Collides(p, moved.X, moved.Y, s.H, s.Level, m)) {
    // Damage is counted before Bounce scales the speed. Only this axis is reversed, so a car
    // hitting a wall at a slant keeps sliding along it.
    impact(p, s, std::fabs(s.*vel));
    s.*vel = -(s.*vel) * p.Bounce;
    return;
  }
  s.*pos = moved.*pos;
}

}  // namespace

CarState NewState(const CarParams& p, double x, double y, double h) {
  CarState s;
  s.X = x;
  s.Y = y;
  s.H = h;
  s.Durability = p.Durability;
  return s;
}

void impact(const CarParams& p, CarState& s, double v) {
  if (v > p.DamageSpeed) s.Durability = std::max(0.0, s.Durability - (v - p.DamageSpeed) * p.DamagePerSpeed);
}

void Step(const CarParams& p, CarState& s, const CarInput& in, const mapdata::Map& m) {
  const double sn = std::sin(s.H);
  const double cs = std::cos(s.H);
  const bool destroyed = s.Durability <= 0;
  const double throttle = destroyed ? 0 : inputOf(in.Throttle);
  const double steer = destroyed ? 0 : inputOf(in.Steer);
  const bool brake = destroyed || in.Brake;

  double vf = cs * s.VX + sn * s.VY + throttle * p.Accel * p.Dt;
  if (brake) {
    const double cut = p.Dt * p.BrakeDecel;
    // A cut larger than the speed stops the car instead of reversing it: vf 0.3 with cut 0.5 gives
    // 0, not -0.2.
    if (cut > std::fabs(vf))
      vf = 0;
    else
      vf -= signOf(vf) * cut;
  }
  vf *= 1 - p.Drag * p.Dt;
  if (s.Raised > 0.5) vf *= 1 - p.SidewalkDrag * p.Dt;
  vf = clampTo(vf, -p.MaxSpeed * p.ReverseMaxRatio, p.MaxSpeed);
  // The share of sideways velocity lost in this step; above 1 it would reverse the slide.
  const double grip = clampTo(p.GripRate * p.Dt, 0, 1);

  const double factor = clampTo(std::fabs(vf) / p.TurnFullSpeed, 0, 1);
  // Turning scales with speed up to TurnFullSpeed, so half that speed turns half as fast, and
  // driving backwards flips the direction.
  const double heading = s.H + steer * p.TurnRate * factor * p.Dt * signOf(vf);
  if (heading != s.H && !Collides(p, s.X, s.Y, heading, s.Level, m)) s.H = heading;

  // The turn redirects the velocity only from the next step on: rotate with the old heading.
  const double vr = (-sn * s.VX + cs * s.VY) * (1 - grip);
  s.VX = cs * vf - sn * vr;
  s.VY = sn * vf + cs * vr;

  moveAxis(p, s, m, &CarState::X, &CarState::VX);
  moveAxis(p, s, m, &CarState::Y, &CarState::VY);

  s.Level = LevelAt(m, s.X, s.Y, s.Level);
  const double raised = s.Level < 0.5 && SurfaceAt(m, s.X, s.Y) == mapdata::Sidewalk ? 1 : 0;
  // Mounting and leaving a sidewalk each cost speed, once per change.
  if (raised != s.Raised) {
    s.VX *= p.CurbSpeedKeep;
    s.VY *= p.CurbSpeedKeep;
    s.Raised = raised;
  }
}

bool Collides(const CarParams& p, double x, double y, double h, double level, const mapdata::Map& m) {
  if (!nearGrid(m, x, y)) return true;  // all Outside out there
  const double c = std::cos(h);
  const double sn = std::sin(h);
  const double ac = std::fabs(c);
  const double as = std::fabs(sn);
  const double halfL = p.Length / 2;
  const double halfW = p.Width / 2;
  // Half extents of the upright box around the car: length 4 and width 2 give 2 by 1 at heading 0,
  // and 1 by 2 after a quarter turn.
  const double ex = as * halfW + ac * halfL;
  const double ey = ac * halfW + as * halfL;
  const double sub = static_cast<double>(m.Sub);
  const double hs = 0.5 / sub;
  const double projected = (as + ac) * hs;  // a cell's half-size along either body axis
  const std::int64_t sy1 = fineIndex(m, y + ey);
  const std::int64_t sx0 = fineIndex(m, x - ex);
  const std::int64_t sx1 = fineIndex(m, x + ex);
  for (std::int64_t sy = fineIndex(m, y - ey); sy <= sy1; ++sy) {
    const double dy = (static_cast<double>(sy) + 0.5) / sub - y;
    if (std::fabs(dy) >= hs + ey) continue;
    const bool hit = forSolidCells(m, sx0, sx1, sy, level, [&](std::int64_t sx) {
      const double dx = (static_cast<double>(sx) + 0.5) / sub - x;
      if (std::fabs(dx) >= hs + ex) return false;
      // Cell and car overlap only if their projections do on all four axes: the grid's two, tested
      // above, and the body's two here. The comparisons are strict, so merely touching is no hit.
      return std::fabs(dx * c + dy * sn) < projected + halfL && std::fabs(-dx * sn + dy * c) < projected + halfW;
    });
    if (hit) return true;
  }
  return false;
}

}  // namespace sim

#include "sim/contact.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {

namespace {

// Added to the separating push so that the pair ends strictly apart, not exactly touching.
constexpr double separationSlackBlocks = 0.000001;

struct axis {
  double x, y;
};

// Half the size of a body projected on a unit axis.
double projectedHalf(const CarParams& p, double c, double s, const axis& u) {
  return p.Length / 2 * std::fabs(u.x * c + u.y * s) + p.Width / 2 * std::fabs(-u.x * s + u.y * c);
}

}  // namespace

std::optional<Penetration> PersonCarOverlap(const CarParams& p, const CarState& c, double r, double x, double y) {
  // A point this far from the car's centre is out of reach of any side and corner: a
  // touching point lies within r + half length along the car and r + half width across it,
  // and the bound below is loose enough that no rounding of the exact test could bring a
  // point beyond it into touch. A NaN or an infinity skips the shortcut.
  const double dx = x - c.X, dy = y - c.Y;
  const double reach = std::fabs(r) + std::fabs(p.Length / 2) + std::fabs(p.Width / 2);
  const double d2 = dx * dx + dy * dy;
  if (std::isfinite(c.H) && std::isfinite(d2) && d2 > 2 * reach * reach + 1) return std::nullopt;
  const double cs = std::cos(c.H);
  const double sn = std::sin(c.H);
  const double along = (x - c.X) * cs + (y - c.Y) * sn;
  const double across = -(x - c.X) * sn + (y - c.Y) * cs;
  const double halfL = p.Length / 2;
  const double halfW = p.Width / 2;
  const double ua = along - clampTo(along, -halfL, halfL);
  const double uc = across - clampTo(across, -halfW, halfW);
  double na, nc, depth;
  if (ua != 0 || uc != 0) {
    const double dist = std::hypot(ua, uc);
    if (r <= dist) return std::nullopt;
    na = ua / dist;
    nc = uc / dist;
    depth = r - dist;
  } else {
    const double fa = halfL - std::fabs(along);
    const double fc = halfW - std::fabs(across);
    if (fc > fa) {
      na = along >= 0 ? 1 : -1;
      nc = 0;
      depth = r + fa;
    } else {
      na = 0;
      nc = across >= 0 ? 1 : -1;
      depth = r + fc;
    }
  }
  return Penetration{na * cs - nc * sn, na * sn + nc * cs, depth};
}

std::optional<Penetration> Overlap(const CarParams& pa, const CarState& a, const CarParams& pb, const CarState& b) {
  const double ca = std::cos(a.H), sa = std::sin(a.H);
  const double cb = std::cos(b.H), sb = std::sin(b.H);
  const std::array<axis, 4> axes = {axis{ca, sa}, axis{-sa, ca}, axis{cb, sb}, axis{-sb, cb}};
  const double dx = b.X - a.X;
  const double dy = b.Y - a.Y;
  std::optional<Penetration> best;
  for (const axis& u : axes) {
    const double l = u.x * dx + u.y * dy;
    const double pen = projectedHalf(pa, ca, sa, u) + projectedHalf(pb, cb, sb, u) - std::fabs(l);
    if (!(pen > 0)) return std::nullopt;
    if (!best || pen < best->Depth) {
      const double sign = l < 0 ? -1 : 1;
      best = Penetration{sign * u.x, sign * u.y, pen};
    }
  }
  return best;
}

std::optional<Contact> Resolve(const CarParams& pa, CarState& a, const CarParams& pb, CarState& b,
                               const mapdata::Map& m) {
  if (a.Level != b.Level) return std::nullopt;
  const auto ov = Overlap(pa, a, pb, b);
  if (!ov) return std::nullopt;
  const double nx = ov->NX, ny = ov->NY;
  const double px = (ov->Depth + separationSlackBlocks) * nx;
  const double py = (ov->Depth + separationSlackBlocks) * ny;

  // The lighter car takes the larger share of the push.
  const double wa = pb.Mass / (pa.Mass + pb.Mass);
  const double wb = 1 - wa;
  const bool aBlocked = Collides(pa, a.X - wa * px, a.Y - wa * py, a.H, a.Level, m);
  const bool bBlocked = Collides(pb, b.X + wb * px, b.Y + wb * py, b.H, b.Level, m);
  if (!aBlocked && !bBlocked) {
    a.X -= wa * px;
    a.Y -= wa * py;
    b.X += wb * px;
    b.Y += wb * py;
  } else if (!bBlocked && !Collides(pb, b.X + px, b.Y + py, b.H, b.Level, m)) {
    b.X += px;
    b.Y += py;
  } else if (!aBlocked && !Collides(pa, a.X - px, a.Y - py, a.H, a.Level, m)) {
    a.X -= px;
    a.Y -= py;
  }

  const double closing = (b.VX - a.VX) * nx + (b.VY - a.VY) * ny;
  if (closing >= 0) return Contact{nx, ny, 0, 0};
  const double e = std::min(pa.Bounce, pb.Bounce);
  const double j = -(1 + e) * closing / (1 / pa.Mass + 1 / pb.Mass);
  a.VX -= j / pa.Mass * nx;
  a.VY -= j / pa.Mass * ny;
  b.VX += j / pb.Mass * nx;
  b.VY += j / pb.Mass * ny;
  const double beforeA = a.Durability, beforeB = b.Durability;
  impact(pa, a, j / pa.Mass);
  impact(pb, b, j / pb.Mass);
  return Contact{nx, ny, beforeA - a.Durability, beforeB - b.Durability};
}

int SideOf(double h, double dx, double dy) {
  const double f = dx * std::cos(h) + dy * std::sin(h);
  const double l = dy * std::cos(h) - dx * std::sin(h);
  if (std::fabs(f) >= std::fabs(l)) return f >= 0 ? SideFront : SideRear;
  return l >= 0 ? SideLeft : SideRight;
}

}  // namespace sim

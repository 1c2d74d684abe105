/*
 * Measures polylines and answers positions on them by walking their segments in order. Pts and Cum
 * run in parallel: NewPoly makes them the same size, and the position queries turn a segment
 * number plus a fraction into an arc length or back. A shifted line has to be measured anew, since
 * an offset changes segment lengths on bends. Turn relies on the end directions that At reports.
 */
#include "traffic/poly.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace traffic {

std::vector<Pt> Offset(const std::vector<Pt>& pts, double d) {
  std::vector<Pt> out(pts.size());
  if (pts.empty()) return out;
  std::size_t last = pts.size() - 1;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Pt& a = pts[i == 0 ? 0 : i - 1];
    const Pt& b = pts[std::min(i + 1, last)];
    double dx = b.X - a.X, dy = b.Y - a.Y;
    double l = std::hypot(dx, dy);
    // An inner point moves at right angles to the chord between its neighbours: with d = 2, the
    // corner of (0,0), (10,0), (10,10) goes to about (11.41, -1.41). Where the neighbours coincide
    // there is no direction and the point stays put.
    out[i] = l == 0 ? pts[i] : Pt{pts[i].X + d * (dy / l), pts[i].Y + d * (-dx / l)};
  }
  return out;
}

std::vector<double> cumulative(const std::vector<Pt>& pts) {
  std::vector<double> cum(pts.size());
  for (std::size_t i = 1; i < pts.size(); ++i)
    cum[i] = cum[i - 1] + std::hypot(pts[i].X - pts[i - 1].X, pts[i].Y - pts[i - 1].Y);
  return cum;
}

Poly NewPoly(std::vector<Pt> pts) {
  Poly p;
  p.Cum = cumulative(pts);
  p.Pts = std::move(pts);
  return p;
}

PointDir pointAlong(std::span<const Pt> pts, std::span<const double> cum, double s) {
  if (pts.empty() || cum.size() != pts.size()) return {};
  if (pts.size() == 1) return {pts[0].X, pts[0].Y, 0, 0};
  // std::clamp with a NaN s would pass NaN through; the start is the safe answer.
  s = std::isnan(s) ? 0 : std::clamp(s, 0.0, cum.back());
  // A position exactly on a point belongs to the segment ending there. With lengths 0, 4, 10, s =
  // 4 gives i = 1, t = 1, and s = 7 gives i = 2, t = 0.5.
  std::size_t i = 1;
  while (i < pts.size() - 1 && s > cum[i]) ++i;
  const Pt& a = pts[i - 1];
  const Pt& b = pts[i];
  double seg = cum[i] - cum[i - 1];
  double t = seg > 0 ? (s - cum[i - 1]) / seg : 0;
  double dx = b.X - a.X, dy = b.Y - a.Y;
  if (seg > 0) dx /= seg, dy /= seg;
  return {a.X + t * (b.X - a.X), a.Y + t * (b.Y - a.Y), dx, dy};
}

PointDir Poly::At(double s) const { return pointAlong(Pts, Cum, s); }

double Poly::Project(double x, double y, double hint, double window) const {
  double best = std::numeric_limits<double>::infinity();
  double result = hint;
  for (std::size_t i = 1; i < Pts.size() && i < Cum.size(); ++i) {
    // An overlapping segment is searched whole, so the answer may lie outside the window.
    if (Cum[i] < hint - window || Cum[i - 1] > hint + window) continue;
    const Pt& a = Pts[i - 1];
    const Pt& b = Pts[i];
    double bx = b.X - a.X, by = b.Y - a.Y;
    double len2 = bx * bx + by * by;
    double t = len2 > 0 ? std::clamp(((x - a.X) * bx + (y - a.Y) * by) / len2, 0.0, 1.0) : 0;
    double d = std::hypot(x - (a.X + t * bx), y - (a.Y + t * by));
    if (d < best) {
      best = d;
      result = Cum[i - 1] + std::sqrt(len2) * t;
    }
  }
  return result;
}

std::vector<Pt> Turn(const Poly& a, const Poly& b) {
  constexpr int samples = 12;   // the curve is cut into twelve steps; both ends are left out
  constexpr double pull = 0.6;  // control points at 0.6 × the chord keep the curve round
  PointDir p0 = a.At(a.Length());
  PointDir p3 = b.At(0);
  double k = pull * std::hypot(p3.X - p0.X, p3.Y - p0.Y);
  // Both control points lie on the end tangents, so the curve leaves along a and arrives along b.
  Pt c1{p0.X + k * p0.DX, p0.Y + k * p0.DY};
  Pt c2{p3.X - k * p3.DX, p3.Y - k * p3.DY};
  std::vector<Pt> out;
  out.reserve(samples - 1);
  for (int i = 1; i < samples; ++i) {
    double u = static_cast<double>(i) / samples, w = 1 - u;
    double f0 = w * w * w, f1 = 3 * w * w * u, f2 = 3 * w * u * u, f3 = u * u * u;
    out.push_back({f0 * p0.X + f1 * c1.X + f2 * c2.X + f3 * p3.X, f0 * p0.Y + f1 * c1.Y + f2 * c2.Y + f3 * p3.Y});
  }
  return out;
}

}  // namespace traffic

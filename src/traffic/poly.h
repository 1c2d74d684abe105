// Polylines: the lanes, sidewalks and turn curves that drivers and walkers follow.
//
// A Poly is a list of points with the cumulative arc length at each point (Cum[0] = 0).
// Queries clamp their arc position to the line and never fail; a polyline of one point or
// none answers with that point (or the origin) and a zero direction. Nothing here allocates
// except the functions that return a new line.
#pragma once

#include <span>
#include <vector>

#include "mapdata/files.h"

namespace traffic {

// A point of the map, as the map files write it.
using Pt = mapdata::Pt;

// A place on a line and the unit direction of its segment.
struct PointDir {
  double X = 0;
  double Y = 0;
  double DX = 0;
  double DY = 0;
};

struct Poly {
  std::vector<Pt> Pts;
  std::vector<double> Cum;

  double Length() const { return Cum.empty() ? 0 : Cum.back(); }

  // The point at arc length s (clamped to the line) and the direction of its segment.
  PointDir At(double s) const;

  // The arc length of the point nearest to (x, y) among the segments that overlap
  // [hint − window, hint + window]; hint itself when none does.
  double Project(double x, double y, double hint, double window) const;
};

// The line moved sideways by d; a positive d moves it to the right of the direction of travel.
std::vector<Pt> Offset(const std::vector<Pt>& pts, double d);

// Cumulative lengths: 0 at the first point, then each segment's length added.
std::vector<double> cumulative(const std::vector<Pt>& pts);

Poly NewPoly(std::vector<Pt> pts);

// The point at arc length s along pts with cumulative lengths cum; the shared body of every
// PointAt, WalkAt and At.
PointDir pointAlong(std::span<const Pt> pts, std::span<const double> cum, double s);

// Eleven points of a cubic curve from the end of a to the start of b (end points excluded).
std::vector<Pt> Turn(const Poly& a, const Poly& b);

}  // namespace traffic

// Contacts between bodies: a body circle against a car, car against car, and which side of a
// car a contact meets.
//
// Overlap tests are exact for the shapes (a circle, oriented rectangles); touching counts as
// apart. Resolve separates two overlapping cars on the same level, never into a solid cell,
// and exchanges momentum along the contact normal; the impulse is equal and opposite, so the
// pair's momentum is kept. All functions work only on what is passed in and never allocate.
#pragma once

#include <optional>

#include "mapdata/map.h"
#include "sim/car.h"
#include "sim/vehicles.h"

namespace sim {

// Sides of a car, in the order its damage is recorded.
inline constexpr int SideFront = 0;
inline constexpr int SideRear = 1;
inline constexpr int SideLeft = 2;
inline constexpr int SideRight = 3;

// How two shapes overlap: the unit normal (NX, NY) and the distance along it that separates them.
struct Penetration {
  double NX = 0, NY = 0;
  double Depth = 0;
};

// One car-to-car contact: the normal from car a to car b and the durability each lost.
struct Contact {
  double NX = 0, NY = 0;
  double LostA = 0, LostB = 0;
};

// Whether a circle of radius r at (x, y) overlaps the car's body; the normal points from the
// car towards the circle. A centre inside the body leaves by the nearer face (the side face
// on a tie, the left one when exactly on the long axis).
std::optional<Penetration> PersonCarOverlap(const CarParams& p, const CarState& c, double r, double x, double y);

// Whether two car bodies overlap (levels aside); the normal points from a to b and the depth
// is the smallest penetration over the four body axes.
std::optional<Penetration> Overlap(const CarParams& pa, const CarState& a, const CarParams& pb, const CarState& b);

// Separates two overlapping cars on exactly the same level and applies the contact impulse
// with wall-style damage to each; empty when they do not touch.
std::optional<Contact> Resolve(const CarParams& pa, CarState& a, const CarParams& pb, CarState& b,
                               const mapdata::Map& m);

// The side of a car with heading h that a direction (dx, dy) from its centre meets; a tie
// between the forward and sideways parts gives front or rear.
int SideOf(double h, double dx, double dy);

}  // namespace sim

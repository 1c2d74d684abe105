// Car physics: one fixed step of one car, and whether a car body fits at a pose.
//
// Every car (a player's, an NPC's, a parked one) moves by Step, one step of the model's Dt
// per call. A move into a solid fine cell is refused axis by axis: the car stays on that axis
// and the velocity along it is reversed and scaled by the model's bounce, with damage above
// the model's damage speed. So on one level a car that starts a step clear of solid cells
// ends it clear.
// Inputs outside [-1, 1] are clamped and NaN counts as 0, so no input can poison a state.
// Step and Collides read only the model and the map and change only the state passed in; zone
// tasks call them in parallel. Neither allocates.
#pragma once

#include "mapdata/map.h"
#include "sim/surface.h"
#include "sim/vehicles.h"

namespace sim {

// The dynamic state of one car.
struct CarState {
  double X = 0, Y = 0;    // centre, blocks
  double H = 0;           // heading, radians; the car faces (cos H, sin H)
  double VX = 0, VY = 0;  // blocks/s
  double Raised = 0;      // 1 while on a sidewalk at ground level
  double Durability = 0;  // hit points left; 0 or less: destroyed
  double Level = 0;       // 0 ground, 1 upper level
};

// One step's input.
struct CarInput {
  double Throttle = 0;  // -1 to 1
  double Steer = 0;     // -1 to 1, positive turns left
  bool Brake = false;
};

// A car at rest at (x, y) with heading h and the model's full durability, on the ground.
CarState NewState(const CarParams& p, double x, double y, double h);

// Advances the car by one step of p.Dt.
void Step(const CarParams& p, CarState& s, const CarInput& in, const mapdata::Map& m);

// Wall damage for an impact at speed v.
void impact(const CarParams& p, CarState& s, double v);

// Whether the model's body at this pose overlaps a solid fine cell at this level; a body that
// only touches a cell is clear.
bool Collides(const CarParams& p, double x, double y, double h, double level, const mapdata::Map& m);

}  // namespace sim

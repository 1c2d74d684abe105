// The car and the body on foot of the physics tests: round numbers and no drag, so that each
// step's arithmetic can be followed by hand in the expected values.
#pragma once

#include "sim/car.h"
#include "sim/person.h"

namespace simtest {

// Step 0.1 s, accel 10, brake 5, top speed 20 (reverse half of it), grip 1, turn rate 1 from
// 2 blocks/s, bounce 0.5, kerb 0.8, 2 × 1 blocks, mass 1, durability 100, damage 2 per block/s
// above 3.
sim::CarParams testCar();
// The same car with another mass and bounce, for contacts.
sim::CarParams testCar(double mass, double bounce);
// A testCar at a pose, moving, on a level, with full durability.
sim::CarState carAt(double x, double y, double h, double vx = 0, double vy = 0, double level = 0);

// Step 0.1 s, radius 0.25, run 4, back 2, turn rate 2, jumps of 0.25 s at 6 blocks/s.
sim::PersonParams testPerson();

}  // namespace simtest

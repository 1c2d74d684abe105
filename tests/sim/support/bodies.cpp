/*
 * Builds the cars and the person that tests work their expected numbers from, so a value changed
 * here shifts results written out by hand in them.
 */
#include "sim/support/bodies.h"

namespace simtest {

sim::CarParams testCar() {
  sim::CarParams p;
  p.ID = "test";
  p.Dt = 0.1;
  p.Accel = 10;
  p.BrakeDecel = 5;
  p.MaxSpeed = 20;
  p.ReverseMaxRatio = 0.5;
  p.GripRate = 1;
  p.TurnRate = 1;
  p.TurnFullSpeed = 2;
  p.Bounce = 0.5;
  p.CurbSpeedKeep = 0.8;
  p.Length = 2;
  p.Width = 1;
  p.Mass = 1;
  p.Durability = 100;
  p.DamageSpeed = 3;
  p.DamagePerSpeed = 2;
  return p;
}

sim::CarParams testCar(double mass, double bounce) {
  sim::CarParams p = testCar();
  p.Mass = mass;
  p.Bounce = bounce;
  return p;
}

// The starting state comes from the default testCar(), whatever mass or bounce the test later
// gives the car it uses with it.
sim::CarState carAt(double x, double y, double h, double vx, double vy, double level) {
  sim::CarState s = sim::NewState(testCar(), x, y, h);
  s.VX = vx;
  s.VY = vy;
  s.Level = level;
  return s;
}

sim::PersonParams testPerson() {
  sim::PersonParams p;
  p.Dt = 0.1;
  p.Radius = 0.25;
  p.RunSpeed = 4;
  p.BackSpeed = 2;
  p.TurnRate = 2;
  p.JumpTime = 0.25;
  p.JumpSpeed = 6;
  return p;
}

}  // namespace simtest

// NPC drivers: lane following, turns, lights, yielding, queueing and pursuit.
//
// Once per physics step a Driver turns the car's state, the cars around it and the simulated
// time into one CarInput: throttle in [0, 1] (a driver never reverses), steer in [-1, 1] and
// the brake. It follows the lane of its edge, picks the next edge shortly before the lane's
// end, drives a smooth curve onto it, slows for bends, lights, crossing traffic and cars ahead,
// and gives up (DeadEnd, which stays set) when it cannot go on. In pursuit it routes towards
// its target over the road graph and, close to the target, drives straight at it.
//
// Decide changes only its own driver and reads the graph, which is never changed; each zone
// task decides for its own cars. A driver keeps a pointer to its edge's lane in the graph, so
// the graph must outlive its drivers. Decide allocates only when it plans a turn (the curve,
// and the joined line while it outgrows its storage); the route search keeps its scratch per
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/rand.h"
#include "sim/car.h"
#include "sim/vehicles.h"
#include "traffic/graph.h"
#include "traffic/poly.h"
#include "traffic/settings.h"

namespace traffic {

// Another car or body as a driver sees it.
struct Other {
  double X = 0, Y = 0;
  double H = 0;       // heading, radians
  double Length = 0;  // of its model, or twice a body's radius
  double Speed = 0;   // magnitude of its velocity
};

// max(lo, min(hi, v)); a NaN v passes through, as the physics treats a NaN input as none.
inline double clamp(double v, double lo, double hi) {
  double m = v < hi || v != v ? v : hi;
  return m > lo || m != m ? m : lo;
}

// The same angle in [-π, π]. Angles beyond a few hundred radians are reduced by a remainder
// first, so a huge heading costs no long loop; a non-finite angle has no direction and gives 0.
double wrap(double a);

// The line a driver follows: its edge's lane, read in place from the graph, or, once a turn is
// planned, its own joined copy of that lane, the turn curve and the next lane. Copying a
// driver copies the joined line and shares the lane, so copies never point into each other.
class DriverPath {
 public:
  const Poly& poly() const { return joined_ ? own_ : *lane_; }
  bool joined() const { return joined_; }
  void setLane(const Poly& lane) {
    lane_ = &lane;
    joined_ = false;
  }
  // No line at all: the driver of an edge that does not exist.
  void clear() { setLane(none); }
  // Builds from, then turn, then to into the own line (reusing its storage) and switches to
  // it; answers the arc length at the first point of to.
  double join(const Poly& from, const std::vector<Pt>& turn, const Poly& to);

 private:
  static const Poly none;  // the line of an edge that does not exist
  const Poly* lane_ = &none;
  Poly own_;
  bool joined_ = false;
};

// The priority queue of the route search: a binary min-heap on D. Ties keep the rules of the
// heap exactly (a parent moves down only past a strictly nearer entry, and a sinking entry
// takes the left child when both are equally near), because the order in which equally far
// nodes pop decides between routes of equal length.
struct nodeDist {
  std::int64_t n = 0;
  double d = 0;
};

class nodeQueue {
 public:
  std::size_t Len() const { return items_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return items_[i].d < items_[j].d; }
  void Swap(std::size_t i, std::size_t j) { std::swap(items_[i], items_[j]); }
  void Push(nodeDist x);
  // The nearest entry; the queue must not be empty.
  nodeDist Pop();
  void clear() { items_.clear(); }

 private:
  std::vector<nodeDist> items_;
};

// A point on a lane: the edge and the arc position on its lane.
struct LaneSpot {
  std::int64_t Edge = 0;
  double S = 0;
};

class Driver {
 public:
  std::int64_t Edge = 0;   // the edge followed
  std::int64_t Next = -1;  // the edge chosen after it; -1 while none
  double S = 0;            // arc position on path, blocks
  bool DeadEnd = false;    // gave up: no way on, stuck, or blocked too long
  double Yield = 0;        // seconds of yielding left
  double Stuck = 0;        // seconds at more than half throttle while nearly standing
  double Waiting = 0;      // seconds standing behind a car that blocks it
  DriverPath path;
  double laneLen = 0;  // length of the current edge's lane
  double turnEnd = 0;  // arc position on path where the next lane begins; 0 without a turn
  base::Pcg rng{0, 0};
  bool Pursue = false;
  double TX = 0, TY = 0;  // the pursuit target
  double Direct = 0;      // nearer than this to the target, a pursuer drives straight at it
  bool direct = false;    // driving straight at the target now

  // The input for this physics step; now is the simulated time in seconds.
  sim::CarInput Decide(const Graph& g, const Settings& set, const sim::CarParams& p, const sim::CarState& s,
                       std::span<const Other> others, double now);
  // Driving straight at the target, round the nearest obstacle.
  sim::CarInput chase(const sim::CarParams& p, const sim::CarState& s, std::span<const Other> others) const;
  // The edge to take after edge e, or -1.
  std::int64_t choose(const Graph& g, std::int64_t e);
  // Makes n the next edge and follows the current lane, the turn and n's lane as one line.
  void planTurn(const Graph& g, std::int64_t n);
  // Follows edge e's lane alone, with no turn planned.
  void follow(const Graph& g, std::int64_t e);

 private:
  double lightLimit(const Graph& g, const Settings& set, const sim::CarParams& p, const sim::CarState& s,
                    std::span<const Other> others, double now, double target) const;
  double aheadLimit(const Settings& set, const sim::CarParams& p, const sim::CarState& s, std::span<const Other> others,
                    double target, double& pass, bool& blocked) const;
};

// A driver on edge e at arc position s with its own generator drawn from seed.
Driver NewDriver(const Graph& g, std::int64_t e, double s, std::uint64_t seed);

// The lane point nearest to (x, y) over every edge (the first of equally near ones); (0, 0)
// on a graph without edges.
LaneSpot NearestLane(const Graph& g, double x, double y);

// The first edge to take after edge from on the shortest way to the lane nearest to
// (tx, ty), or -1 when that lane cannot be reached.
std::int64_t NextToward(const Graph& g, std::int64_t from, double tx, double ty);

}  // namespace traffic

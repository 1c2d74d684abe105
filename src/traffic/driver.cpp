#include "traffic/driver.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace traffic {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double twoPi = 2 * std::numbers::pi;

// Below this many radians wrap loops as it always has (at most 64 turns); beyond, a remainder
// brings the angle near first so a huge heading cannot stall a zone task.
constexpr double wrapLoopLimitRad = 128 * std::numbers::pi;

// Driving rules, in blocks, seconds and blocks/s.
constexpr double planAheadBlocks = 12;       // the next edge is chosen this far before the lane's end
constexpr double projectWindowBlocks = 6;    // the car's arc position is searched this far round S
constexpr double laneEndBlocks = 0.4;        // without a way on, the car gives up this near the end
constexpr double pursuitCruiseShare = 0.95;  // share of top speed a pursuer cruises at
constexpr double minCornerShare = 0.35;      // a sharp heading error keeps at least this share of cruise
constexpr double cornerSlowPerRad = 1.2;     // cruise lost per radian of heading error
constexpr double bendLookBlocks[] = {2, 4, 7};
constexpr double bendSlowPerRad = 0.75;        // cruise lost per radian of bend
constexpr double minBendSpeed = 1.6;           // no bend slows the car below this
constexpr double bendBrakeShare = 0.4;         // bends are approached braking at 40 % of the model's decel
constexpr double stopBrakeShare = 0.5;         // lights and crossings: stop braking at half the decel
constexpr double lightReachBlocks = 12;        // a stop line this far or farther does not slow the car
constexpr double stopLinePassedBlocks = -0.5;  // a stop line this far behind no longer counts
constexpr double crossingReachBlocks = 6;      // crossing traffic is watched this near the lane's end
constexpr double crossingMinSpeed = 0.3;       // slower bodies in the junction are ignored
constexpr double crossingMinAngleRad = 0.5;    // bodies heading this close to our heading go our way
constexpr double crossingMarginBlocks = 0.3;   // kept before the junction's edge
constexpr double yieldPass = -0.5;             // a yielding car pulls to the right
constexpr double aheadBlocks = 12;             // cars farther ahead are ignored
constexpr double aheadLatBlocks = 0.7;         // cars farther to the side are in another lane
constexpr double pursuitGapGain = 2.5;         // target speed per block of gap in pursuit
constexpr double gapGain = 1.5;                // and in traffic
constexpr double passGapBlocks = 3;            // a pursuer swerves past a car nearer than this
constexpr double blockedGapBlocks = 1;         // a gap below this blocks the car
constexpr double standingSpeed = 0.2;          // slower than this counts as standing
constexpr double giveUpWaitSeconds = 8;        // blocked this long, the driver gives up
constexpr double passSteer = 0.6;              // steer added per unit of pass
constexpr double throttleGain = 0.8;           // throttle per block/s below target
constexpr double brakeOverSpeed = 0.4;         // brake when this much faster than target
constexpr double brakeTargetSpeed = 0.05;      // or when the target is below this
constexpr double stuckThrottle = 0.5;          // more throttle than this while standing is stuck
constexpr double stuckSeconds = 3;             // stuck this long: give up, or a pursuer leaves the road

// Driving straight at a target, in blocks, radians and blocks/s.
constexpr double chaseAheadBlocks = 8;     // obstacles farther ahead are left for later
constexpr double chaseLatBlocks = 1.2;     // obstacles farther to the side are passed anyway
constexpr double chaseTargetBlocks = 1.5;  // a body this near the target is the target itself
constexpr double chaseSideShare = 0.9;     // heading offset (rad) per unit of side to pass an obstacle
constexpr double chaseSteerGain = 2.5;     // steer per radian off the target
constexpr double chaseTopShare = 0.9;      // share of top speed off the road
constexpr double chaseStopBlocks = 3;      // the approach brakes to reach the target this short
constexpr double chaseTurnRad = 1.4;       // a target more than this off the nose is turned to slowly
constexpr double chaseTurnSpeed = 2;       // the speed of that turn
constexpr double chaseRoomGain = 2.5;      // speed per block of room before an obstacle
constexpr double chaseArriveBlocks = 2.5;  // this near the target, the car stops
constexpr double chaseBrakeOver = 1;       // brake when this much faster than wanted

// Turning angles above this count as sharp (a U-turn or nearly).
constexpr double sharpTurnRad = 2.3;

const Edge* edgeOf(const Graph& g, std::int64_t e) {
  return e >= 0 && static_cast<std::size_t>(e) < g.Edges.size() ? &g.Edges[static_cast<std::size_t>(e)] : nullptr;
}

// The angle between two unit directions: 0 for the same, π for opposite.
double turnAngle(double ux, double uy, double vx, double vy) {
  return pi / 2 - std::asin(clamp(ux * vx + uy * vy, -1, 1));
}

// Offsets of points along and across the car's heading (lat positive to the left).
struct Offset2 {
  double fwd = 0, lat = 0;
};
class Frame {
 public:
  explicit Frame(const sim::CarState& s) : x_(s.X), y_(s.Y), c_(std::cos(s.H)), sn_(std::sin(s.H)) {}
  Offset2 of(double x, double y) const {
    double dx = x - x_, dy = y - y_;
    return {dx * c_ + dy * sn_, -dx * sn_ + dy * c_};
  }

 private:
  double x_, y_, c_, sn_;
};

double forwardSpeed(const sim::CarState& s) { return std::cos(s.H) * s.VX + std::sin(s.H) * s.VY; }

// The speed from which braking at share of the model's decel stops within dist.
double stopSpeed(const sim::CarParams& p, double share, double dist) {
  return std::sqrt(2 * p.BrakeDecel * share * std::max(0.0, dist));
}

double finiteOr0(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace

double wrap(double a) {
  if (!std::isfinite(a)) return 0;
  if (std::abs(a) > wrapLoopLimitRad) a = std::remainder(a, twoPi);
  while (a > pi) a -= twoPi;
  while (a < -pi) a += twoPi;
  return a;
}

const Poly DriverPath::none{};

double DriverPath::join(const Poly& from, const std::vector<Pt>& turn, const Poly& to) {
  own_.Pts.clear();
  own_.Pts.insert(own_.Pts.end(), from.Pts.begin(), from.Pts.end());
  own_.Pts.insert(own_.Pts.end(), turn.begin(), turn.end());
  std::size_t nextAt = own_.Pts.size();
  own_.Pts.insert(own_.Pts.end(), to.Pts.begin(), to.Pts.end());
  own_.Cum.assign(own_.Pts.size(), 0);
  for (std::size_t i = 1; i < own_.Pts.size(); ++i)
    own_.Cum[i] = own_.Cum[i - 1] + std::hypot(own_.Pts[i].X - own_.Pts[i - 1].X, own_.Pts[i].Y - own_.Pts[i - 1].Y);
  joined_ = true;
  return nextAt < own_.Cum.size() ? own_.Cum[nextAt] : own_.Length();
}

void nodeQueue::Push(nodeDist x) {
  items_.push_back(x);
  std::size_t j = items_.size() - 1;
  while (j > 0) {
    std::size_t parent = (j - 1) / 2;
    if (!Less(j, parent)) break;
    Swap(parent, j);
    j = parent;
  }
}

nodeDist nodeQueue::Pop() {
  nodeDist top = items_.front();
  items_.front() = items_.back();
  items_.pop_back();
  std::size_t n = items_.size(), i = 0;
  for (;;) {
    std::size_t j = 2 * i + 1;
    if (j >= n) break;
    if (j + 1 < n && Less(j + 1, j)) ++j;
    if (!Less(j, i)) break;
    Swap(i, j);
    i = j;
  }
  return top;
}

Driver NewDriver(const Graph& g, std::int64_t e, double s, std::uint64_t seed) {
  constexpr std::uint64_t seedMix = 0x9e3779b97f4a7c15;  // keeps the two seed words apart
  Driver d;
  d.rng = base::Pcg(seed, seed ^ seedMix);
  d.S = s;
  d.follow(g, e);
  return d;
}

void Driver::follow(const Graph& g, std::int64_t e) {
  Edge = e;
  Next = -1;
  const traffic::Edge* ed = edgeOf(g, e);
  if (ed) {
    path.setLane(ed->LanePoly);
  } else {
    path.clear();
  }
  laneLen = ed ? ed->LaneLength() : 0;
  turnEnd = 0;
}

void Driver::planTurn(const Graph& g, std::int64_t n) {
  const traffic::Edge* cur = edgeOf(g, Edge);
  const traffic::Edge* next = edgeOf(g, n);
  if (!cur || !next) return;
  turnEnd = path.join(cur->LanePoly, Turn(cur->LanePoly, next->LanePoly), next->LanePoly);
  Next = n;
}

std::int64_t Driver::choose(const Graph& g, std::int64_t e) {
  if (Pursue) {
    std::int64_t n = NextToward(g, e, TX, TY);
    if (n >= 0) return n;
  }
  const traffic::Edge* ed = edgeOf(g, e);
  if (!ed || ed->V < 0 || static_cast<std::size_t>(ed->V) >= g.Out.size()) return -1;
  PointDir u = ed->PointAt(ed->LaneLength());
  const std::vector<std::int64_t>& out = g.Out[static_cast<std::size_t>(ed->V)];
  // Class 0 ordinary turns, 1 sharp turns, 2 dead ends, 3 sharp dead ends; -1 never taken.
  auto classOf = [&](std::int64_t o) {
    const traffic::Edge* oe = edgeOf(g, o);
    if (!oe || oe->V == ed->U) return -1;
    PointDir v = oe->PointAt(0);
    return (oe->DeadEnd ? 2 : 0) + (turnAngle(u.DX, u.DY, v.DX, v.DY) > sharpTurnRad ? 1 : 0);
  };
  std::int64_t count[4] = {0, 0, 0, 0};
  for (std::int64_t o : out)
    if (int c = classOf(o); c >= 0) ++count[c];
  for (int c = 0; c < 4; ++c) {
    if (count[c] == 0) continue;
    std::int64_t pick = rng.intn(count[c]);
    for (std::int64_t o : out)
      if (classOf(o) == c && pick-- == 0) return o;
  }
  return -1;
}

sim::CarInput Driver::chase(const sim::CarParams& p, const sim::CarState& s, std::span<const Other> others) const {
  double diff = wrap(std::atan2(TY - s.Y, TX - s.X) - s.H);
  double dist = std::hypot(TX - s.X, TY - s.Y);
  double side = 0, room = std::numeric_limits<double>::infinity();
  bool obstacle = false;
  Frame car(s);
  for (const Other& o : others) {
    Offset2 off = car.of(o.X, o.Y);
    if (!(off.fwd > 0 && off.fwd <= chaseAheadBlocks && std::abs(off.lat) <= chaseLatBlocks)) continue;
    if (std::hypot(o.X - TX, o.Y - TY) < chaseTargetBlocks) continue;
    double r = off.fwd - (o.Length + p.Length) / 2;
    if (obstacle && !(r < room)) continue;
    obstacle = true;
    room = r;
    side = std::signbit(off.lat) ? 1 : -1;
  }
  double steer = finiteOr0(clamp(chaseSteerGain * (diff + chaseSideShare * side), -1, 1));
  double want = std::min(chaseTopShare * p.MaxSpeed, stopSpeed(p, stopBrakeShare, dist - chaseStopBlocks));
  if (std::abs(diff) > chaseTurnRad) want = chaseTurnSpeed;
  if (obstacle) want = std::min(want, std::max(0.0, chaseRoomGain * room));
  double vf = forwardSpeed(s);
  if (dist < chaseArriveBlocks) return {0, steer, vf > standingSpeed};
  if (vf < want) return {1, steer, false};
  return {0, steer, vf > want + chaseBrakeOver};
}

// The speed limit of lights and of crossing traffic at a junction without lights.
double Driver::lightLimit(const Graph& g, const Settings& set, const sim::CarParams& p, const sim::CarState& s,
                          std::span<const Other> others, double now, double target) const {
  const traffic::Edge* ed = edgeOf(g, Edge);
  if (!ed) return target;
  double t = laneLen - S;
  if (ed->LightArm >= 0 && static_cast<std::size_t>(ed->LightArm) < g.Arms.size() && t > stopLinePassedBlocks) {
    const Arm& arm = g.Arms[static_cast<std::size_t>(ed->LightArm)];
    int colour = g.Cycle.Colour(arm.Phase, now);
    if (colour == Green) return target;
    double dist = (arm.X - s.X) * arm.DX + (arm.Y - s.Y) * arm.DY - p.Length / 2 - set.StopBefore;
    if (dist > stopLinePassedBlocks && dist < lightReachBlocks && (colour == Red || dist >= set.YellowGo))
      target = std::min(target, stopSpeed(p, stopBrakeShare, dist));
    return target;
  }
  if (Next < 0 || !(t > 0 && t < crossingReachBlocks)) return target;
  if (ed->V < 0 || static_cast<std::size_t>(ed->V) >= g.Nodes.size()) return target;
  const Node& node = g.Nodes[static_cast<std::size_t>(ed->V)];
  if (!node.Junction) return target;
  for (const Other& o : others) {
    if (std::hypot(o.X - node.X, o.Y - node.Y) > node.Radius || o.Speed < crossingMinSpeed) continue;
    if (!(std::abs(wrap(o.H - s.H)) > crossingMinAngleRad)) continue;
    return std::min(target, stopSpeed(p, stopBrakeShare, t - p.Length / 2 - crossingMarginBlocks));
  }
  return target;
}

// The speed limit of the cars ahead in our lane; sets pass (pursuit) and blocked (traffic).
double Driver::aheadLimit(const Settings& set, const sim::CarParams& p, const sim::CarState& s,
                          std::span<const Other> others, double target, double& pass, bool& blocked) const {
  Frame car(s);
  for (const Other& o : others) {
    Offset2 off = car.of(o.X, o.Y);
    if (!(off.fwd > 0 && off.fwd <= aheadBlocks && std::abs(off.lat) <= aheadLatBlocks)) continue;
    double gap = off.fwd - (o.Length + p.Length) / 2 - set.Gap;
    if (Pursue) {
      target = std::min(target, std::max(0.0, pursuitGapGain * gap));
      if (gap < passGapBlocks) pass = std::signbit(off.lat) ? 1 : -1;
    } else {
      target = std::min(target, std::max(0.0, gapGain * gap));
      if (gap < blockedGapBlocks) blocked = true;
    }
  }
  return target;
}

sim::CarInput Driver::Decide(const Graph& g, const Settings& set, const sim::CarParams& p, const sim::CarState& s,
                             std::span<const Other> others, double now) {
  double dt = p.Dt;
  if (Pursue && std::hypot(TX - s.X, TY - s.Y) < Direct) {
    direct = true;
    return chase(p, s, others);
  }
  if (direct) {
    direct = false;
    LaneSpot at = NearestLane(g, s.X, s.Y);
    follow(g, at.Edge);
    S = at.S;
    DeadEnd = false;
    Stuck = 0;
  }
  S = path.poly().Project(s.X, s.Y, S, projectWindowBlocks);
  if (Next < 0 && laneLen - S < planAheadBlocks) {
    if (std::int64_t n = choose(g, Edge); n >= 0) planTurn(g, n);
  }
  if (Next >= 0 && S >= turnEnd) {
    double hint = S - turnEnd;
    follow(g, Next);
    S = path.poly().Project(s.X, s.Y, hint, projectWindowBlocks);
  }
  if (Next < 0 && laneLen - S < laneEndBlocks) {
    DeadEnd = true;
    return {0, 0, true};
  }

  // Steering at a point ahead on the path, farther the faster the car goes.
  const Poly& line = path.poly();
  double vf = forwardSpeed(s);
  PointDir aim = line.At(S + set.Lookahead + std::abs(vf) * set.LookTime);
  double diff = wrap(std::atan2(aim.Y - s.Y, aim.X - s.X) - s.H);
  double steer = clamp(diff * set.SteerGain, -1, 1);

  double cruise = (Pursue ? pursuitCruiseShare : set.CruiseShare) * p.MaxSpeed;
  double target = std::max(minCornerShare, 1 - cornerSlowPerRad * std::abs(diff)) * cruise;
  PointDir u0 = line.At(S);
  for (double v : bendLookBlocks) {
    PointDir uv = line.At(S + v);
    double bend = std::max(minBendSpeed, (1 - bendSlowPerRad * turnAngle(u0.DX, u0.DY, uv.DX, uv.DY)) * cruise);
    target = std::min(target, std::sqrt(v * 2 * p.BrakeDecel * bendBrakeShare + bend * bend));
  }
  if (!Pursue) target = lightLimit(g, set, p, s, others, now, target);

  double pass = 0;
  if (Yield > 0) {
    Yield -= dt;
    target = std::min(target, set.YieldSpeed);
    pass = yieldPass;
  }
  bool blocked = false;
  target = aheadLimit(set, p, s, others, target, pass, blocked);
  if (blocked && std::abs(vf) < standingSpeed) {
    Waiting += dt;
    if (Waiting > giveUpWaitSeconds) DeadEnd = true;
  } else {
    Waiting = 0;
  }
  steer = finiteOr0(clamp(steer + passSteer * pass, -1, 1));

  sim::CarInput in{0, steer, false};
  if (target - vf > 0) {
    in.Throttle = clamp(throttleGain * (target - vf), 0, 1);
  } else {
    in.Brake = target - vf < -brakeOverSpeed || target < brakeTargetSpeed;
  }
  if (std::abs(vf) < standingSpeed && in.Throttle > stuckThrottle) {
    Stuck += dt;
    if (Stuck > stuckSeconds) {
      if (Pursue) {
        Stuck = 0;
        direct = true;
      } else {
        DeadEnd = true;
      }
    }
  } else {
    Stuck = 0;
  }
  return in;
}

LaneSpot NearestLane(const Graph& g, double x, double y) {
  LaneSpot best;
  double bestDist = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < g.Edges.size(); ++i) {
    const Poly& lane = g.Edges[i].LanePoly;
    double len = lane.Length();
    double s = lane.Project(x, y, len / 2, len);
    PointDir at = lane.At(s);
    double d = std::hypot(x - at.X, y - at.Y);
    if (d < bestDist) {
      bestDist = d;
      best = {static_cast<std::int64_t>(i), s};
    }
  }
  return best;
}

namespace {

// Per-node state of one route search, kept per thread so searches allocate only while a
// thread meets a larger graph than before.
struct routeScratch {
  std::vector<double> dist;
  std::vector<std::int64_t> first;
  std::vector<char> visited;
  nodeQueue queue;

  void reset(std::size_t nodes) {
    dist.assign(nodes, std::numeric_limits<double>::infinity());
    first.assign(nodes, -1);
    visited.assign(nodes, 0);
    queue.clear();
  }
};

// The nodes from which the goal lane is entered, and the edge each enters by.
struct entryPoints {
  std::int64_t node[2] = {-1, -1};
  std::int64_t edge[2] = {-1, -1};

  std::int64_t at(std::int64_t n) const {
    for (int i = 0; i < 2; ++i)
      if (node[i] >= 0 && node[i] == n) return edge[i];
    return -1;
  }
};

entryPoints entriesOf(const Graph& g, std::int64_t goal) {
  entryPoints in;
  const Edge* ge = edgeOf(g, goal);
  if (!ge) return in;
  in.node[0] = ge->U;
  in.edge[0] = goal;
  if (ge->V < 0 || static_cast<std::size_t>(ge->V) >= g.Out.size()) return in;
  for (std::int64_t o : g.Out[static_cast<std::size_t>(ge->V)]) {
    const Edge* oe = edgeOf(g, o);
    if (oe && oe->V == ge->U) {
      in.node[1] = ge->V;
      in.edge[1] = o;
    }
  }
  return in;
}

}  // namespace

std::int64_t NextToward(const Graph& g, std::int64_t from, double tx, double ty) {
  const Edge* fe = edgeOf(g, from);
  if (!fe || fe->V < 0 || static_cast<std::size_t>(fe->V) >= g.Out.size()) return -1;
  entryPoints entries = entriesOf(g, NearestLane(g, tx, ty).Edge);
  std::int64_t start = fe->V;
  if (std::int64_t e = entries.at(start); e >= 0 && e != from) return e;

  thread_local routeScratch w;
  w.reset(g.Out.size());
  auto node = [](std::int64_t n) { return static_cast<std::size_t>(n); };
  w.dist[node(start)] = 0;
  w.queue.Push({start, 0});
  const std::size_t startOut = g.Out[node(start)].size();
  while (w.queue.Len() > 0) {
    nodeDist top = w.queue.Pop();
    if (w.visited[node(top.n)]) continue;
    w.visited[node(top.n)] = 1;
    if (top.n != start && entries.at(top.n) >= 0) return w.first[node(top.n)];
    for (std::int64_t o : g.Out[node(top.n)]) {
      const Edge* oe = edgeOf(g, o);
      if (!oe || oe->V < 0 || static_cast<std::size_t>(oe->V) >= g.Out.size()) continue;
      if (top.n == start && oe->V == fe->U && startOut > 1) continue;
      double nd = w.dist[node(top.n)] + oe->LaneLength();
      if (!(nd < w.dist[node(oe->V)])) continue;
      w.dist[node(oe->V)] = nd;
      w.first[node(oe->V)] = top.n == start ? o : w.first[node(top.n)];
      w.queue.Push({oe->V, nd});
    }
  }
  return -1;
}

}  // namespace traffic

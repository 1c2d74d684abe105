#include "traffic/walker.h"

#include <algorithm>
#include <cmath>

namespace traffic {

namespace {

constexpr double aimAheadBlocks = 0.3;  // the walker heads for the sidewalk point this far ahead
constexpr double keepUpBlocks = 0.6;    // farther than this from its aim, the walker catches up first
constexpr double arrivedBlocks = 0.000000001;
constexpr double noWayWaitSeconds = 1;  // at a sidewalk end with no way on, try again after this
constexpr double pauseShare = 0.1;      // share of sidewalk ends at which a walker pauses
constexpr double pauseMinSeconds = 1;   // a pause lasts 1 to 3 seconds
constexpr double pauseSpreadSeconds = 2;

const Edge* edgeOf(const Graph& g, std::int64_t e) {
  return e >= 0 && static_cast<std::size_t>(e) < g.Edges.size() ? &g.Edges[static_cast<std::size_t>(e)] : nullptr;
}

}  // namespace

Walker NewWalker(const Graph& g, std::uint32_t id, std::int64_t look, std::int64_t e, double s, double speed,
                 std::uint64_t seed) {
  Walker w;
  w.rng = OwnRng(base::Pcg(seed, seed + 1));
  w.ID = id;
  w.Look = look;
  w.Edge = e;
  w.S = s;
  w.Speed = speed;
  if (const traffic::Edge* ed = edgeOf(g, e)) {
    w.Level = static_cast<double>(ed->Level);
    PointDir at = ed->WalkAt(s);
    w.X = at.X;
    w.Y = at.Y;
  }
  return w;
}

std::int64_t Walker::choose(const Graph& g) {
  const traffic::Edge* ed = edgeOf(g, Edge);
  if (!ed || ed->V < 0 || static_cast<std::size_t>(ed->V) >= g.Out.size()) return -1;
  const std::vector<std::int64_t>& out = g.Out[static_cast<std::size_t>(ed->V)];
  if (out.empty()) return -1;
  return out[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(out.size())))];
}

void Walker::Step(const Graph& g, double dt) {
  if (Down > 0 || Vitals.Dead) {
    Down = std::max(0.0, Down - dt);
    return stand();
  }
  if (Flee > 0) Hail = 0;
  if (Hail > 0) {
    Hail -= dt;
    return stand();
  }
  if (Wait > 0) {
    Wait -= dt;
    return stand();
  }
  const traffic::Edge* ed = edgeOf(g, Edge);
  if (!ed) return stand();  // a walker off the graph has nowhere to walk
  if (S >= ed->WalkLength()) {
    std::int64_t next = choose(g);
    if (next < 0) {
      Wait = noWayWaitSeconds;
      return;
    }
    Edge = next;
    S = 0;
    ed = &g.Edges[static_cast<std::size_t>(next)];
    Level = static_cast<double>(ed->Level);
    if (Rand() < pauseShare) Wait = pauseMinSeconds + pauseSpreadSeconds * Rand();
  }
  PointDir aim = ed->WalkAt(S + aimAheadBlocks);
  double dx = aim.X - X, dy = aim.Y - Y;
  double d = std::hypot(dx, dy);
  double speed = Speed;
  if (Flee > 0) {
    Flee -= dt;
    speed = FleeSpeed;
  }
  if (d > arrivedBlocks) {
    H = std::atan2(dy, dx);
    double move = std::min(speed * dt, d);
    if (move < d) {
      X += dx / d * move;
      Y += dy / d * move;
    } else {
      X = aim.X;
      Y = aim.Y;
    }
    VX = dt > 0 ? dx / d * move / dt : 0;
    VY = dt > 0 ? dy / d * move / dt : 0;
  }
  if (d < keepUpBlocks) S += speed * dt;
}

}  // namespace traffic

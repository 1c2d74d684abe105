// Walkers: the NPC pedestrians on the sidewalks.
//
// A walker follows the sidewalk centre line of its edge and, at the line's end, takes a random
// edge leaving the end node (turning back is allowed), now and then pausing for a moment. It
// stands while it waits, hails, lies down or is dead. The record also carries the state that
// fights, arrests, robberies and the NPC population keep for it.
//
// Ownership of the generator is in the type: the zone that holds a walker owns the live
// record and its generator; copying a walker (as the world view does each tick) gives a
// record without a generator, whose draws are 0.5, while moving it (a hand-over between
// zones) takes the generator along and leaves the source without one. So no two records ever
// draw from the same sequence.
//
// Step changes only its own walker and reads the graph, which is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "base/rand.h"
#include "sim/combat.h"
#include "sim/weapons.h"
#include "traffic/graph.h"

namespace traffic {

// A generator that belongs to one record: moving it moves the sequence, copying it does not.
class OwnRng {
 public:
  OwnRng() = default;
  explicit OwnRng(base::Pcg g) : g_(g), has_(true) {}
  OwnRng(const OwnRng&) noexcept {}
  OwnRng& operator=(const OwnRng& o) noexcept {
    if (this != &o) has_ = false;
    return *this;
  }
  OwnRng(OwnRng&& o) noexcept : g_(o.g_), has_(o.has_) { o.has_ = false; }
  OwnRng& operator=(OwnRng&& o) noexcept {
    if (this != &o) {
      g_ = o.g_;
      has_ = o.has_;
      o.has_ = false;
    }
    return *this;
  }

  bool has() const { return has_; }
  // A uniform draw in [0, 1); 0.5 without a generator.
  double uniform() { return has_ ? g_.uniform() : 0.5; }
  // A uniform index below n (0 for n <= 0); without a generator the middle one, as a 0.5 draw
  // would give.
  std::int64_t intn(std::int64_t n) {
    if (n <= 0) return 0;
    return has_ ? g_.intn(n) : n / 2;
  }

 private:
  base::Pcg g_{0, 0};
  bool has_ = false;
};

struct Walker {
  std::uint32_t ID = 0;
  std::int64_t Look = 0;
  double X = 0, Y = 0, H = 0, VX = 0, VY = 0;
  std::int64_t Edge = 0;  // the edge whose sidewalk it walks
  double S = 0;           // arc position on that sidewalk
  double Speed = 0;       // walking speed, blocks/s
  double Wait = 0;        // seconds of standing still left
  double Down = 0;        // seconds of lying on the ground left
  sim::Vitals Vitals;
  double Flee = 0;  // seconds of fleeing left
  double FleeSpeed = 0;
  std::int64_t Wallet = 0;
  bool Fighter = false;  // fights back when attacked
  double Fight = 0;      // seconds of fighting left
  std::uint32_t Foe = 0;
  double PunchWait = 0;
  bool Officer = false;
  std::uint32_t Chase = 0;  // the entity it chases
  double Hold = 0;          // arrest progress
  double Blocked = 0;       // time without arrest progress
  double LastD = 0;         // last distance to the chased entity
  bool Criminal = false;
  double CrimeIn = 0;  // seconds until its next crime
  double Air = 0;      // seconds of jump left
  sim::Arms Arms;
  std::string Gang;     // empty for none
  double Level = 0;     // 0 ground, 1 upper level
  bool Dodger = false;  // jumps away from oncoming cars
  double Hail = 0;      // seconds of hailing a taxi left
  OwnRng rng;

  // One walking step of dt seconds.
  void Step(const Graph& g, double dt);
  // The edge to walk next from the end of the current one, or -1.
  std::int64_t choose(const Graph& g);
  // A uniform draw in [0, 1) from the walker's generator; 0.5 for a copy without one.
  double Rand() { return rng.uniform(); }

 private:
  void stand() { VX = VY = 0; }
};

// Hand-overs move walkers through containers; a move that could throw would fall back to a copy.
static_assert(std::is_nothrow_move_constructible_v<Walker>);

// A walker at arc position s on edge e's sidewalk, with its own generator drawn from seed.
Walker NewWalker(const Graph& g, std::uint32_t id, std::int64_t look, std::int64_t e, double s, double speed,
                 std::uint64_t seed);

}  // namespace traffic

// Bus stops and buses: the stops of the places file with their lookups, the passengers who
// wait there and the state of the buses that serve them.
//
// A stop is known by its index in the places' list. The index is built once at start and
// never changes; stops are found through its 16-block cells, never by a scan of every stop.
// Waiting passengers are ordinary pedestrians registered in stopWait; boarding takes them out
// of the world (a player's bus keeps only where each got on), alighting makes new ones. Bus
// fares are paid through the server's exactly-once payment: the riders leave at once, the
// stop's notice with its fares follows the bank's answer.
//
// All of it runs on the tick thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "city/grid.h"
#include "city/places.h"
#include "traffic/graph.h"

namespace city {

struct session;

// Side of a stop cell, blocks.
inline constexpr double stopCellBlocks = 16;

struct stopIndex {
  std::vector<Stop> list;          // file order
  std::vector<std::int64_t> edge;  // ground-level walk edge passengers are spawned on; -1: none
  std::vector<double> at;          // position along edge nearest the waiting point
  // The bus points on the cells (one far off every cell is never near anything), the stop of
  // each, and their grid, whose walk keeps list order within a cell.
  std::vector<Point> busAt;
  std::vector<int> busStop;
  pointGrid cells;

  stopIndex() = default;
  stopIndex(stopIndex&&) = default;
  stopIndex& operator=(stopIndex&&) = default;
  stopIndex(const stopIndex&) = delete;  // the grid refers to busAt

  // The stops whose bus point lies within r of (x, y): cells by ascending cx, then cy, each
  // in list order. A radius that is negative or not a number finds nothing.
  std::vector<int> near(double x, double y, double r) const;
  // The same, each handed to fn(k) without a list.
  template <class Fn>
  void eachNear(double x, double y, double r, Fn&& fn) const;
  // The stop a vehicle at (x, y) heading h halts at within r, or -1: the nearest whose
  // direction of travel is within 60 degrees of the heading; of equal distances the later.
  int stopAt(double x, double y, double h, double r) const;
};

template <class Fn>
void stopIndex::eachNear(double x, double y, double r, Fn&& fn) const {
  if (!(r >= 0) || !std::isfinite(x) || !std::isfinite(y)) return;
  cells.each(x, y, r, [&](int i) {
    const int k = busStop[static_cast<std::size_t>(i)];
    const Stop& s = list[static_cast<std::size_t>(k)];
    const double dx = s.BX - x, dy = s.BY - y;
    if (dx * dx + dy * dy <= r * r) fn(k);
    return false;
  });
}

// graph may be null: then no stop has an edge.
stopIndex newStopIndex(std::span<const Stop> stops, const traffic::Graph* graph);

// A halt of an NPC vehicle in progress (shared by the NPC buses and taxis).
struct taxiStop {
  std::uint32_t walker = 0;  // buses: the stop's index
  std::uint32_t car = 0;
  std::uint32_t tick = 0;  // the tick the halt is over
};

struct busState {
  stopIndex stops;
  std::unordered_map<std::uint32_t, std::int64_t> stopWait;  // walker -> stop it waits at
  std::unordered_map<std::uint32_t, std::int64_t> busSeen;   // NPC bus -> 1 + stop it last halted at
  std::vector<taxiStop> busStops;

  // Scratch of one bus step: the registered walkers of each stop that are in the view,
  // ascending identifier (list order of `stops` is the key's order).
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> waiting;
  std::vector<std::shared_ptr<session>> order;  // the sessions the step serves
};

// A player's bus service; taxiCar is the duty car of the bus and the taxi alike.
struct busSeat {
  std::uint32_t taxiCar = 0;                      // the car the player went on duty in; 0: off duty
  std::vector<std::pair<double, double>> riders;  // per passenger aboard: where it got on
  std::int64_t busAt = 0;                         // 1 + the stop last served; 0: none
  double busWait = 0;                             // seconds stood at the current stop
};

}  // namespace city

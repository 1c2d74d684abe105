// Statistics: the server's own load over a window of stats_every seconds, written as one
// "stats" line at the end of every window.
//
// Only the tick thread touches the record, except bytesIn, which every connection reader adds
// to atomically and the report takes with one exchange, so no arrival is lost or counted
// twice. The duration lists keep their storage from window to window. Statistics never change
// what the game does.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"

namespace city {

struct stats {
  std::vector<base::Duration> ticks;  // each whole Tick
  std::vector<base::Duration> zones;  // each tick's parallel zone step
  std::vector<base::Duration> snaps;  // each tick's snapshot sending
  std::atomic<std::int64_t> bytesIn{0};
  std::int64_t bytesOut = 0;
  std::int64_t entitiesSent = 0;
  std::int64_t snapshotsSent = 0;
  base::TimePoint since{};
};

struct Report {
  std::int64_t Players = 0, NPCCars = 0, People = 0, Ticks = 0;
  base::Duration TickP50{}, TickP95{}, TickMax{}, ZonesP95{}, SnapsP95{};
  double BudgetP95 = 0, InKbps = 0, OutKbps = 0, OutKbpsPerPlayer = 0, EntitiesPerSnapshot = 0;
};

// The element at index q × size (cut toward zero, at most the last) of a sorted copy; 0 for
// an empty list.
base::Duration pct(std::span<const base::Duration> d, double q);

// The report of the window that ends at now, given the population counts; opens the next
// window.
Report closeWindow(stats& st, base::TimePoint now, std::int64_t players, std::int64_t npcCars, std::int64_t people,
                   base::Duration tickPeriod);

// v to two decimals, halves up.
double round2(double v);
// A duration in milliseconds with two decimals, from whole microseconds.
double ms(base::Duration d);

}  // namespace city

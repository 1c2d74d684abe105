/*
 * Condenses the durations and counters gathered since the last window into one Report and writes
 * it to the log. closeWindow takes its percentiles and rates first and only then empties the
 * record and moves its start to now, so calling it twice in a row leaves the second report nearly
 * empty. Rounding happens in logReport alone; the Report keeps full precision.
 */
#include "city/stats.h"

#include <algorithm>
#include <cmath>

#include "city/server.h"

namespace city {

// With four durations, q = 0.5 gives index 2, the third smallest, and q = 1 gives index 4, which
// is cut back to 3, the maximum.
base::Duration pct(std::span<const base::Duration> d, double q) {
  if (d.empty()) return base::Duration{0};
  std::vector<base::Duration> sorted(d.begin(), d.end());
  std::sort(sorted.begin(), sorted.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(i, sorted.size() - 1)];
}

double round2(double v) {
  const double scaled = v * 100 + 0.5;
  // A value beyond what an integer holds (or NaN) is left as it is rather than cast.
  if (!(std::fabs(scaled) < 9.0e18)) return v;
  return static_cast<double>(static_cast<std::int64_t>(scaled)) / 100;
}

// The first division is on integers and drops the remainder: a count of 1239999 becomes 1239, then
// 1.239, and is rounded to 1.24.
double ms(base::Duration d) { return round2(static_cast<double>(d.count() / 1000) / 1000); }

Report closeWindow(stats& st, base::TimePoint now, std::int64_t players, std::int64_t npcCars, std::int64_t people,
                   base::Duration tickPeriod) {
  double secs = std::chrono::duration<double>(now - st.since).count();
  // A window of no length, or one whose clock reads backwards, is taken as one second so the rates
  // below never divide by zero.
  if (secs <= 0) secs = 1;
  Report r;
  r.Players = players;
  r.NPCCars = npcCars;
  r.People = people;
  r.Ticks = static_cast<std::int64_t>(st.ticks.size());
  r.TickP50 = pct(st.ticks, 0.5);
  r.TickP95 = pct(st.ticks, 0.95);
  r.TickMax = pct(st.ticks, 1);
  r.ZonesP95 = pct(st.zones, 0.95);
  r.SnapsP95 = pct(st.snaps, 0.95);
  const std::int64_t in = st.bytesIn.exchange(0);
  // Bytes to kilobits per second: 1000000 bytes over 10 seconds give 800.
  r.InKbps = static_cast<double>(in) * 8 / 1000 / secs;
  r.OutKbps = static_cast<double>(st.bytesOut) * 8 / 1000 / secs;
  // The share of the tick period that the 95th percentile tick uses: 25 ms of a 50 ms period gives
  // 0.5, and above 1 the tick overruns.
  r.BudgetP95 =
      tickPeriod.count() > 0 ? static_cast<double>(r.TickP95.count()) / static_cast<double>(tickPeriod.count()) : 0;
  r.OutKbpsPerPlayer = players > 0 ? r.OutKbps / static_cast<double>(players) : 0;
  r.EntitiesPerSnapshot =
      st.snapshotsSent > 0 ? static_cast<double>(st.entitiesSent) / static_cast<double>(st.snapshotsSent) : 0;
  st.ticks.clear();
  st.zones.clear();
  st.snaps.clear();
  st.bytesOut = 0;
  st.entitiesSent = 0;
  st.snapshotsSent = 0;
  st.since = now;
  return r;
}

Report Server::report(base::TimePoint now) {
  return closeWindow(stats, now, playerCount(), static_cast<std::int64_t>(npcs.npc.size()),
                     static_cast<std::int64_t>(walkers.size()), cfg.Tick());
}

void Server::logReport(const Report& r) {
  log.info("stats", {{"players", r.Players},
                     {"npc_cars", r.NPCCars},
                     {"people", r.People},
                     {"ticks", r.Ticks},
                     {"tick_p50_ms", ms(r.TickP50)},
                     {"tick_p95_ms", ms(r.TickP95)},
                     {"tick_max_ms", ms(r.TickMax)},
                     {"zones_p95_ms", ms(r.ZonesP95)},
                     {"snapshots_p95_ms", ms(r.SnapsP95)},
                     {"budget_p95", round2(r.BudgetP95)},
                     {"in_kbps", round2(r.InKbps)},
                     {"out_kbps", round2(r.OutKbps)},
                     {"out_kbps_per_player", round2(r.OutKbpsPerPlayer)},
                     {"entities_per_snapshot", round2(r.EntitiesPerSnapshot)}});
  logWork(r.Players, r.Ticks);
}

}  // namespace city

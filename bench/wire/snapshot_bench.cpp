// EncodeSnapshot of 64 entities: against a baseline (the usual case, mostly deltas) and
// without one (full records, cut at the size limit).
#include "../transport/measure.h"
#include "base/rand.h"
#include "wire/snapshot.h"

namespace {

struct Scene {
  std::vector<wire::Slotted> ents;
  wire::Table base;
};

// 64 entities of mixed kinds; since the baseline, most moved a little and some turned.
Scene scene() {
  Scene s;
  base::Pcg rng(1, 2);
  for (std::uint8_t i = 0; i < 64; ++i) {
    wire::Slotted e;
    e.Slot = i;
    e.ID = 5000u + i;
    e.Kind = static_cast<std::uint8_t>(1 + i % 3);
    e.X = static_cast<std::int32_t>(rng.below(1 << 20));
    e.Y = static_cast<std::int32_t>(rng.below(1 << 20));
    e.H = static_cast<std::uint8_t>(rng.next());
    s.base.Set(i, e);
    if (rng.below(4) != 0) e.X += static_cast<std::int32_t>(rng.below(40)) - 20;
    if (rng.below(3) == 0) e.H = static_cast<std::uint8_t>(e.H + 3);
    if (rng.below(10) == 0) e.Durability = 7;
    s.ents.push_back(e);
  }
  return s;
}

void encode(benchmark::State& state, bool withBase) {
  const Scene sc = scene();
  wire::Snapshot snap;
  snap.Tick = 100;
  snap.Baseline = 99;
  snap.Entities = sc.ents;
  std::vector<std::uint8_t> buf;
  wire::Table out;
  const wire::Table* base = withBase ? &sc.base : nullptr;
  const std::size_t size = wire::EncodeSnapshot(buf, snap, base, out).size();
  measure::run(state, size, [&] {
    ++snap.Tick;
    benchmark::DoNotOptimize(wire::EncodeSnapshot(buf, snap, base, out).data());
  });
}

void BM_EncodeSnapshotDelta(benchmark::State& state) { encode(state, true); }
void BM_EncodeSnapshotFull(benchmark::State& state) { encode(state, false); }
BENCHMARK(BM_EncodeSnapshotDelta);
BENCHMARK(BM_EncodeSnapshotFull);

}  // namespace

BENCHMARK_MAIN();

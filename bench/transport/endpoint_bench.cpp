// Build and Receive of a datagram that carries a snapshot and two due reliable pieces.
#include "measure.h"
#include "transport/endpoint.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t pieceA = 120, pieceB = 260, snapshotBytes = 700;

void BM_Build(benchmark::State& state) {
  base::TimePoint now = base::TimePoint(1h);
  transport::Endpoint ep(now);
  const std::vector<std::uint8_t> a(pieceA, 1), b(pieceB, 2), snap(snapshotBytes, 3);
  (void)ep.SendReliable(a);
  (void)ep.SendReliable(b);
  const transport::Message un[] = {{transport::TypeSnapshot, snap}};
  const std::size_t size = ep.Build(now, un).size();
  // Never acknowledged, so both pieces are due again at every step of ResendAfter.
  measure::run(state, size, [&] {
    now += transport::ResendAfter;
    benchmark::DoNotOptimize(ep.Build(now, un).data());
  });
}
BENCHMARK(BM_Build);

void BM_Receive(benchmark::State& state) {
  base::TimePoint now = base::TimePoint(1h);
  transport::Endpoint from(now), to(now);
  const std::vector<std::uint8_t> a(pieceA, 1), b(pieceB, 2), snap(snapshotBytes, 3);
  (void)from.SendReliable(a);
  (void)from.SendReliable(b);
  const transport::Message un[] = {{transport::TypeSnapshot, snap}};
  const auto d = from.Build(now, un);
  std::vector<std::uint8_t> gram(d.begin(), d.end());
  // Each step receives the next datagram with the next two ids, as a live link would.
  const std::size_t idA = transport::headerSize + transport::messageHeader;
  const std::size_t idB = idA + 2 + pieceA + transport::messageHeader;
  std::uint16_t seq = 0, id = 0;
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    gram[at] = static_cast<std::uint8_t>(v);
    gram[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  std::size_t delivered = 0;
  measure::run(state, gram.size(), [&] {
    put16(0, seq++);
    put16(idA, id++);
    put16(idB, id++);
    auto r = to.Receive(now, gram);
    delivered += r->Reliable.size();
  });
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_Receive);

}  // namespace

BENCHMARK_MAIN();

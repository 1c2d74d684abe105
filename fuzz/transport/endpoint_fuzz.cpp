// Any sequence of datagrams into one Endpoint: an error or results, never a crash; what it
// builds in between stays within a datagram, and what it holds stays within its ceilings.
//
// Input: records of u16 length + that many bytes, each one datagram; a length with the top
// bit set instead queues a reliable message of (length & 0x0fff) bytes and builds a datagram.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::TimePoint now{};
  transport::Endpoint ep(now);
  static const std::vector<std::uint8_t> filler(0x1000, 0x5a);
  std::size_t pos = 0, delivered = 0;
  unsigned sink = 0;
  while (size - pos >= 2) {
    const std::size_t len = data[pos] | data[pos + 1] << 8;
    pos += 2;
    now += std::chrono::milliseconds(40);
    if (len & 0x8000) {
      (void)ep.SendReliable(transport::Bytes(filler.data(), len & 0x0fff));
      const std::uint8_t body[] = {1, 2, 3};
      const transport::Message un[] = {{transport::TypeSnapshot, body}};
      if (ep.Build(now, un).size() > transport::MaxPacket) std::abort();
      continue;
    }
    const std::size_t n = std::min(len, size - pos);
    auto r = ep.Receive(now, transport::Bytes(data + pos, n));
    pos += n;
    if (!r) continue;
    for (auto m : r->Reliable) {
      delivered += m.size();
      for (std::uint8_t c : m) sink += c;  // reads every byte: a dangling message would show
    }
    for (const auto& u : r->Unreliable) {
      if (u.Data.data() < data || u.Data.data() + u.Data.size() > data + size) std::abort();
    }
  }
  // Each received byte is delivered at most once.
  if (delivered > size) std::abort();
  [[maybe_unused]] static volatile unsigned keep;
  keep = sink;  // keeps the reads
  return 0;
}

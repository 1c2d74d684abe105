// Any bytes as a surface or upper chunk file: refused or placed, never a write outside the
// grid. The first byte picks the kind and the chunk position, so clipped and edge chunks
// are reached too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mapdata/map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // 5 × 3 blocks at Sub 2 with 2-block chunks: n = 4, chunks reach past both edges.
  mapdata::Map m = mapdata::New("fuzz", 5, 3, 2);
  bool upper = data[0] & 1;
  std::int64_t cx = (data[0] >> 1) & 3, cy = (data[0] >> 3) & 3;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  bool placed = mapdata::PlaceChunk(m, body, cx, cy, 4, upper);
  if (placed && body.size() != mapdata::ChunkHeaderBytes + (upper ? 32u : 16u)) std::abort();
  if (m.Fine.size() != 10u * 6u || (!upper && m.HasUpper()) || (m.HasUpper() && m.Upper.size() != m.Fine.size()))
    std::abort();
  return 0;
}

// Any bytes as a stream of snapshot bodies into one client reader: an error or a snapshot,
// never a crash. A snapshot that reads encodes again in full, and that reads back the same.
//
// Input: records of u16 length + that many bytes, each one body.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/snapshot.h"

namespace {

void sameAgain(const wire::SnapshotView& v) {
  std::vector<std::uint8_t> buf;
  wire::Table out;
  wire::Snapshot s{.Tick = v.Tick, .Baseline = 0, .AckInput = v.AckInput, .Own = v.Own, .Entities = v.Entities};
  const auto body = wire::EncodeSnapshot(buf, s, nullptr, out);
  wire::SnapshotReader fresh;
  wire::SnapshotView again;
  if (!fresh.Read(body, again)) std::abort();
  // Own holds floats that may be NaN: compare the header bytes instead of the values.
  std::vector<std::uint8_t> buf2;
  wire::Snapshot s2{.Tick = again.Tick, .AckInput = again.AckInput, .Own = again.Own, .Entities = again.Entities};
  const auto body2 = wire::EncodeSnapshot(buf2, s2, nullptr, out);
  if (body.size() != body2.size() || std::memcmp(body.data(), body2.data(), body.size()) != 0) std::abort();
  // Full records of every entity: as many as fit, in order.
  const std::size_t fit =
      std::min<std::size_t>(v.Entities.size(), (wire::MaxPayload - wire::headerSize) / wire::fullSize);
  if (again.Entities.size() != fit || !std::equal(again.Entities.begin(), again.Entities.end(), v.Entities.begin()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::SnapshotReader reader;
  wire::SnapshotView view;
  std::size_t pos = 0;
  while (size - pos >= 2) {
    const std::size_t len = std::min<std::size_t>(data[pos] | data[pos + 1] << 8, size - pos - 2);
    pos += 2;
    if (reader.Read({data + pos, len}, view)) {
      if (view.Entities.size() > wire::MaxSlots) std::abort();
      sameAgain(view);
    }
    pos += len;
  }
  return 0;
}

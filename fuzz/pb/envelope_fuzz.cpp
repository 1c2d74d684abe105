// Any bytes as a reliable payload: the envelope decodes or fails, never crashes; what decodes
// encodes again to bytes that decode to a message of the same encoded size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pb/city.pb.h"
#include "pb/quiet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::city::QuietProtobufLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiv::city::CityReliable m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return 0;
  std::string once;
  if (!m.SerializeToString(&once)) std::abort();
  kiv::city::CityReliable again;
  if (!again.ParseFromString(once)) std::abort();
  if (again.ByteSizeLong() != once.size() || again.msg_case() != m.msg_case()) std::abort();
  return 0;
}

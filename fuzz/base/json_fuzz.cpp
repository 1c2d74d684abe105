// Any bytes through the JSON decoding layer: an error or a record, never a crash; what
// decodes re-encodes and decodes again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {
struct Inner {
  double X = 0;
  std::string Name;
};
constexpr auto jsonFields(base::json::Tag<Inner>) {
  using base::json::field;
  return std::tuple{field("x", &Inner::X), field("name", &Inner::Name)};
}
struct Rec {
  std::int64_t A = 0;
  std::uint32_t B = 0;
  std::uint8_t C = 0;
  bool D = false;
  std::vector<Inner> List;
  std::map<std::string, double> Weights;
  std::optional<std::int64_t> Maybe;
};
constexpr auto jsonFields(base::json::Tag<Rec>) {
  using base::json::field;
  return std::tuple{field("a", &Rec::A),        field("b", &Rec::B),       field("c", &Rec::C),
                    field("d", &Rec::D),        field("list", &Rec::List), field("weights", &Rec::Weights),
                    field("maybe", &Rec::Maybe)};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = base::json::decode<Rec>(text);
  if (!r) return 0;
  std::string once = base::json::encode(*r);
  auto again = base::json::decode<Rec>(once);
  if (!again || base::json::encode(*again) != once) std::abort();
  return 0;
}

// Any bytes as an input body: ErrShort or at most 16 inputs that the body really holds.
#include <cstdint>
#include <cstdlib>

#include "wire/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = wire::DecodeInput({data, size});
  if (!m) {
    if (!base::is(m.error(), wire::ErrShort)) std::abort();
    return 0;
  }
  if (m->Inputs.size() > wire::MaxInputs || size < 9 + 3 * m->Inputs.size() || m->Inputs.size() != data[8])
    std::abort();
  for (const auto& in : m->Inputs) {
    if (in.Select > 3) std::abort();
  }
  return 0;
}

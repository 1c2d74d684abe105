// Any bytes as manifest.json beside one valid surface and upper chunk (0, 0) of a 1-block
// chunk at Sub 4: an error or a map whose grid matches its size, never a crash or a runaway
// allocation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "mapdata/map.h"

namespace {

std::string chunk(const char magic[4], int planes) {
  std::string b(magic, 4);
  b += std::string("\x02\x00\x04\x00junk", 8);
  b += std::string(static_cast<std::size_t>(16 * planes), '\x01');
  return b;
}

const std::string& dir() {
  static const std::string d = [] {
    char tmpl[] = "/tmp/fuzz-manifest-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string out = tmpl;
    if (mkdir((out + "/surface").c_str(), 0755) != 0 || mkdir((out + "/upper").c_str(), 0755) != 0) std::abort();
    if (!base::writeFile(out + "/surface/s_0_0.bin", chunk(mapdata::SurfaceMagic, 1))) std::abort();
    if (!base::writeFile(out + "/upper/u_0_0.bin", chunk(mapdata::UpperMagic, 2))) std::abort();
    return out;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!base::writeFile(dir() + "/manifest.json", text)) std::abort();
  auto m = mapdata::Load(dir());
  if (!m) return 0;
  if (m->Width <= 0 || m->Height <= 0 || m->Sub <= 0) std::abort();
  if (static_cast<std::int64_t>(m->Fine.size()) != m->FineWidth * m->FineHeight()) std::abort();
  if (m->HasUpper() && m->Upper.size() != m->Fine.size()) std::abort();
  return 0;
}

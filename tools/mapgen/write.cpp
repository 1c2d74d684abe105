// The map directory on disk.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/rand.h"
#include "city.h"

namespace mapgen {

namespace {

// Written beside its final name and renamed, so that a reader sees the old file or the new;
// the process id keeps two builds that write the bundled map at once apart.
base::Result<void> put(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  if (auto r = base::writeFile(tmp, data); !r) return r;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return base::fail("rename " + tmp + ": " + ec.message());
  return {};
}

// Chunk bytes: the header with junk in bytes 8-11, then the codes; cells past the map's
// right or bottom edge hold Road, which a loader that forgot to clip would show.
std::string chunkBytes(const City& c, std::int64_t cx, std::int64_t cy, bool upper, base::Pcg& rng) {
  std::int64_t n = c.ChunkSize * c.Map.Sub;
  std::string out(mapdata::ChunkHeaderBytes + static_cast<std::size_t>((upper ? 2 : 1) * n * n), '\0');
  std::uint32_t junk = 0;
  for (int k = 0; k < 4; ++k) junk |= static_cast<std::uint32_t>(rng.below(256)) << (8 * k);
  const auto header = mapdata::ChunkHeader(upper, static_cast<std::uint16_t>(n), junk);
  std::memcpy(out.data(), header.data(), header.size());
  const auto& grid = upper ? c.Map.Upper : c.Map.Fine;
  for (std::int64_t ly = 0; ly < n; ++ly) {
    for (std::int64_t lx = 0; lx < n; ++lx) {
      std::int64_t sx = cx * n + lx, sy = cy * n + ly;
      bool on = sx < c.Map.FineWidth && sy < c.Map.FineHeight();
      out[static_cast<std::size_t>(12 + ly * n + lx)] =
          static_cast<char>(on ? grid[static_cast<std::size_t>(sx + sy * c.Map.FineWidth)] : mapdata::Road);
    }
  }
  if (upper)  // the second plane is not read: fill it with noise
    for (std::size_t k = mapdata::ChunkHeaderBytes + static_cast<std::size_t>(n * n); k < out.size(); ++k)
      out[k] = static_cast<char>(rng.below(256));
  return out;
}

bool hasUpper(const City& c, std::int64_t cx, std::int64_t cy) {
  if (c.Map.Upper.empty()) return false;
  std::int64_t n = c.ChunkSize * c.Map.Sub;
  for (std::int64_t sy = cy * n; sy < std::min((cy + 1) * n, c.Map.FineHeight()); ++sy)
    for (std::int64_t sx = cx * n; sx < std::min((cx + 1) * n, c.Map.FineWidth); ++sx)
      if (c.Map.UpperAt(sx, sy) != mapdata::UpperNone) return true;
  return false;
}

}  // namespace

base::Result<void> Write(const City& c, const std::string& dir, std::uint64_t seed) {
  std::string surface = base::joinPath(dir, "surface"), upper = base::joinPath(dir, "upper");
  for (const std::string& d : {surface, upper}) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) return base::fail("create " + d + ": " + ec.message());
  }
  base::Pcg rng(seed, 99);
  for (const auto& ch : c.Chunks) {
    if (auto r =
            put(base::joinPath(surface, mapdata::SurfaceName(ch[0], ch[1])), chunkBytes(c, ch[0], ch[1], false, rng));
        !r)
      return r;
    if (!hasUpper(c, ch[0], ch[1])) continue;
    if (auto r = put(base::joinPath(upper, mapdata::UpperName(ch[0], ch[1])), chunkBytes(c, ch[0], ch[1], true, rng));
        !r)
      return r;
  }
  mapdata::Manifest mf{"kiv-map", mapdata::FormatVersion, c.Map.ID, c.Map.Width, c.Map.Height, c.ChunkSize, c.Map.Sub,
                       c.Chunks};
  const std::pair<const char*, std::string> files[] = {
      {"roads.json", base::json::encode(mapdata::roadsFile{c.Nodes, c.Edges})},
      {"traffic.json", base::json::encode(mapdata::trafficFile{c.Lights, c.Junctions})},
      {"places.json", base::json::encode(c.Places)},
      {"districts.json", base::json::encode(c.Districts)},
      {"expect.json", base::json::encode(ExpectFile{c.Expect})},
      // Last: a reader that finds the manifest finds everything it names.
      {"manifest.json", base::json::encode(mf)},
  };
  for (const auto& [name, text] : files)
    if (auto r = put(base::joinPath(dir, name), text + "\n"); !r) return r;
  return {};
}

}  // namespace mapgen

/*
 * Loads a map directory into grids of fine cells and derives from them one bit plane per level for
 * collision queries. Load decodes the manifest, bounds its sizes, makes a blank map with New and
 * passes the chunk files of each entry to PlaceChunk, which copies codes into Fine or Upper. New
 * and PlaceChunk both end in Reindex, and through it in fillSolid, because Solid has to follow
 * every change to the two grids. fillSolid takes its answers from SolidAt, so the rules for solid
 * cells stay in one place.
 */
#include "mapdata/map.h"

#include <algorithm>
#include <cstring>

#include "base/file.h"
#include "base/format.h"

namespace mapdata {

namespace {

// "[3 4 5]": the entry as the error shows it.
std::string entryText(const std::vector<std::int64_t>& entry) {
  std::string s = "[";
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(entry[i]);
  }
  return s + "]";
}

// A placement must start on the map or exactly at its right or bottom edge (which copies
// nothing); anything else would write outside the grid.
bool entryPlaceable(const Map& m, const std::vector<std::int64_t>& e, std::int64_t n) {
  if (e.size() != 2 || e[0] < 0 || e[1] < 0) return false;
  // Needs n above 0, which checkSizes ensures for Load. With FineWidth 100 and n 64, 100 / 64 is
  // 1, so columns 0 and 1 pass, while column 2 would start at cell 128 and is refused.
  return e[0] <= m.FineWidth / n && e[1] <= m.FineHeight() / n;  // so e × n cannot overflow
}

// What differs between the two kinds of chunk file, so that loadChunk can treat both alike.
struct ChunkKind {
  const char* folder;
  std::string (*name)(std::int64_t, std::int64_t);
  const char* readContext;
  const char* badText;
  bool upper;
};

constexpr ChunkKind surfaceKind{"surface", SurfaceName, "read surface chunk", "bad surface chunk %s", false};
constexpr ChunkKind upperKind{"upper", UpperName, "read upper chunk", "bad upper chunk %s", true};

base::Result<void> loadChunk(Map& m, const std::string& dir, const ChunkKind& kind, std::int64_t cx, std::int64_t cy,
                             std::int64_t n) {
  std::string path = base::joinPath(base::joinPath(dir, kind.folder), kind.name(cx, cy));
  // Only an upper file may be absent; a missing surface file fails in the read below.
  if (kind.upper && base::missing(path)) return {};
  auto data = base::readFile(path);
  if (!data) return base::fail(base::wrap(kind.readContext, data.error()));
  if (!PlaceChunk(m, *data, cx, cy, n, kind.upper)) return base::fail(base::format(kind.badText, path));
  return {};
}

// Refuses manifests whose sizes have no meaning or would not fit in memory.
base::Result<void> checkSizes(const Manifest& mf, std::int64_t sub) {
  if (mf.WidthBlocks <= 0 || mf.HeightBlocks <= 0)
    return base::fail(base::format("bad map size %d x %d", mf.WidthBlocks, mf.HeightBlocks));
  if (mf.ChunkSize <= 0) return base::fail(base::format("bad chunk size %d", mf.ChunkSize));
  // Every product is checked by division first, so none can overflow.
  auto fits = [](std::int64_t a, std::int64_t b, std::int64_t limit) { return a <= limit / b; };
  // The order matters: the first two tests bound each side, so the products in the third cannot
  // overflow and its divisor is at least 1. A map of 4096 x 4096 blocks at 4 has sides of 16384
  // cells and just fits, as 2^28 / 16384 is 16384.
  bool ok = fits(mf.WidthBlocks, sub, MaxFineCells) && fits(mf.HeightBlocks, sub, MaxFineCells) &&
            fits(mf.WidthBlocks * sub, mf.HeightBlocks * sub, MaxFineCells) && fits(mf.ChunkSize, sub, MaxFineCells);
  if (!ok) return base::fail(base::format("map too large: %d x %d blocks at %d", mf.WidthBlocks, mf.HeightBlocks, sub));
  return {};
}

// Sets the solid bits of the cells of columns [sx0, sx1) and rows [sy0, sy1) from SolidAt,
// which depends only on the cell's two codes: a table of its answer per code pair (bit 0 for
// the ground level, bit 1 above) is worked out once from SolidAt itself.
void fillSolid(Map& m, std::int64_t sx0, std::int64_t sy0, std::int64_t sx1, std::int64_t sy1) {
  static const std::vector<std::uint8_t> solidOf = [] {
    Map one;  // one cell, made by hand: New would come back here
    one.Width = one.Height = one.Sub = one.FineWidth = 1;
    one.Fine.assign(1, Ground);
    one.Upper.assign(1, UpperNone);
    std::vector<std::uint8_t> t(256 * 256);
    for (std::size_t f = 0; f < 256; ++f)
      for (std::size_t u = 0; u < 256; ++u) {
        one.Fine[0] = static_cast<std::uint8_t>(f);
        one.Upper[0] = static_cast<std::uint8_t>(u);
        // Water (4) under UpperDeck (1) is entry 4 × 256 + 1 = 1025 and holds 1: solid on the
        // ground, free on the deck.
        t[f * 256 + u] = static_cast<std::uint8_t>((one.SolidAt(0, 0, 0) ? 1 : 0) | (one.SolidAt(0, 0, 1) ? 2 : 0));
      }
    return t;
  }();
  sx0 = std::max<std::int64_t>(sx0, 0);
  sy0 = std::max<std::int64_t>(sy0, 0);
  sx1 = std::min(sx1, m.FineWidth);
  sy1 = std::min(sy1, m.FineHeight());
  // Without columns the word loop could still run, since (0 - 1) / 64 rounds to 0, and a map of
  // zero width has no word 0.
  if (sx0 >= sx1) return;
  for (std::int64_t sy = sy0; sy < sy1; ++sy) {
    const std::uint8_t* fine = m.Fine.data() + sy * m.FineWidth;
    const std::uint8_t* upper = m.Upper.empty() ? nullptr : m.Upper.data() + sy * m.FineWidth;
    for (std::int64_t w = sx0 / 64; w <= (sx1 - 1) / 64; ++w) {
      // Columns 60 to 69 touch two words: 60 to 63 in word 0, then 64 to 69 in word 1.
      const std::int64_t lo = std::max(sx0, w * 64), hi = std::min(sx1, w * 64 + 64);
      std::uint64_t bits[2] = {0, 0}, mask = 0;
      for (std::int64_t sx = lo; sx < hi; ++sx) {
        const std::size_t u = upper ? upper[sx] : UpperNone;
        const std::uint64_t solid = solidOf[fine[sx] * std::size_t{256} + u];
        const int j = static_cast<int>(sx - w * 64);
        bits[0] |= (solid & 1) << j;
        bits[1] |= ((solid >> 1) & 1) << j;
        mask |= std::uint64_t{1} << j;
      }
      const auto at = static_cast<std::size_t>(sy * m.RowWords + w);
      // Only bits under mask change, so neighbouring cells outside the range and the padding set
      // by Reindex survive.
      for (std::size_t level = 0; level < 2; ++level) m.Solid[level][at] = (m.Solid[level][at] & ~mask) | bits[level];
    }
  }
}

}  // namespace

std::string SurfaceName(std::int64_t cx, std::int64_t cy) { return base::format("s_%d_%d.bin", cx, cy); }
std::string UpperName(std::int64_t cx, std::int64_t cy) { return base::format("u_%d_%d.bin", cx, cy); }

Map New(std::string id, std::int64_t width, std::int64_t height, std::int64_t sub) {
  Map m;
  m.ID = std::move(id);
  m.Width = std::max<std::int64_t>(width, 0);
  m.Height = std::max<std::int64_t>(height, 0);
  m.Sub = std::max<std::int64_t>(sub, 0);
  m.FineWidth = m.Width * m.Sub;
  m.Fine.assign(static_cast<std::size_t>(m.FineWidth * m.FineHeight()), Outside);
  // Comes last, as it sizes the planes from FineWidth and Height and reads Fine.
  m.Reindex();
  return m;
}

std::array<char, ChunkHeaderBytes> ChunkHeader(bool upper, std::uint16_t n, std::uint32_t spare) {
  std::array<char, ChunkHeaderBytes> h{};
  std::memcpy(h.data(), upper ? UpperMagic : SurfaceMagic, 4);
  const std::uint64_t fields[] = {FormatVersion, n, spare};  // little-endian, 2, 2 and 4 bytes
  const std::size_t at[] = {4, 6, 8, ChunkHeaderBytes};
  // Shifting out one byte at a time gives the same file on any host: n = 256 is stored as 0 at
  // offset 6 and 1 at offset 7.
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t k = at[f]; k < at[f + 1]; ++k) h[k] = static_cast<char>(fields[f] >> (8 * (k - at[f])));
  return h;
}

bool PlaceChunk(Map& m, std::string_view data, std::int64_t cx, std::int64_t cy, std::int64_t n, bool upper) {
  if (n <= 0 || n > 0xffff) return false;
  std::size_t plane = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // For n = 64 a surface file has 12 + 4096 = 4108 bytes and an upper one 8204. The exact length
  // also keeps the header comparison and the row copies below inside data.
  if (data.size() != ChunkHeaderBytes + (upper ? 2 : 1) * plane) return false;
  constexpr std::size_t checkedBytes = 8;  // magic, version and n; the rest is not read
  if (std::memcmp(data.data(), ChunkHeader(upper, static_cast<std::uint16_t>(n), 0).data(), checkedBytes) != 0)
    return false;
  if (cx < 0 || cy < 0 || cx > m.FineWidth / n || cy > m.FineHeight() / n) return false;  // divided: no overflow
  // Done after the last check, so a refused chunk does not leave an upper grid behind.
  if (upper && m.Upper.empty()) m.Upper.assign(m.Fine.size(), UpperNone);
  std::vector<std::uint8_t>& grid = upper ? m.Upper : m.Fine;
  // Never negative after the position check. With FineWidth 100 and n 64, chunk column 1 copies
  // 100 - 64 = 36 cells; a chunk starting at the edge copies 0.
  std::int64_t cols = std::min(n, m.FineWidth - cx * n);
  std::int64_t rows = std::min(n, m.FineHeight() - cy * n);
  for (std::int64_t ly = 0; ly < rows; ++ly) {
    // Source rows stay n bytes apart even when clipping copies fewer than n of them.
    const char* src = data.data() + ChunkHeaderBytes + ly * n;
    std::memcpy(grid.data() + (cx * n) + (cy * n + ly) * m.FineWidth, src, static_cast<std::size_t>(cols));
  }
  m.Reindex(cx * n, cy * n, cx * n + cols, cy * n + rows);
  return true;
}

void Map::Reindex() {
  RowWords = (FineWidth + 63) / 64;
  for (auto& plane : Solid) {
    plane.assign(static_cast<std::size_t>(RowWords * FineHeight()), 0);
    if (FineWidth % 64 == 0) continue;
    // FineWidth 100 takes two words and uses 36 bits of the second, so pad sets bits 36 to 63.
    // They make SolidRun report cells past the right edge as solid.
    const std::uint64_t pad = ~std::uint64_t{0} << (FineWidth % 64);
    for (std::int64_t sy = 0; sy < FineHeight(); ++sy) plane[static_cast<std::size_t>((sy + 1) * RowWords - 1)] = pad;
  }
  fillSolid(*this, 0, 0, FineWidth, FineHeight());
}

void Map::Reindex(std::int64_t sx0, std::int64_t sy0, std::int64_t sx1, std::int64_t sy1) {
  const auto planeWords = static_cast<std::size_t>(((FineWidth + 63) / 64) * FineHeight());
  // fillSolid writes into the planes without checking their size, so planes that do not match the
  // grid are rebuilt whole first.
  if (RowWords != (FineWidth + 63) / 64 || Solid[0].size() != planeWords || Solid[1].size() != planeWords) {
    Reindex();  // the grid changed size since the planes were made
    return;
  }
  fillSolid(*this, sx0, sy0, sx1, sy1);
}

base::Result<Map> Load(const std::string& dir) {
  auto text = base::readFile(base::joinPath(dir, "manifest.json"));
  if (!text) return base::fail(base::wrap("read manifest", text.error()));
  auto mf = base::json::decode<Manifest>(*text);
  if (!mf) return base::fail(base::wrap("parse manifest", mf.error()));
  if (mf->Format != "kiv-map" || mf->Version != FormatVersion)
    return base::fail(base::format("unsupported map %q version %d", mf->Format, mf->Version));
  std::int64_t sub = mf->SurfaceSubdivision <= 0 ? 4 : mf->SurfaceSubdivision;
  // Has to precede New, which multiplies and allocates without a limit of its own, and bounds the
  // product for n below.
  if (auto r = checkSizes(*mf, sub); !r) return base::fail(r.error());
  Map m = New(mf->ID, mf->WidthBlocks, mf->HeightBlocks, sub);
  std::int64_t n = mf->ChunkSize * sub;
  for (const auto& entry : mf->Chunks) {
    if (!entryPlaceable(m, entry, n)) return base::fail(base::format("bad chunk entry %v", entryText(entry)));
    for (const ChunkKind* kind : {&surfaceKind, &upperKind})
      if (auto r = loadChunk(m, dir, *kind, entry[0], entry[1], n); !r) return base::fail(r.error());
  }
  return m;
}

}  // namespace mapdata

// The converted map: a grid of fine surface cells and an optional upper-level grid.
//
// Load reads a map directory (manifest.json, surface/s_cx_cy.bin, upper/u_cx_cy.bin) and
// returns the map only when every file loaded; after that the map is read-only and any
// number of threads query it without locks. Queries never fail: a cell off the grid reads
// as Outside and UpperNone, so it is solid at both levels.
//
// Chunk file, little-endian:
//   0  4      magic "KIVS" (surface) or "KIVU" (upper)
//   4  2      format version, must be FormatVersion
//   6  2      n, fine cells per chunk side, must be chunk_size × Sub
//   8  4      not read
//   12 n×n    codes, row by row (an upper chunk has a second n×n plane, not read)
// Chunk (cx, cy) row ly, column lx lands on fine cell (cx·n + lx, cy·n + ly); what reaches past
// the right or bottom edge is clipped, and a chunk listed later overwrites an earlier one.
//
// The queries are inline, branch on plain array reads and never allocate. The collision
// tests ask SolidRun, 64 cells of a row at once from a bit plane per level that Reindex
// derives from Fine and Upper (one bit per fine cell, 1: SolidAt says solid); New, PlaceChunk
// and Load keep the planes current, and code that writes Fine or Upper directly calls
// Reindex afterwards.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace mapdata {

// Surface codes.
inline constexpr std::uint8_t Ground = 0;
inline constexpr std::uint8_t Road = 1;
inline constexpr std::uint8_t Sidewalk = 2;
inline constexpr std::uint8_t Grass = 3;
inline constexpr std::uint8_t Water = 4;
inline constexpr std::uint8_t Plaza = 5;
inline constexpr std::uint8_t Building = 6;
inline constexpr std::uint8_t Wall = 7;
inline constexpr std::uint8_t Forest = 8;
inline constexpr std::uint8_t Outside = 255;

// Upper-level codes; any other value in a file counts as UpperNone.
inline constexpr std::uint8_t UpperNone = 0;
inline constexpr std::uint8_t UpperDeck = 1;
inline constexpr std::uint8_t UpperRail = 7;
inline constexpr std::uint8_t UpperLow = 8;
inline constexpr std::uint8_t UpperRamp = 9;

// The version the manifest and every chunk header carry.
inline constexpr int FormatVersion = 2;

inline constexpr char SurfaceMagic[4] = {'K', 'I', 'V', 'S'};
inline constexpr char UpperMagic[4] = {'K', 'I', 'V', 'U'};
inline constexpr std::size_t ChunkHeaderBytes = 12;

// The largest grid Load accepts, in fine cells (one byte each, and as many again for the
// upper level): 16384 × 16384, sixteen times the large generated city, low enough that a
// hostile manifest cannot make the server allocate gigabytes.
inline constexpr std::int64_t MaxFineCells = std::int64_t{1} << 28;

// manifest.json.
struct Manifest {
  std::string Format;
  std::int64_t Version = 0;
  std::string ID;
  std::int64_t WidthBlocks = 0;
  std::int64_t HeightBlocks = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t SurfaceSubdivision = 0;
  std::vector<std::vector<std::int64_t>> Chunks;
};

constexpr auto jsonFields(base::json::Tag<Manifest>) {
  using base::json::field;
  return std::tuple{field("format", &Manifest::Format),
                    field("version", &Manifest::Version),
                    field("id", &Manifest::ID),
                    field("width_blocks", &Manifest::WidthBlocks),
                    field("height_blocks", &Manifest::HeightBlocks),
                    field("chunk_size", &Manifest::ChunkSize),
                    field("surface_subdivision", &Manifest::SurfaceSubdivision),
                    field("chunks", &Manifest::Chunks)};
}

struct Map {
  std::string ID;
  std::int64_t Width = 0;      // blocks
  std::int64_t Height = 0;     // blocks
  std::int64_t Sub = 0;        // fine cells per block side
  std::int64_t FineWidth = 0;  // Width × Sub
  std::vector<std::uint8_t> Fine;
  std::vector<std::uint8_t> Upper;  // empty until the first upper chunk; same layout as Fine
  // SolidAt per fine cell, one bit each, rows of RowWords words (cell sx is bit sx % 64 of word
  // sx / 64); the bits past FineWidth in a row's last word are 1. [0]: level ≤ 0.5, [1]: above.
  std::array<std::vector<std::uint64_t>, 2> Solid;
  std::int64_t RowWords = 0;

  std::int64_t FineHeight() const { return Height * Sub; }
  bool HasUpper() const { return !Upper.empty(); }

  bool OnGrid(std::int64_t sx, std::int64_t sy) const {
    return sx >= 0 && sy >= 0 && sx < FineWidth && sy < FineHeight();
  }

  std::uint8_t FineAt(std::int64_t sx, std::int64_t sy) const {
    if (!OnGrid(sx, sy)) return Outside;
    return Fine[static_cast<std::size_t>(sx + sy * FineWidth)];
  }

  bool FineSolid(std::int64_t sx, std::int64_t sy) const {
    std::uint8_t c = FineAt(sx, sy);
    return c == Water || c == Building || c == Wall || c == Forest || c == Outside;
  }

  std::uint8_t UpperAt(std::int64_t sx, std::int64_t sy) const {
    if (Upper.empty() || !OnGrid(sx, sy)) return UpperNone;
    return Upper[static_cast<std::size_t>(sx + sy * FineWidth)];
  }

  // Whether a body at this level may not occupy the fine cell.
  bool SolidAt(std::int64_t sx, std::int64_t sy, double level) const {
    std::uint8_t u = UpperAt(sx, sy);
    if (level > 0.5) {
      if (u == UpperDeck || u == UpperLow || u == UpperRamp) return false;
      if (u == UpperRail) return true;
    } else if (u == UpperLow) {
      return true;
    }
    return FineSolid(sx, sy);
  }

  // SolidAt of the 64 cells (sx + j, sy), j = 0..63, as bit j; off the grid every bit is 1.
  std::uint64_t SolidRun(std::int64_t sx, std::int64_t sy, double level) const {
    if (sy < 0 || sy >= FineHeight()) return ~std::uint64_t{0};
    const std::uint64_t* row = Solid[level > 0.5 ? 1 : 0].data() + sy * RowWords;
    const std::int64_t w = sx >> 6;  // rounds down for negative sx as well
    const auto word = [&](std::int64_t i) { return i < 0 || i >= RowWords ? ~std::uint64_t{0} : row[i]; };
    const int shift = static_cast<int>(sx & 63);
    if (shift == 0) return word(w);
    return (word(w) >> shift) | (word(w + 1) << (64 - shift));
  }

  // Derives the solid planes from Fine and Upper again: for the whole map, or for the cells
  // of columns [sx0, sx1) and rows [sy0, sy1) (clipped to the grid).
  void Reindex();
  void Reindex(std::int64_t sx0, std::int64_t sy0, std::int64_t sx1, std::int64_t sy1);

  // The level of a body that now stands on the fine cell: a ramp lifts a ground body, a cell
  // with nothing above drops an upper body; exactly 0.5 never changes.
  double LevelAfter(std::int64_t sx, std::int64_t sy, double level) const {
    std::uint8_t u = UpperAt(sx, sy);
    if (level < 0.5 && u == UpperRamp) return 1;
    if (level > 0.5 && u == UpperNone) return 0;
    return level;
  }
};

// A map of that size whose every cell is Outside, without an upper grid. Negative sizes
// count as 0; the caller keeps the total within MaxFineCells.
Map New(std::string id, std::int64_t width, std::int64_t height, std::int64_t sub);

// Reads the map directory; see the top of this file.
base::Result<Map> Load(const std::string& dir);

// The header of a chunk n fine cells a side, laid out as at the top of this file; the bytes
// that are not read hold spare. The map generator writes it and PlaceChunk checks it.
std::array<char, ChunkHeaderBytes> ChunkHeader(bool upper, std::uint16_t n, std::uint32_t spare);

// Checks one chunk file's bytes (its length, then its header) and copies its
// first plane into the map at chunk (cx, cy); false on any mismatch, leaving the map as it
// was. upper picks the upper magic, length and grid (created on first use). A chunk must start
// on the map or exactly at its right or bottom edge (where it copies nothing); any other
// position is refused as well.
bool PlaceChunk(Map& m, std::string_view data, std::int64_t cx, std::int64_t cy, std::int64_t n, bool upper);

// The file names of chunk (cx, cy) under the map directory's surface/ and upper/ folders.
std::string SurfaceName(std::int64_t cx, std::int64_t cy);
std::string UpperName(std::int64_t cx, std::int64_t cy);

}  // namespace mapdata

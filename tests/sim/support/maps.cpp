/*
 * Builds small maps cell by cell and writes scratch files for tests. openMap gives a map of
 * Ground, fill and fillUpper stamp rectangles of a code onto it, and each of them calls Reindex
 * after writing to the grids. The file helpers share one directory per process, which nothing here
 * removes.
 */
#include "sim/support/maps.h"

#include <unistd.h>

#include <filesystem>

#include "base/file.h"

namespace simtest {

namespace {

// Cells off the grid are skipped, so a rectangle may overhang the map's edge. The caller must
// Reindex afterwards.
void fillGrid(std::vector<std::uint8_t>& grid, const mapdata::Map& m, std::int64_t sx0, std::int64_t sy0,
              std::int64_t sx1, std::int64_t sy1, std::uint8_t code) {
  for (std::int64_t sy = sy0; sy < sy1; ++sy) {
    for (std::int64_t sx = sx0; sx < sx1; ++sx) {
      if (m.OnGrid(sx, sy)) grid[static_cast<std::size_t>(sx + sy * m.FineWidth)] = code;
    }
  }
}

}  // namespace

mapdata::Map openMap(std::int64_t w, std::int64_t h, std::int64_t sub) {
  mapdata::Map m = mapdata::New("test", w, h, sub);
  std::fill(m.Fine.begin(), m.Fine.end(), mapdata::Ground);
  m.Reindex();
  return m;
}

void fill(mapdata::Map& m, std::int64_t sx0, std::int64_t sy0, std::int64_t sx1, std::int64_t sy1, std::uint8_t code) {
  fillGrid(m.Fine, m, sx0, sy0, sx1, sy1, code);
  m.Reindex(sx0, sy0, sx1, sy1);
}

void fillUpper(mapdata::Map& m, std::int64_t sx0, std::int64_t sy0, std::int64_t sx1, std::int64_t sy1,
               std::uint8_t code) {
  // An empty upper grid first takes the surface grid's size, because fillGrid indexes both by sx +
  // sy × FineWidth.
  if (m.Upper.empty()) m.Upper.assign(m.Fine.size(), mapdata::UpperNone);
  fillGrid(m.Upper, m, sx0, sy0, sx1, sy1, code);
  m.Reindex(sx0, sy0, sx1, sy1);
}

std::string tempDir() {
  // The process id keeps test processes that run side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("city-sim-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string writeTemp(std::string_view name, std::string_view text) {
  std::string path = base::joinPath(tempDir(), name);
  // The name may itself hold directories, as in "v-ok/index.json".
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  EXPECT_TRUE(base::writeFile(path, text)) << path;
  return path;
}

std::string fileOrMissing(std::string_view name, const char* text) {
  return text ? writeTemp(name, text) : base::joinPath("/nonexistent", name);
}

testing::AssertionResult errorIs(const base::Error& err, std::string_view want, bool prefix) {
  const std::string& got = err.text();
  if (prefix ? got.rfind(want, 0) == 0 : got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "error \"" << got << "\", want " << (prefix ? "a start of \"" : "\"") << want
                                     << "\"";
}

}  // namespace simtest

#include "mapdata/map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/rand.h"
#include "city.h"
#include "mapgen/fixture.h"

namespace fs = std::filesystem;

namespace {

std::string scratch(const std::string& name) { return mapgen::fixture::scratch("mapdata", name); }

// The generated small city, copied for each mutation.
const std::string& cityDir() { return mapgen::fixture::smallCity("mapdata"); }

std::string copyCity(const std::string& name) {
  std::string d = scratch(name);
  fs::copy(cityDir(), d, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return d;
}

std::string readBytes(const std::string& path) {
  auto r = base::readFile(path);
  EXPECT_TRUE(r) << path;
  return r ? *r : "";
}
void writeBytes(const std::string& path, const std::string& data) { ASSERT_TRUE(base::writeFile(path, data)); }

// A hand-made map directory: a 2 × 2 block map at Sub 2 with one chunk of 1 block (n = 2).
struct Tiny {
  std::string dir;
  explicit Tiny(const std::string& name, const std::string& manifest) : dir(scratch(name)) {
    fs::create_directories(dir + "/surface");
    fs::create_directories(dir + "/upper");
    writeBytes(dir + "/manifest.json", manifest);
  }
  void chunk(const std::string& file, const char magic[4], std::uint16_t n, const std::string& body) {
    std::string b(magic, 4);
    b += static_cast<char>(2), b += '\0', b += static_cast<char>(n & 0xff), b += static_cast<char>(n >> 8);
    b += "\xde\xad\xbe\xef";  // bytes 8-11 are not read
    writeBytes(dir + "/" + file, b + body);
  }
};

std::string manifest(const std::string& chunks, int sub = 2, int w = 2, int h = 2, int chunk = 1,
                     const std::string& format = "kiv-map", int version = 2) {
  return "{\"format\":\"" + format + "\",\"version\":" + std::to_string(version) +
         ",\"id\":\"tiny\",\"width_blocks\":" + std::to_string(w) + ",\"height_blocks\":" + std::to_string(h) +
         ",\"chunk_size\":" + std::to_string(chunk) + ",\"surface_subdivision\":" + std::to_string(sub) +
         ",\"chunks\":" + chunks + "}";
}

TEST(Map, SolidAndLevelOverEveryCodeAndLevel) {
  // One fine row: each surface code under each upper code.
  const std::uint8_t surfaces[] = {mapdata::Ground, mapdata::Road,   mapdata::Sidewalk, mapdata::Grass,
                                   mapdata::Water,  mapdata::Plaza,  mapdata::Building, mapdata::Wall,
                                   mapdata::Forest, mapdata::Outside};
  const bool groundSolid[] = {false, false, false, false, true, false, true, true, true, true};
  struct UpperCase {
    std::uint8_t code;
    int upperSolid;                // -1: as the ground; 0/1 forced
    int groundForce;               // -1: as the ground; 1: solid
    double fromGround, fromUpper;  // LevelAfter from level 0 and level 1
  };
  const UpperCase uppers[] = {
      {mapdata::UpperNone, -1, -1, 0, 0}, {mapdata::UpperDeck, 0, -1, 0, 1},
      {mapdata::UpperRail, 1, -1, 0, 1},  {mapdata::UpperLow, 0, 1, 0, 1},
      {mapdata::UpperRamp, 0, -1, 1, 1},  {42, -1, -1, 0, 1},  // unknown: ground rules, no level change
  };
  std::int64_t cols = std::size(surfaces) * std::size(uppers);
  mapdata::Map m = mapdata::New("t", cols, 1, 1);
  m.Upper.assign(m.Fine.size(), mapdata::UpperNone);
  for (std::size_t u = 0; u < std::size(uppers); ++u)
    for (std::size_t s = 0; s < std::size(surfaces); ++s) {
      std::size_t at = u * std::size(surfaces) + s;
      m.Fine[at] = surfaces[s];
      m.Upper[at] = uppers[u].code;
    }
  m.Reindex();
  for (std::size_t u = 0; u < std::size(uppers); ++u)
    for (std::size_t s = 0; s < std::size(surfaces); ++s) {
      auto x = static_cast<std::int64_t>(u * std::size(surfaces) + s);
      const UpperCase& c = uppers[u];
      bool wantUp = c.upperSolid < 0 ? groundSolid[s] : c.upperSolid == 1;
      bool wantGround = c.groundForce < 0 ? groundSolid[s] : true;
      SCOPED_TRACE(testing::Message() << "surface " << int(surfaces[s]) << " upper " << int(c.code));
      EXPECT_EQ(m.FineSolid(x, 0), groundSolid[s]);
      for (double lvl : {0.0, 0.5, 0.2}) EXPECT_EQ(m.SolidAt(x, 0, lvl), wantGround) << lvl;
      for (double lvl : {1.0, 0.51}) EXPECT_EQ(m.SolidAt(x, 0, lvl), wantUp) << lvl;
      EXPECT_EQ(m.LevelAfter(x, 0, 0), c.fromGround);
      EXPECT_EQ(m.LevelAfter(x, 0, 1), c.fromUpper);
      EXPECT_EQ(m.LevelAfter(x, 0, 0.5), 0.5);  // exactly half way never changes
    }
}

TEST(Map, OffGridAndWithoutUpper) {
  mapdata::Map m = mapdata::New("t", 2, 3, 4);
  EXPECT_EQ(m.FineWidth, 8);
  EXPECT_EQ(m.Fine.size(), 8u * 12u);
  EXPECT_FALSE(m.HasUpper());
  std::fill(m.Fine.begin(), m.Fine.end(), mapdata::Road);
  m.Reindex();
  const std::pair<std::int64_t, std::int64_t> off[] = {{-1, 0}, {0, -1}, {8, 0}, {0, 12}, {INT64_MIN, INT64_MAX}};
  for (auto [x, y] : off) {
    EXPECT_EQ(m.FineAt(x, y), mapdata::Outside) << x << "," << y;
    EXPECT_EQ(m.UpperAt(x, y), mapdata::UpperNone);
    EXPECT_TRUE(m.SolidAt(x, y, 0));
    EXPECT_TRUE(m.SolidAt(x, y, 1));
  }
  EXPECT_EQ(m.FineAt(7, 11), mapdata::Road);
  // Without an upper grid the upper level follows the ground and a body drops to it.
  EXPECT_FALSE(m.SolidAt(3, 3, 1));
  EXPECT_EQ(m.LevelAfter(3, 3, 1), 0);
}

TEST(Map, LoadsTheGeneratedCity) {
  mapgen::City want = mapgen::Generate({});
  auto m = mapdata::Load(cityDir());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->ID, "riverside");
  EXPECT_EQ(m->Width, want.Map.Width);
  EXPECT_EQ(m->Height, want.Map.Height);
  EXPECT_EQ(m->Sub, 4);
  // The chunks reach past the right and bottom edges, one chunk is left out, and the right
  // and bottom chunk bytes beyond the map hold Road: the grid must equal the generated one.
  EXPECT_TRUE(m->Fine == want.Map.Fine);
  EXPECT_TRUE(m->Upper == want.Map.Upper);
  EXPECT_EQ(m->FineAt(m->FineWidth - 1, m->FineHeight() - 1), mapdata::Outside);
  EXPECT_EQ(m->FineAt(m->FineWidth, 0), mapdata::Outside);
}

// Every bit of SolidRun equals SolidAt of its cell, at both levels, at every alignment and
// on the cells round the grid.
void expectRunsMatchCells(const mapdata::Map& m, std::uint64_t seed) {
  base::Pcg rng(seed, 1);
  for (std::int64_t sy = -2; sy < m.FineHeight() + 2; ++sy)
    for (std::int64_t sx = -70 - static_cast<std::int64_t>(rng.below(64)); sx < m.FineWidth + 70;
         sx += 1 + static_cast<std::int64_t>(rng.below(64)))
      for (double level : {0.0, 0.5, 1.0}) {
        const std::uint64_t run = m.SolidRun(sx, sy, level);
        for (std::int64_t j = 0; j < 64; ++j)
          ASSERT_EQ((run >> j) & 1, m.SolidAt(sx + j, sy, level) ? 1u : 0u) << sx + j << "," << sy << " level " << level;
      }
}

TEST(Map, SolidRunsFollowTheCells) {
  auto m = mapdata::Load(cityDir());
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->HasUpper());
  ASSERT_NE(m->FineWidth % 64, 0);  // a row's last word is part padding
  expectRunsMatchCells(*m, 1);
  // Cells written directly, then the planes made again for that part only.
  for (std::int64_t sy = 100; sy < 140; ++sy)
    for (std::int64_t sx = 30; sx < 90; ++sx) {
      const auto at = static_cast<std::size_t>(sx + sy * m->FineWidth);
      m->Fine[at] = static_cast<std::uint8_t>((sx * 7 + sy) % 10);
      m->Upper[at] = static_cast<std::uint8_t>((sx + sy * 3) % 10);
    }
  m->Reindex(30, 100, 90, 140);
  expectRunsMatchCells(*m, 2);
  // Without an upper grid, on a grid whose width is a whole number of words, and on none.
  mapdata::Map plain = mapdata::New("t", 32, 3, 4);
  for (std::size_t i = 0; i < plain.Fine.size(); ++i) plain.Fine[i] = static_cast<std::uint8_t>(i % 11);
  plain.Reindex();
  expectRunsMatchCells(plain, 3);
  expectRunsMatchCells(mapdata::New("t", 0, 0, 4), 4);
}

TEST(Map, LoadErrorsOnMutatedFiles) {
  const std::string s00 = "/surface/s_0_0.bin", u11 = "/upper/u_1_1.bin";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> mutate;
    std::string want;  // the whole error text, with DIR for the directory
  };
  auto edit = [](const std::string& file, std::function<void(std::string&)> fn) {
    return [file, fn](const std::string& dir) {
      std::string b = readBytes(dir + file);
      fn(b);
      writeBytes(dir + file, b);
    };
  };
  const Case cases[] = {
      {"short", edit(s00, [](std::string& b) { b.pop_back(); }), "bad surface chunk DIR/surface/s_0_0.bin"},
      {"magic", edit(s00, [](std::string& b) { b[3] = 'X'; }), "bad surface chunk DIR/surface/s_0_0.bin"},
      {"version", edit(s00, [](std::string& b) { b[4] = 3; }), "bad surface chunk DIR/surface/s_0_0.bin"},
      {"n", edit(s00, [](std::string& b) { b[6] = 1; }), "bad surface chunk DIR/surface/s_0_0.bin"},
      {"upper_short", edit(u11, [](std::string& b) { b.resize(12 + 256 * 256); }),
       "bad upper chunk DIR/upper/u_1_1.bin"},
      {"upper_magic", edit(u11, [](std::string& b) { b[3] = 'S'; }), "bad upper chunk DIR/upper/u_1_1.bin"},
      {"missing_surface", [&](const std::string& dir) { fs::remove(dir + s00); },
       "read surface chunk: open DIR/surface/s_0_0.bin: no such file or directory"},
      {"missing_manifest", [](const std::string& dir) { fs::remove(dir + "/manifest.json"); },
       "read manifest: open DIR/manifest.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    std::string dir = copyCity(c.name);
    c.mutate(dir);
    auto m = mapdata::Load(dir);
    ASSERT_FALSE(m) << c.name;
    std::string want = c.want;
    want.replace(want.find("DIR"), 3, dir);
    EXPECT_EQ(m.error().text(), want) << c.name;
  }
}

TEST(Map, ManifestErrors) {
  struct Case {
    std::string manifest;
    std::string want;  // prefix of the error
  };
  const Case cases[] = {
      {manifest("[[7]]"), "bad chunk entry [7]"},
      {manifest("[[1,2,3]]"), "bad chunk entry [1 2 3]"},
      {manifest("[[]]"), "bad chunk entry []"},
      {manifest("[[-1,0]]"), "bad chunk entry [-1 0]"},
      {manifest("[[3,0]]"), "bad chunk entry [3 0]"},  // starts beyond the 2-block map
      {manifest("[[0,9223372036854775807]]"), "bad chunk entry [0 9223372036854775807]"},
      {manifest("[]", 2, 2, 2, 1, "kiv-mop"), "unsupported map \"kiv-mop\" version 2"},
      {manifest("[]", 2, 2, 2, 1, "kiv-map", 3), "unsupported map \"kiv-map\" version 3"},
      {manifest("[]", 2, 0, 2), "bad map size 0 x 2"},
      {manifest("[]", 2, 2, -1), "bad map size 2 x -1"},
      {manifest("[]", 2, 2, 2, 0), "bad chunk size 0"},
      {manifest("[]", 2, 2000000000, 2000000000), "map too large"},
      {"{\"format\":\"kiv-map\",", "parse manifest: json:"},
      {"{\"version\":\"2\"}", "parse manifest: json:"},
  };
  int k = 0;
  for (const Case& c : cases) {
    Tiny t("manifest" + std::to_string(k++), c.manifest);
    auto m = mapdata::Load(t.dir);
    ASSERT_FALSE(m) << c.manifest;
    EXPECT_EQ(m.error().text().rfind(c.want, 0), 0u) << m.error().text();
  }
}

TEST(Map, PlacementClippingAndOverlap) {
  // 3 × 3 blocks at Sub 1, chunk size 2: chunk (1, 1) reaches past both edges.
  Tiny t("clip", manifest("[[0,0],[1,1],[0,0]]", 1, 3, 3, 2));
  t.chunk("surface/s_0_0.bin", mapdata::SurfaceMagic, 2, std::string("\x01\x02\x03\x04", 4));
  t.chunk("surface/s_1_1.bin", mapdata::SurfaceMagic, 2, std::string("\x05\x06\x07\x08", 4));
  t.chunk("upper/u_1_1.bin", mapdata::UpperMagic, 2,
          std::string("\x09\x00\x00\x00"
                      "\x07\x07\x07\x07",
                      8));
  auto m = mapdata::Load(t.dir);
  ASSERT_TRUE(m) << m.error().text();
  const std::uint8_t want[3][3] = {{1, 2, 255}, {3, 4, 255}, {255, 255, 5}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(m->FineAt(x, y), want[y][x]) << x << "," << y;
  EXPECT_EQ(m->UpperAt(2, 2), mapdata::UpperRamp);  // the first plane only
  EXPECT_EQ(m->UpperAt(0, 0), mapdata::UpperNone);
  // The later of two overlapping entries wins: list (0,0) again over a changed file.
  Tiny t2("overlap", manifest("[[0,0],[0,0]]", 1, 3, 3, 2));
  t2.chunk("surface/s_0_0.bin", mapdata::SurfaceMagic, 2, std::string("\x01\x01\x01\x01", 4));
  auto m2 = mapdata::Load(t2.dir);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->FineAt(1, 1), 1);
  EXPECT_FALSE(m2->HasUpper());  // no upper file at all is no error
}

TEST(Map, EdgeChunksAndSubdivisionDefault) {
  // Sub 0 and -3 mean 4; chunk size 1 so n = 4. Chunk (2, 0) starts exactly at the right edge
  // of a 2-block map: it is accepted and copies nothing.
  for (int sub : {0, -3}) {
    Tiny t("sub" + std::to_string(-sub), manifest("[[0,0],[2,0]]", sub, 2, 1, 1));
    t.chunk("surface/s_0_0.bin", mapdata::SurfaceMagic, 4, std::string(16, '\x03'));
    t.chunk("surface/s_2_0.bin", mapdata::SurfaceMagic, 4, std::string(16, '\x01'));
    auto m = mapdata::Load(t.dir);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Sub, 4);
    EXPECT_EQ(m->FineAt(3, 3), mapdata::Grass);
    EXPECT_EQ(m->FineAt(4, 0), mapdata::Outside);
    EXPECT_EQ(m->FineAt(7, 3), mapdata::Outside);
  }
}

}  // namespace

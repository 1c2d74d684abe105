// The synthetic city: a seeded, deterministic generator of a complete converted map.
//
// Generate lays out a street grid with every feature the loaders and the simulation rely on
// (two-way streets, an avenue with a median, a one-way street, a curve, an S-bend, a
// cul-de-sac, lit four-way and unlit T-junctions, a flyover with ramps, rails and a low
// section over a plaza, every surface code, places on sidewalks, districts) and records, by
// construction, what the graph loader must find for each kept edge (expect.json). Write puts
// it on disk in the converted map format; WritePNG draws it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mapdata/files.h"
#include "mapdata/map.h"
#include "traffic/poly.h"

namespace mapgen {

struct Options {
  std::string ID = "riverside";
  std::uint64_t Seed = 1;
  bool Scale = false;  // the large city (ScaleExtent) instead of the small one
};

// What each size of the city measures, whatever the seed; the help text quotes these numbers
// and a test holds the generator to them.
struct Extent {
  std::int64_t Width = 0, Height = 0;  // blocks
  std::int64_t Junctions = 0, Lit = 0;
};
inline constexpr Extent SmallExtent{180, 150, 22, 6};
inline constexpr Extent ScaleExtent{1020, 1020, 1091, 961};

// What the graph loader must compute for a kept edge, known from how the city was built.
struct ExpectEdge {
  std::int64_t Edge = 0;  // number among the kept edges
  std::int64_t LightArm = -1;
  bool DeadEnd = false;
  std::int64_t Level = 0;
};

struct City {
  mapdata::Map Map;  // the whole grid as generated; cells of unlisted chunks are Outside
  std::int64_t ChunkSize = 64;
  std::vector<std::vector<std::int64_t>> Chunks;  // listed in the manifest, in order
  std::vector<mapdata::nodeRec> Nodes;
  std::vector<mapdata::edgeRec> Edges;  // as written, including the entries the loader skips
  mapdata::lightsRec Lights;
  std::vector<mapdata::junctionRec> Junctions;
  std::vector<ExpectEdge> Expect;
  mapdata::placesFile Places;
  mapdata::districtsFile Districts;
};

City Generate(const Options& opt);

// Writes the map directory: manifest.json, surface/, upper/, roads.json, traffic.json,
// places.json, districts.json and expect.json. Each file is written beside its final name and
// renamed into place, so a reader never sees half a file. Chunk files of an earlier, larger
// city in the same directory stay; the manifest names the ones that count.
base::Result<void> Write(const City& c, const std::string& dir, std::uint64_t seed);

// The preview: a picture of the surface codes (one pixel per fine cell) with the upper level
// tinted and the road lines, junctions and places marked, and beside it, on the right, a
// legend naming every colour.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
struct LegendEntry {
  enum Mark { Swatch, Line, Dot };  // how the legend shows it: as a cell, a road line, a dot
  Rgb Colour;
  const char* Label = nullptr;
  Mark Kind = Swatch;
};
struct Picture {
  std::int64_t Width = 0, Height = 0;
  std::int64_t MapWidth = 0;  // columns from here on hold the legend
  std::vector<Rgb> Pixels;    // row by row
};
Picture Draw(const City& c);
// Every entry of the legend, top to bottom.
std::vector<LegendEntry> Legend();
// Draw, written as a PNG file.
base::Result<void> WritePNG(const City& c, const std::string& path);

// expect.json, the graph loader's oracle.
struct ExpectFile {
  std::vector<ExpectEdge> Edges;
};

constexpr auto jsonFields(base::json::Tag<ExpectEdge>) {
  using base::json::field;
  return std::tuple{field("edge", &ExpectEdge::Edge), field("light_arm", &ExpectEdge::LightArm),
                    field("dead_end", &ExpectEdge::DeadEnd), field("level", &ExpectEdge::Level)};
}
constexpr auto jsonFields(base::json::Tag<ExpectFile>) {
  return std::tuple{base::json::field("edges", &ExpectFile::Edges)};
}

}  // namespace mapgen

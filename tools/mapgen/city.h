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
  bool Scale = false;  // about 1024 × 1024 blocks and a thousand junctions instead of the small city
};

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

// A picture of the surface codes (one pixel per fine cell) with the upper level tinted and
// the road lines, junctions and places marked.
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

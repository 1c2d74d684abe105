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
#include "mapdata/map.h"
#include "traffic/poly.h"

namespace mapgen {

struct Options {
  std::string ID = "riverside";
  std::uint64_t Seed = 1;
  bool Scale = false;  // about 1024 × 1024 blocks and a thousand junctions instead of the small city
};

struct NodeOut {
  std::int64_t ID = 0;
  double X = 0, Y = 0;
  bool Junction = false;
};

struct EdgeOut {
  std::int64_t U = 0, V = 0, Class = 0, Lanes = 0;
  double Width = 0, Sidewalk = 0, Median = 0;
  std::int64_t Level = 0;
  std::vector<traffic::Pt> Points;
};

struct ArmOut {
  double X = 0, Y = 0, DX = 0, DY = 0;
  std::int64_t Phase = 0;
};

struct JunctionOut {
  bool Lights = false;
  std::vector<ArmOut> Arms;
};

struct LightsOut {
  double Green = 0, Yellow = 0, AllRed = 0;
};

// What the graph loader must compute for a kept edge, known from how the city was built.
struct ExpectEdge {
  std::int64_t Edge = 0;  // number among the kept edges
  std::int64_t LightArm = -1;
  bool DeadEnd = false;
  std::int64_t Level = 0;
};

struct PointOut {
  double X = 0, Y = 0;
};
struct NamedOut {
  double X = 0, Y = 0;
  std::string A, AEn;
};
struct PlotOut {
  std::string ID;
  double X = 0, Y = 0;
  std::string Size, A, AEn;
};
struct StopOut {
  double X = 0, Y = 0, BX = 0, BY = 0, DX = 0, DY = 0;
};
struct StationOut {
  double X = 0, Y = 0;
  std::string Name, NameEn;
};

struct PlacesOut {
  std::vector<PointOut> Hospitals, Police, Fire, Workshops, Post, Phones, Banks, Estate, Dealers;
  std::vector<NamedOut> Addresses, Homes, Garages;
  std::vector<PlotOut> Plots;
  std::vector<StopOut> Stops;
  std::vector<StationOut> Metro, Terminals;
};

struct DistrictsOut {
  double Cell = 0;
  std::int64_t Width = 0, Height = 0;
  std::vector<std::string> Names, Rows;
};

struct City {
  mapdata::Map Map;  // the whole grid as generated; cells of unlisted chunks are Outside
  std::int64_t ChunkSize = 64;
  std::vector<std::vector<std::int64_t>> Chunks;  // listed in the manifest, in order
  std::vector<NodeOut> Nodes;
  std::vector<EdgeOut> Edges;  // as written, including the entries the loader skips
  LightsOut Lights;
  std::vector<JunctionOut> Junctions;
  std::vector<ExpectEdge> Expect;
  PlacesOut Places;
  DistrictsOut Districts;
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

// JSON layouts of the written files.
constexpr auto jsonFields(base::json::Tag<NodeOut>) {
  using base::json::field;
  return std::tuple{field("id", &NodeOut::ID), field("x", &NodeOut::X), field("y", &NodeOut::Y),
                    field("junction", &NodeOut::Junction)};
}
constexpr auto jsonFields(base::json::Tag<EdgeOut>) {
  using base::json::field;
  return std::tuple{
      field("u", &EdgeOut::U),           field("v", &EdgeOut::V),         field("class", &EdgeOut::Class),
      field("lanes", &EdgeOut::Lanes),   field("width", &EdgeOut::Width), field("sidewalk", &EdgeOut::Sidewalk),
      field("median", &EdgeOut::Median), field("level", &EdgeOut::Level), field("points", &EdgeOut::Points)};
}
constexpr auto jsonFields(base::json::Tag<ArmOut>) {
  using base::json::field;
  return std::tuple{field("x", &ArmOut::X), field("y", &ArmOut::Y), field("dx", &ArmOut::DX), field("dy", &ArmOut::DY),
                    field("phase", &ArmOut::Phase)};
}
constexpr auto jsonFields(base::json::Tag<JunctionOut>) {
  using base::json::field;
  return std::tuple{field("lights", &JunctionOut::Lights), field("arms", &JunctionOut::Arms)};
}
constexpr auto jsonFields(base::json::Tag<LightsOut>) {
  using base::json::field;
  return std::tuple{field("green", &LightsOut::Green), field("yellow", &LightsOut::Yellow),
                    field("all_red", &LightsOut::AllRed)};
}
constexpr auto jsonFields(base::json::Tag<ExpectEdge>) {
  using base::json::field;
  return std::tuple{field("edge", &ExpectEdge::Edge), field("light_arm", &ExpectEdge::LightArm),
                    field("dead_end", &ExpectEdge::DeadEnd), field("level", &ExpectEdge::Level)};
}
constexpr auto jsonFields(base::json::Tag<PointOut>) {
  using base::json::field;
  return std::tuple{field("x", &PointOut::X), field("y", &PointOut::Y)};
}
constexpr auto jsonFields(base::json::Tag<NamedOut>) {
  using base::json::field;
  return std::tuple{field("x", &NamedOut::X), field("y", &NamedOut::Y), field("a", &NamedOut::A),
                    field("a_en", &NamedOut::AEn)};
}
constexpr auto jsonFields(base::json::Tag<PlotOut>) {
  using base::json::field;
  return std::tuple{field("id", &PlotOut::ID),     field("x", &PlotOut::X), field("y", &PlotOut::Y),
                    field("size", &PlotOut::Size), field("a", &PlotOut::A), field("a_en", &PlotOut::AEn)};
}
constexpr auto jsonFields(base::json::Tag<StopOut>) {
  using base::json::field;
  return std::tuple{field("x", &StopOut::X),   field("y", &StopOut::Y),   field("bx", &StopOut::BX),
                    field("by", &StopOut::BY), field("dx", &StopOut::DX), field("dy", &StopOut::DY)};
}
constexpr auto jsonFields(base::json::Tag<StationOut>) {
  using base::json::field;
  return std::tuple{field("x", &StationOut::X), field("y", &StationOut::Y), field("name", &StationOut::Name),
                    field("name_en", &StationOut::NameEn)};
}
constexpr auto jsonFields(base::json::Tag<PlacesOut>) {
  using base::json::field;
  using P = PlacesOut;
  return std::tuple{field("hospitals", &P::Hospitals), field("police", &P::Police),   field("fire", &P::Fire),
                    field("workshops", &P::Workshops), field("post", &P::Post),       field("phones", &P::Phones),
                    field("banks", &P::Banks),         field("estate", &P::Estate),   field("addresses", &P::Addresses),
                    field("homes", &P::Homes),         field("garages", &P::Garages), field("dealers", &P::Dealers),
                    field("plots", &P::Plots),         field("stops", &P::Stops),     field("metro", &P::Metro),
                    field("terminals", &P::Terminals)};
}
constexpr auto jsonFields(base::json::Tag<DistrictsOut>) {
  using base::json::field;
  return std::tuple{field("cell", &DistrictsOut::Cell), field("width", &DistrictsOut::Width),
                    field("height", &DistrictsOut::Height), field("names", &DistrictsOut::Names),
                    field("rows", &DistrictsOut::Rows)};
}

}  // namespace mapgen

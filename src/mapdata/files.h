// The text files of a map directory beside its chunk grids: roads.json and traffic.json (the
// road graph), places.json (points of interest) and districts.json.
//
// The loaders (traffic::Load, city::LoadPlaces) decode these records and the city generator
// encodes them, so each file's layout is written down once, here. Decoding follows the JSON
// layer's rules (absent keys are zero, unknown keys ignored, keys matched exactly or else
// without regard to case); encoding writes the fields in the order listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace mapdata {

// A map position in blocks, written as [x, y]; a longer list keeps its first two numbers and a
// shorter one leaves the missing coordinates 0.
struct Pt {
  double X = 0;
  double Y = 0;
};
std::optional<base::Error> jsonDecode(const base::json::Value& v, Pt& out);
void jsonEncode(base::json::Value& v, const Pt& in);

// roads.json: nodes and the directed edges between them.
struct nodeRec {
  std::int64_t ID = 0;
  double X = 0, Y = 0;
  bool Junction = false;
};
struct edgeRec {
  std::int64_t U = 0, V = 0;  // node ids of the start and the end
  std::int64_t Class = 0;     // road class
  std::int64_t Lanes = 0;     // both directions together
  double Width = 0;           // whole road width, blocks
  double Sidewalk = 0;        // sidewalk width, blocks
  double Median = 0;          // median width, blocks
  std::int64_t Level = 0;     // 0 ground, 1 upper level
  std::vector<Pt> Points;     // the centre line from u to v
};
struct roadsFile {
  std::vector<nodeRec> Nodes;
  std::vector<edgeRec> Edges;
};

// traffic.json: the light cycle and the approaches of every junction.
struct lightsRec {
  double Green = 0, Yellow = 0, AllRed = 0;  // seconds
};
struct armRec {
  double X = 0, Y = 0;    // stop-line point
  double DX = 0, DY = 0;  // direction of travel, a unit vector
  std::int64_t Phase = 0;
};
struct junctionRec {
  bool Lights = false;
  std::vector<armRec> Arms;
};
struct trafficFile {
  lightsRec Lights;
  std::vector<junctionRec> Junctions;
};

// places.json: every list is optional; a = the local name, a_en the English one.
struct pointRec {
  double X = 0, Y = 0;
};
struct addressRec {
  double X = 0, Y = 0;
  std::string A, AEn;
};
struct plotRec {
  std::string ID;
  double X = 0, Y = 0;
  std::string Size, A, AEn;
};
struct stopRec {
  double X = 0, Y = 0;    // where passengers wait
  double BX = 0, BY = 0;  // the bay where a bus halts
  double DX = 0, DY = 0;  // direction of travel
};
struct stationRec {
  double X = 0, Y = 0;
  std::string Name, NameEn;
};
struct placesFile {
  std::vector<pointRec> Hospitals, Police, Fire, Workshops, Post, Phones, Banks, Estate, Dealers;
  std::vector<addressRec> Addresses, Homes, Garages;
  std::vector<plotRec> Plots;
  std::vector<stopRec> Stops;
  std::vector<stationRec> Metro, Terminals;
};

// districts.json: a grid of square cells; byte k of a row is the letter of column k ('a' names
// Names[0]), rows from y = 0 upwards.
struct districtsFile {
  double Cell = 0;  // blocks
  std::int64_t Width = 0, Height = 0;
  std::vector<std::string> Names, Rows;
};

constexpr auto jsonFields(base::json::Tag<nodeRec>) {
  using base::json::field;
  return std::tuple{field("id", &nodeRec::ID), field("x", &nodeRec::X), field("y", &nodeRec::Y),
                    field("junction", &nodeRec::Junction)};
}
constexpr auto jsonFields(base::json::Tag<edgeRec>) {
  using base::json::field;
  return std::tuple{
      field("u", &edgeRec::U),           field("v", &edgeRec::V),         field("class", &edgeRec::Class),
      field("lanes", &edgeRec::Lanes),   field("width", &edgeRec::Width), field("sidewalk", &edgeRec::Sidewalk),
      field("median", &edgeRec::Median), field("level", &edgeRec::Level), field("points", &edgeRec::Points)};
}
constexpr auto jsonFields(base::json::Tag<roadsFile>) {
  using base::json::field;
  return std::tuple{field("nodes", &roadsFile::Nodes), field("edges", &roadsFile::Edges)};
}
constexpr auto jsonFields(base::json::Tag<lightsRec>) {
  using base::json::field;
  return std::tuple{field("green", &lightsRec::Green), field("yellow", &lightsRec::Yellow),
                    field("all_red", &lightsRec::AllRed)};
}
constexpr auto jsonFields(base::json::Tag<armRec>) {
  using base::json::field;
  return std::tuple{field("x", &armRec::X), field("y", &armRec::Y), field("dx", &armRec::DX), field("dy", &armRec::DY),
                    field("phase", &armRec::Phase)};
}
constexpr auto jsonFields(base::json::Tag<junctionRec>) {
  using base::json::field;
  return std::tuple{field("lights", &junctionRec::Lights), field("arms", &junctionRec::Arms)};
}
constexpr auto jsonFields(base::json::Tag<trafficFile>) {
  using base::json::field;
  return std::tuple{field("lights", &trafficFile::Lights), field("junctions", &trafficFile::Junctions)};
}
constexpr auto jsonFields(base::json::Tag<pointRec>) {
  using base::json::field;
  return std::tuple{field("x", &pointRec::X), field("y", &pointRec::Y)};
}
constexpr auto jsonFields(base::json::Tag<addressRec>) {
  using base::json::field;
  return std::tuple{field("x", &addressRec::X), field("y", &addressRec::Y), field("a", &addressRec::A),
                    field("a_en", &addressRec::AEn)};
}
constexpr auto jsonFields(base::json::Tag<plotRec>) {
  using base::json::field;
  return std::tuple{field("id", &plotRec::ID),     field("x", &plotRec::X), field("y", &plotRec::Y),
                    field("size", &plotRec::Size), field("a", &plotRec::A), field("a_en", &plotRec::AEn)};
}
constexpr auto jsonFields(base::json::Tag<stopRec>) {
  using base::json::field;
  return std::tuple{field("x", &stopRec::X),   field("y", &stopRec::Y),   field("bx", &stopRec::BX),
                    field("by", &stopRec::BY), field("dx", &stopRec::DX), field("dy", &stopRec::DY)};
}
constexpr auto jsonFields(base::json::Tag<stationRec>) {
  using base::json::field;
  return std::tuple{field("x", &stationRec::X), field("y", &stationRec::Y), field("name", &stationRec::Name),
                    field("name_en", &stationRec::NameEn)};
}
constexpr auto jsonFields(base::json::Tag<placesFile>) {
  using base::json::field;
  using F = placesFile;
  return std::tuple{field("hospitals", &F::Hospitals), field("police", &F::Police),   field("fire", &F::Fire),
                    field("workshops", &F::Workshops), field("post", &F::Post),       field("phones", &F::Phones),
                    field("banks", &F::Banks),         field("estate", &F::Estate),   field("addresses", &F::Addresses),
                    field("homes", &F::Homes),         field("garages", &F::Garages), field("dealers", &F::Dealers),
                    field("plots", &F::Plots),         field("stops", &F::Stops),     field("metro", &F::Metro),
                    field("terminals", &F::Terminals)};
}
constexpr auto jsonFields(base::json::Tag<districtsFile>) {
  using base::json::field;
  return std::tuple{field("cell", &districtsFile::Cell), field("width", &districtsFile::Width),
                    field("height", &districtsFile::Height), field("names", &districtsFile::Names),
                    field("rows", &districtsFile::Rows)};
}

}  // namespace mapdata

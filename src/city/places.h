// The map's points of interest (places.json), its districts (districts.json) and the lines
// NPC pedestrians say (phrases.json).
//
// Every list keeps the file's order: many rules take the first matching place. A map without
// places.json has no places and no districts; districts.json is optional beside it. Keys are
// matched exactly or, failing that, without regard to case (a file may write X or x).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "city/grid.h"

namespace city {

struct Address {
  double X = 0;
  double Y = 0;
  std::string Text;  // the local name
};

struct Plot {
  std::string ID;
  double X = 0;
  double Y = 0;
  std::string Size;  // size class
  std::string Text;
};

struct Stop {
  double X = 0, Y = 0;    // where passengers wait
  double BX = 0, BY = 0;  // the bay where a bus halts
  double DX = 0, DY = 0;  // direction of travel
};

// Districts on a grid of square cells; rows run from y = 0 upwards and byte k of a row is the
// letter of column k ('a' names Names[0]).
struct Districts {
  double Cell = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::vector<std::string> Names;
  std::vector<std::string> Rows;

  // The district at a point, or "" off the grid, for a byte that names no district, or when
  // Cell is not positive.
  std::string At(double x, double y) const;
};

struct Places {
  std::vector<Point> Hospitals, Police, Fire, Workshops, Post, Phones;
  std::vector<Address> Addresses;
  std::vector<Stop> Stops;
  std::vector<Point> Banks, Estate;
  std::vector<Address> Homes;
  std::vector<Plot> Plots;
  std::vector<Address> Garages;
  std::vector<Point> Dealers;
  std::vector<Address> Metro, Terminals;
  std::unordered_map<std::string, std::string> En;  // local name → English name
  std::optional<city::Districts> Districts;
};

// Reads places.json and districts.json from the map directory.
base::Result<Places> LoadPlaces(const std::string& dir);

// Reads the phrases file: {"phrases": [...]}, returned unchanged (it may be empty).
base::Result<std::vector<std::string>> LoadPhrases(const std::string& path);

}  // namespace city

// Places on the sidewalks of the generated city, and its districts.
#include <cmath>
#include <functional>

#include "base/format.h"
#include "base/rand.h"
#include "city.h"

namespace mapgen {

namespace {

using traffic::Pt;

// Fills in the city's places and districts once its streets exist. A Picker draws random spots
// along the sidewalks of straight streets, and addPlaces hands them out list by list, so Edges and
// the map grids must be final before it runs. All lists share one random generator and one record
// of taken spots, so changing the order or size of a list moves the places of every later one.
// addDistricts uses no randomness and depends only on the size of the map.
struct Street {
  const char* local;
  const char* english;
};
// The map's own language is Russian; every named place also carries its English name.
constexpr Street streets[] = {{"Речная", "River"},    {"Садовая", "Garden"},    {"Мостовая", "Bridge"},
                              {"Лесная", "Forest"},   {"Полевая", "Field"},     {"Заводская", "Factory"},
                              {"Школьная", "School"}, {"Вокзальная", "Station"}};
constexpr Street stations[] = {
    {"Речной вокзал", "River Terminal"}, {"Центральная", "Central"}, {"Северная", "North"}, {"Парковая", "Park"}};
constexpr Street airports[] = {{"Аэропорт Северный", "North Airport"}, {"Аэропорт Южный", "South Airport"}};
constexpr const char* plotSizes[] = {"small", "medium", "large"};

// Measured in blocks between the two points; a distance of exactly 3 is accepted.
constexpr double placeGapBlocks = 3;  // no two places share a spot

struct Spot {
  double X, Y;    // on the sidewalk line
  double BX, BY;  // on the lane beside it
  double DX, DY;  // direction of travel
};

// One Picker must serve all the lists, because taken_ is what keeps places of different kinds
// apart.
class Picker {
 public:
  Picker(const City& c, base::Pcg& rng) : c_(c), rng_(rng) {
    for (const mapdata::edgeRec& e : c.Edges) {
      // Straight ground streets and the avenue only: their sidewalks run clear of junctions.
      if (e.Points.size() != 2 || e.Lanes <= 0 || e.Level != 0 || (e.Class != 2 && e.Class != 3)) continue;
      edges_.push_back(&e);
    }
  }

  // Draws an edge and a position until one passes usable, so the city must have a matching street
  // and enough free sidewalk for all the places asked for. Rejected tries also advance the random
  // generator.
  Spot next() {
    for (;;) {
      const mapdata::edgeRec& e = *edges_[rng_.below(edges_.size())];
      // This line runs along the middle of the sidewalk: a width of 8 and a sidewalk of 2 put it 4
      // + 1 = 5 from the centre line.
      traffic::Poly walk = traffic::NewPoly(traffic::Offset(e.Points, e.Width / 2 + e.Sidewalk / 2));
      traffic::Poly lane = traffic::NewPoly(
          traffic::Offset(e.Points, e.Width / 2 - (e.Width - e.Median) / (2 * static_cast<double>(e.Lanes))));
      // A draw between 0 and 1 gives a share from 0.3 to 0.7, which keeps places away from the
      // ends of the edge. The same share on both lines puts the lane point beside the sidewalk
      // point.
      double share = 0.3 + 0.4 * rng_.uniform();
      auto w = walk.At(share * walk.Length());
      auto l = lane.At(share * lane.Length());
      if (!usable(w.X, w.Y)) continue;
      taken_.push_back({w.X, w.Y});
      return {w.X, w.Y, l.X, l.Y, l.DX, l.DY};
    }
  }

 private:
  // Converts blocks to fine cells, so with a Sub of 4 an x of 2.6 falls in cell 10. Rounding down
  // rather than towards zero keeps a slightly negative position out of cell 0.
  bool usable(double x, double y) const {
    auto sx = static_cast<std::int64_t>(std::floor(x * static_cast<double>(c_.Map.Sub)));
    auto sy = static_cast<std::int64_t>(std::floor(y * static_cast<double>(c_.Map.Sub)));
    // The street's own offset is not enough: the cell may have been given another surface, or may
    // lie under the upper level.
    if (c_.Map.FineAt(sx, sy) != mapdata::Sidewalk || c_.Map.UpperAt(sx, sy) != mapdata::UpperNone) return false;
    for (const Pt& p : taken_)
      if (std::hypot(p.X - x, p.Y - y) < placeGapBlocks) return false;
    return true;
  }

  const City& c_;
  base::Pcg& rng_;
  // Points into c_.Edges, so that vector must not grow or be replaced while the Picker is in use.
  std::vector<const mapdata::edgeRec*> edges_;
  std::vector<Pt> taken_;
};

// The street number wraps round the table, so 9 gives entry 1, Садовая. It must not be negative,
// since the cast would make it huge.
std::string address(int n, int house) {
  const Street& s = streets[static_cast<std::size_t>(n) % std::size(streets)];
  return base::format("ул. %s, %d", s.local, house);
}
// Uses the same index as address, so equal arguments name the same street in both languages.
std::string addressEn(int n, int house) {
  const Street& s = streets[static_cast<std::size_t>(n) % std::size(streets)];
  return base::format("%d %s St", house, s.english);
}

}  // namespace

// Appends to the lists in c.Places without clearing them. The factor multiplies each base count,
// so 2 hospitals become 8 with a factor of 4.
void addPlaces(City& c, base::Pcg& rng, std::int64_t factor) {
  Picker pick(c, rng);
  mapdata::placesFile& p = c.Places;
  auto n = [&](int base) { return static_cast<int>(base * factor); };
  auto points = [&](std::vector<mapdata::pointRec>& list, int count) {
    for (int k = 0; k < count; ++k) {
      Spot s = pick.next();
      list.push_back({s.X, s.Y});
    }
  };
  // House numbers are odd and the street moves on with each entry: first 3 gives Лесная 1, then
  // Полевая 3. The different starting streets keep addresses, homes and garages from sharing an
  // address.
  auto named = [&](std::vector<mapdata::addressRec>& list, int count, int first) {
    for (int k = 0; k < count; ++k) {
      Spot s = pick.next();
      list.push_back({s.X, s.Y, address(first + k, 2 * k + 1), addressEn(first + k, 2 * k + 1)});
    }
  };
  points(p.Hospitals, n(2));
  points(p.Police, n(2));
  points(p.Fire, n(2));
  points(p.Workshops, n(3));
  points(p.Post, n(2));
  points(p.Phones, n(4));
  points(p.Banks, n(3));
  points(p.Estate, n(2));
  points(p.Dealers, n(2));
  named(p.Addresses, n(8), 0);
  named(p.Homes, n(6), 3);
  named(p.Garages, n(3), 5);
  // With k = 3 this gives plot "p4", size "small", at Полевая 103.
  for (int k = 0; k < n(4); ++k) {
    Spot s = pick.next();
    p.Plots.push_back({base::format("p%d", k + 1), s.X, s.Y, plotSizes[static_cast<std::size_t>(k) % 3],
                       address(k + 1, 100 + k), addressEn(k + 1, 100 + k)});
  }
  // Stops are the only places that keep the lane point and the direction of travel.
  for (int k = 0; k < n(4); ++k) {
    Spot s = pick.next();
    p.Stops.push_back({s.X, s.Y, s.BX, s.BY, s.DX, s.DY});
  }
  auto stationList = [&](std::vector<mapdata::stationRec>& list, int count, const auto& names) {
    for (int k = 0; k < count; ++k) {
      Spot s = pick.next();
      const Street& nm = names[static_cast<std::size_t>(k) % std::size(names)];
      // Once the names run out they repeat with the index added: the third terminal has k = 2 and
      // becomes "North Airport 2".
      std::string suffix = k < static_cast<int>(std::size(names)) ? "" : base::format(" %d", k);
      list.push_back({s.X, s.Y, nm.local + suffix, nm.english + suffix});
    }
  };
  stationList(p.Metro, n(2), stations);
  stationList(p.Terminals, n(2), airports);
}

void addDistricts(City& c) {
  mapdata::districtsFile& d = c.Districts;
  d.Cell = 30;
  // Rounds up so that a partial cell at the edge is still covered: 180 blocks give 6 cells and 181
  // give 7.
  d.Width = (c.Map.Width + 29) / 30;
  d.Height = (c.Map.Height + 29) / 30;
  d.Names = {"Old Town", "Riverside", "Northgate", "Hillside"};
  // Quarters of four by four cells; the last row (the river and the woods) has no district
  // but for its western end, and '.' marks the cells without one.
  for (std::int64_t r = 0; r < d.Height; ++r) {
    std::string row;
    // A map under 300 blocks wide uses groups of three columns by two rows instead: the small city
    // gets "cccddd" twice, "aaabbb" twice, then "bb....". On the large one, row 4 and column 4
    // give (1 + 1) % 4 = 2, so 'c'.
    for (std::int64_t col = 0; col < d.Width; ++col) {
      if (r == d.Height - 1)
        row += col < 2 ? 'b' : '.';
      else if (c.Map.Width < 300)
        row += static_cast<char>('a' + (r < 2 ? 2 : 0) + (col < 3 ? 0 : 1));
      else
        row += static_cast<char>('a' + (r / 4 + col / 4) % 4);
    }
    d.Rows.push_back(std::move(row));
  }
}

}  // namespace mapgen

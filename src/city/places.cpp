/*
 * Turns the map's JSON files into the lists the city works with and looks up the district of a
 * point. LoadPlaces decodes places.json, convert copies its records list by list, and named fills
 * the shared table of English names along the way; the optional district grid is attached last.
 * Failures come back as results whose text tells which step failed, with no half-filled value.
 * LoadPhrases stands apart and reads its own file.
 */
#include "city/places.h"

#include <cmath>

#include "base/file.h"
#include "mapdata/files.h"

namespace city {

namespace {

using mapdata::addressRec;
using mapdata::plotRec;
using mapdata::pointRec;
using mapdata::stationRec;

struct phrasesFile {
  std::vector<std::string> Phrases;
};
constexpr auto jsonFields(base::json::Tag<phrasesFile>) {
  return std::tuple{base::json::field("phrases", &phrasesFile::Phrases)};
}

std::vector<Point> points(const std::vector<pointRec>& in) {
  std::vector<Point> out;
  out.reserve(in.size());
  for (const pointRec& p : in) out.push_back({p.X, p.Y});
  return out;
}

// Each named element is kept and, with a non-empty English name, teaches En its local name.
template <class Rec, class Out, class Make>
std::vector<Out> named(const std::vector<Rec>& in, Places& p, Make make) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const Rec& r : in) {
    // make returns the local name as a string of its own, so it stays usable whatever becomes of
    // the item.
    auto [item, local, english] = make(r);
    if (!english.empty()) p.En[local] = english;
    out.push_back(std::move(item));
  }
  return out;
}

std::tuple<Address, std::string, std::string> fromAddress(const addressRec& r) {
  return {Address{r.X, r.Y, r.A}, r.A, r.AEn};
}
std::tuple<Address, std::string, std::string> fromStation(const stationRec& r) {
  return {Address{r.X, r.Y, r.Name}, r.Name, r.NameEn};
}
std::tuple<Plot, std::string, std::string> fromPlot(const plotRec& r) {
  return {Plot{r.ID, r.X, r.Y, r.Size, r.A}, r.A, r.AEn};
}

std::vector<Stop> stops(const std::vector<mapdata::stopRec>& in) {
  std::vector<Stop> out;
  out.reserve(in.size());
  for (const mapdata::stopRec& s : in) out.push_back({s.X, s.Y, s.BX, s.BY, s.DX, s.DY});
  return out;
}

Places convert(const mapdata::placesFile& f) {
  Places p;
  p.Hospitals = points(f.Hospitals), p.Police = points(f.Police), p.Fire = points(f.Fire);
  p.Workshops = points(f.Workshops), p.Post = points(f.Post), p.Phones = points(f.Phones);
  p.Banks = points(f.Banks), p.Estate = points(f.Estate), p.Dealers = points(f.Dealers);
  p.Stops = stops(f.Stops);
  // A local name given twice keeps the English name met last in this order.
  p.Addresses = named<addressRec, Address>(f.Addresses, p, fromAddress);
  p.Homes = named<addressRec, Address>(f.Homes, p, fromAddress);
  p.Garages = named<addressRec, Address>(f.Garages, p, fromAddress);
  p.Plots = named<plotRec, Plot>(f.Plots, p, fromPlot);
  p.Metro = named<stationRec, Address>(f.Metro, p, fromStation);
  p.Terminals = named<stationRec, Address>(f.Terminals, p, fromStation);
  return p;
}

}  // namespace

std::string Districts::At(double x, double y) const {
  if (!(Cell > 0)) return "";
  // floor, not a plain cast: with Cell 100, x = -50 becomes column -1 and is refused, where
  // truncation would put it in column 0. The point (250, 120) falls in column 2 of row 1.
  double fc = std::floor(x / Cell), fr = std::floor(y / Cell);
  // Checked as doubles first: a NaN or a far-off point must not reach the integer cast.
  if (!(fr >= 0 && fr < static_cast<double>(Rows.size())) || !(fc >= 0)) return "";
  const std::string& row = Rows[static_cast<std::size_t>(fr)];
  // Rows may differ in length, so the column is held against this row's own size; Width and Height
  // take no part in the look-up.
  if (!(fc < static_cast<double>(row.size()))) return "";
  auto b = static_cast<unsigned char>(row[static_cast<std::size_t>(fc)]);
  // With two names, 'a' and 'b' give a district, while 'c' or '.' gives none.
  if (b < 'a' || static_cast<std::size_t>(b - 'a') >= Names.size()) return "";
  return Names[b - 'a'];
}

base::Result<Places> LoadPlaces(const std::string& dir) {
  std::string path = base::joinPath(dir, "places.json");
  // Only absence is forgiven: a file that exists but can't be read or parsed fails the load, so a
  // damaged map is not taken for an empty one.
  if (base::missing(path)) return Places{};
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read places", text.error()));
  auto file = base::json::decode<mapdata::placesFile>(*text);
  if (!file) return base::fail(base::wrap("parse places", file.error()));
  Places p = convert(*file);
  std::string dpath = base::joinPath(dir, "districts.json");
  if (base::missing(dpath)) return p;
  auto dtext = base::readFile(dpath);
  if (!dtext) return base::fail(base::wrap("read districts", dtext.error()));
  auto d = base::json::decode<mapdata::districtsFile>(*dtext);
  if (!d) return base::fail(base::wrap("parse districts", d.error()));
  p.Districts = Districts{d->Cell, d->Width, d->Height, std::move(d->Names), std::move(d->Rows)};
  return p;
}

base::Result<std::vector<std::string>> LoadPhrases(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read phrases", text.error()));
  auto f = base::json::decode<phrasesFile>(*text);
  if (!f) return base::fail(base::wrap("parse phrases", f.error()));
  // A member of a local is not moved on return by itself; without the move the list would be
  // copied.
  return std::move(f->Phrases);
}

}  // namespace city

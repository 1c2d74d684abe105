#include "city/places.h"

#include <cmath>
#include <filesystem>

#include "base/file.h"

namespace city {

namespace {

struct pointRec {
  double X = 0, Y = 0;
};
constexpr auto jsonFields(base::json::Tag<pointRec>) {
  using base::json::field;
  return std::tuple{field("x", &pointRec::X), field("y", &pointRec::Y)};
}

struct addressRec {
  double X = 0, Y = 0;
  std::string A, AEn;
};
constexpr auto jsonFields(base::json::Tag<addressRec>) {
  using base::json::field;
  return std::tuple{field("x", &addressRec::X), field("y", &addressRec::Y), field("a", &addressRec::A),
                    field("a_en", &addressRec::AEn)};
}

struct plotRec {
  std::string ID;
  double X = 0, Y = 0;
  std::string Size, A, AEn;
};
constexpr auto jsonFields(base::json::Tag<plotRec>) {
  using base::json::field;
  return std::tuple{field("id", &plotRec::ID),     field("x", &plotRec::X), field("y", &plotRec::Y),
                    field("size", &plotRec::Size), field("a", &plotRec::A), field("a_en", &plotRec::AEn)};
}

struct stationRec {
  double X = 0, Y = 0;
  std::string Name, NameEn;
};
constexpr auto jsonFields(base::json::Tag<stationRec>) {
  using base::json::field;
  return std::tuple{field("x", &stationRec::X), field("y", &stationRec::Y), field("name", &stationRec::Name),
                    field("name_en", &stationRec::NameEn)};
}

}  // namespace

constexpr auto jsonFields(base::json::Tag<Stop>) {
  using base::json::field;
  return std::tuple{field("x", &Stop::X),   field("y", &Stop::Y),   field("bx", &Stop::BX),
                    field("by", &Stop::BY), field("dx", &Stop::DX), field("dy", &Stop::DY)};
}

namespace {

struct placesFile {
  std::vector<pointRec> Hospitals, Police, Fire, Workshops, Post, Phones, Banks, Estate, Dealers;
  std::vector<addressRec> Addresses, Homes, Garages;
  std::vector<plotRec> Plots;
  std::vector<Stop> Stops;
  std::vector<stationRec> Metro, Terminals;
};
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

struct phrasesFile {
  std::vector<std::string> Phrases;
};
constexpr auto jsonFields(base::json::Tag<phrasesFile>) {
  return std::tuple{base::json::field("phrases", &phrasesFile::Phrases)};
}

bool missing(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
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

Places convert(const placesFile& f) {
  Places p;
  p.Hospitals = points(f.Hospitals), p.Police = points(f.Police), p.Fire = points(f.Fire);
  p.Workshops = points(f.Workshops), p.Post = points(f.Post), p.Phones = points(f.Phones);
  p.Banks = points(f.Banks), p.Estate = points(f.Estate), p.Dealers = points(f.Dealers);
  p.Stops = f.Stops;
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
  double fc = std::floor(x / Cell), fr = std::floor(y / Cell);
  // Checked as doubles first: a NaN or a far-off point must not reach the integer cast.
  if (!(fr >= 0 && fr < static_cast<double>(Rows.size())) || !(fc >= 0)) return "";
  const std::string& row = Rows[static_cast<std::size_t>(fr)];
  if (!(fc < static_cast<double>(row.size()))) return "";
  auto b = static_cast<unsigned char>(row[static_cast<std::size_t>(fc)]);
  if (b < 'a' || static_cast<std::size_t>(b - 'a') >= Names.size()) return "";
  return Names[b - 'a'];
}

base::Result<Places> LoadPlaces(const std::string& dir) {
  std::string path = base::joinPath(dir, "places.json");
  if (missing(path)) return Places{};
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read places", text.error()));
  auto file = base::json::decode<placesFile>(*text);
  if (!file) return base::fail(base::wrap("parse places", file.error()));
  Places p = convert(*file);
  std::string dpath = base::joinPath(dir, "districts.json");
  if (missing(dpath)) return p;
  auto dtext = base::readFile(dpath);
  if (!dtext) return base::fail(base::wrap("read districts", dtext.error()));
  auto d = base::json::decode<Districts>(*dtext);
  if (!d) return base::fail(base::wrap("parse districts", d.error()));
  p.Districts = std::move(*d);
  return p;
}

base::Result<std::vector<std::string>> LoadPhrases(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read phrases", text.error()));
  auto f = base::json::decode<phrasesFile>(*text);
  if (!f) return base::fail(base::wrap("parse phrases", f.error()));
  return std::move(f->Phrases);
}

}  // namespace city

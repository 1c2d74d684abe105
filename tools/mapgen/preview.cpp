// A PNG picture of the city: one pixel per fine cell.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "city.h"

namespace mapgen {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

Rgb surfaceColour(std::uint8_t code) {
  switch (code) {
    case mapdata::Ground: return {176, 160, 128};
    case mapdata::Road: return {70, 70, 76};
    case mapdata::Sidewalk: return {190, 190, 190};
    case mapdata::Grass: return {110, 170, 80};
    case mapdata::Water: return {60, 110, 200};
    case mapdata::Plaza: return {220, 200, 160};
    case mapdata::Building: return {150, 80, 60};
    case mapdata::Wall: return {40, 30, 30};
    case mapdata::Forest: return {30, 100, 40};
    case mapdata::Outside: return {0, 0, 0};
    default: return {255, 0, 255};
  }
}

// The upper level is drawn over the ground, half transparent, in its own colours.
std::optional<Rgb> upperColour(std::uint8_t code) {
  switch (code) {
    case mapdata::UpperDeck: return Rgb{140, 120, 190};
    case mapdata::UpperRail: return Rgb{250, 250, 250};
    case mapdata::UpperLow: return Rgb{200, 90, 200};
    case mapdata::UpperRamp: return Rgb{100, 180, 220};
    default: return std::nullopt;
  }
}

class Canvas {
 public:
  Canvas(std::int64_t w, std::int64_t h, std::int64_t sub)
      : w_(w), h_(h), sub_(sub), px_(static_cast<std::size_t>(w * h)) {}

  void set(std::int64_t x, std::int64_t y, Rgb c) {
    if (x >= 0 && y >= 0 && x < w_ && y < h_) px_[static_cast<std::size_t>(x + y * w_)] = c;
  }
  Rgb get(std::int64_t x, std::int64_t y) const { return px_[static_cast<std::size_t>(x + y * w_)]; }

  // A point in blocks.
  void dot(double x, double y, int radius, Rgb c) {
    auto cx = static_cast<std::int64_t>(std::floor(x * static_cast<double>(sub_)));
    auto cy = static_cast<std::int64_t>(std::floor(y * static_cast<double>(sub_)));
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx) set(cx + dx, cy + dy, c);
  }

  void line(const traffic::Pt& a, const traffic::Pt& b, Rgb c) {
    double len = std::hypot(b.X - a.X, b.Y - a.Y) * static_cast<double>(sub_);
    auto steps = static_cast<int>(std::min(len, 1e6)) + 1;
    for (int k = 0; k <= steps; ++k) {
      double t = static_cast<double>(k) / steps;
      dot(a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t, 0, c);
    }
  }

  base::Result<void> save(const std::string& path) const {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) return base::fail("create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
      png_destroy_write_struct(&png, nullptr);
      return base::fail("png: out of memory");
    }
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return base::fail("png: write " + path + " failed");
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(w_), static_cast<png_uint_32>(h_), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::int64_t y = 0; y < h_; ++y) png_write_row(png, reinterpret_cast<png_const_bytep>(px_.data() + y * w_));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return {};
  }

 private:
  std::int64_t w_, h_, sub_;
  std::vector<Rgb> px_;
};

Rgb blend(Rgb a, Rgb b) {
  return {static_cast<std::uint8_t>((a.r + b.r) / 2), static_cast<std::uint8_t>((a.g + b.g) / 2),
          static_cast<std::uint8_t>((a.b + b.b) / 2)};
}

void markPlaces(Canvas& cv, const mapdata::placesFile& p) {
  auto each = [&](const auto& list, Rgb c) {
    for (const auto& item : list) cv.dot(item.X, item.Y, 1, c);
  };
  each(p.Hospitals, {255, 255, 255});
  each(p.Police, {0, 0, 255});
  each(p.Fire, {255, 80, 0});
  each(p.Workshops, {120, 60, 0});
  each(p.Post, {0, 160, 160});
  each(p.Phones, {0, 255, 0});
  each(p.Banks, {255, 215, 0});
  each(p.Estate, {160, 0, 160});
  each(p.Dealers, {0, 80, 0});
  each(p.Addresses, {255, 160, 200});
  each(p.Homes, {255, 120, 160});
  each(p.Garages, {90, 90, 160});
  each(p.Plots, {200, 255, 120});
  each(p.Stops, {0, 200, 255});
  each(p.Metro, {200, 0, 0});
  each(p.Terminals, {255, 255, 0});
}

}  // namespace

base::Result<void> WritePNG(const City& c, const std::string& path) {
  const mapdata::Map& m = c.Map;
  if (m.FineWidth <= 0 || m.FineHeight() <= 0) return base::fail("png: empty map");
  Canvas cv(m.FineWidth, m.FineHeight(), m.Sub);
  for (std::int64_t y = 0; y < m.FineHeight(); ++y)
    for (std::int64_t x = 0; x < m.FineWidth; ++x) {
      Rgb px = surfaceColour(m.FineAt(x, y));
      if (auto up = upperColour(m.UpperAt(x, y))) px = blend(px, *up);
      cv.set(x, y, px);
    }
  for (const mapdata::edgeRec& e : c.Edges)
    for (std::size_t i = 1; i < e.Points.size() && e.Lanes > 0; ++i)
      cv.line(e.Points[i - 1], e.Points[i], e.Level == 1 ? Rgb{255, 255, 255} : Rgb{240, 220, 60});
  std::size_t j = 0;
  for (const mapdata::nodeRec& n : c.Nodes) {
    bool lights = n.Junction && j < c.Junctions.size() && c.Junctions[j].Lights;
    if (n.Junction) ++j;
    cv.dot(n.X, n.Y, 2, lights ? Rgb{230, 0, 0} : n.Junction ? Rgb{255, 140, 0} : Rgb{0, 0, 0});
  }
  markPlaces(cv, c.Places);
  return cv.save(path);
}

}  // namespace mapgen

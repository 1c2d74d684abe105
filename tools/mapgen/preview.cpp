// A PNG picture of the city: one pixel per fine cell, and a legend beside it.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "city.h"

namespace mapgen {

namespace {

// Renders a city into an RGB pixel array and saves it through libpng. Draw sizes one Canvas for
// the map and the legend to its right, then paints the map through MapPen and the legend through
// LegendPen. Map layers go from surface cells to road lines, nodes and places, each covering the
// ones before. The colour tables feed both the drawing and legendRows, so a colour changed there
// changes in both.
constexpr Rgb unknownColour{255, 0, 255};  // a surface code the generator never writes
constexpr Rgb panelColour{24, 24, 28};
constexpr Rgb textColour{235, 235, 235};
constexpr Rgb frameColour{110, 110, 116};

// Every colour the picture uses, each with the words the legend gives it.
struct SurfaceKey {
  std::uint8_t code;
  Rgb colour;
  const char* label;
};
// Colours are looked up by code, so the order of the entries matters only to the legend, which
// lists them as they stand here.
constexpr SurfaceKey surfaceKeys[] = {
    {mapdata::Ground, {176, 160, 128}, "ground"},     {mapdata::Road, {70, 70, 76}, "road"},
    {mapdata::Sidewalk, {190, 190, 190}, "sidewalk"}, {mapdata::Grass, {110, 170, 80}, "grass"},
    {mapdata::Water, {60, 110, 200}, "water"},        {mapdata::Plaza, {220, 200, 160}, "plaza"},
    {mapdata::Building, {150, 80, 60}, "building"},   {mapdata::Wall, {40, 30, 30}, "wall"},
    {mapdata::Forest, {30, 100, 40}, "forest"},       {mapdata::Outside, {0, 0, 0}, "outside"},
};
// The upper level is drawn over the ground, half transparent, in its own colours.
constexpr SurfaceKey upperKeys[] = {
    {mapdata::UpperDeck, {140, 120, 190}, "deck"},
    {mapdata::UpperRail, {250, 250, 250}, "rail"},
    {mapdata::UpperLow, {200, 90, 200}, "low deck"},
    {mapdata::UpperRamp, {100, 180, 220}, "ramp"},
};
constexpr LegendEntry groundLine{{240, 220, 60}, "road line", LegendEntry::Line};
constexpr LegendEntry upperLine{{255, 255, 255}, "upper road line", LegendEntry::Line};
constexpr LegendEntry litJunction{{230, 0, 0}, "lit junction", LegendEntry::Dot};
constexpr LegendEntry unlitJunction{{255, 140, 0}, "unlit junction", LegendEntry::Dot};
constexpr LegendEntry roadEnd{{0, 0, 0}, "road end", LegendEntry::Dot};
// In the order markPlaces draws the lists.
constexpr LegendEntry placeKeys[] = {
    {{255, 255, 255}, "hospital", LegendEntry::Dot},
    {{0, 0, 255}, "police", LegendEntry::Dot},
    {{255, 80, 0}, "fire station", LegendEntry::Dot},
    {{120, 60, 0}, "workshop", LegendEntry::Dot},
    {{0, 160, 160}, "post office", LegendEntry::Dot},
    {{0, 255, 0}, "phone", LegendEntry::Dot},
    {{255, 215, 0}, "bank", LegendEntry::Dot},
    {{160, 0, 160}, "estate office", LegendEntry::Dot},
    {{0, 80, 0}, "car dealer", LegendEntry::Dot},
    {{255, 160, 200}, "address", LegendEntry::Dot},
    {{255, 120, 160}, "home", LegendEntry::Dot},
    {{90, 90, 160}, "garage", LegendEntry::Dot},
    {{200, 255, 120}, "business plot", LegendEntry::Dot},
    {{0, 200, 255}, "bus stop", LegendEntry::Dot},
    {{200, 0, 0}, "metro", LegendEntry::Dot},
    {{255, 255, 0}, "terminal", LegendEntry::Dot},
};

// The sums are computed as int, so they cannot overflow a byte, and halves round down. Road {70,
// 70, 76} under deck {140, 120, 190} gives {105, 95, 133}.
Rgb blend(Rgb a, Rgb b) {
  return {static_cast<std::uint8_t>((a.r + b.r) / 2), static_cast<std::uint8_t>((a.g + b.g) / 2),
          static_cast<std::uint8_t>((a.b + b.b) / 2)};
}

Rgb surfaceColour(std::uint8_t code) {
  for (const SurfaceKey& k : surfaceKeys)
    if (k.code == code) return k.colour;
  return unknownColour;
}

// Returns null for a code that has no entry, such as UpperNone, and Draw then leaves the surface
// colour as it is.
const SurfaceKey* upperKey(std::uint8_t code) {
  for (const SurfaceKey& k : upperKeys)
    if (k.code == code) return &k;
  return nullptr;
}

// Capital letters, 5 × 7 pixels, one byte per row with the leftmost pixel in bit 4.
constexpr std::uint8_t glyphs[26][7] = {
    {14, 17, 17, 31, 17, 17, 17}, {30, 17, 17, 30, 17, 17, 30}, {14, 17, 16, 16, 16, 17, 14},
    {30, 17, 17, 17, 17, 17, 30}, {31, 16, 16, 30, 16, 16, 31}, {31, 16, 16, 30, 16, 16, 16},
    {14, 17, 16, 23, 17, 17, 15}, {17, 17, 17, 31, 17, 17, 17}, {14, 4, 4, 4, 4, 4, 14},
    {7, 2, 2, 2, 2, 18, 12},      {17, 18, 20, 24, 20, 18, 17}, {16, 16, 16, 16, 16, 16, 31},
    {17, 27, 21, 21, 17, 17, 17}, {17, 17, 25, 21, 19, 17, 17}, {14, 17, 17, 17, 17, 17, 14},
    {30, 17, 17, 30, 16, 16, 16}, {14, 17, 17, 17, 21, 18, 13}, {30, 17, 17, 30, 20, 18, 17},
    {15, 16, 16, 14, 1, 1, 30},   {31, 4, 4, 4, 4, 4, 4},       {17, 17, 17, 17, 17, 17, 14},
    {17, 17, 17, 17, 17, 10, 4},  {17, 17, 17, 21, 21, 21, 10}, {17, 17, 10, 4, 10, 17, 17},
    {17, 17, 17, 10, 4, 4, 4},    {31, 1, 2, 4, 8, 16, 31},
};
constexpr int glyphW = 5, glyphH = 7, glyphGap = 1;

// The legend's grid, in legend pixels (each drawn as scale × scale picture pixels).
constexpr int marginPx = 4, swatchPx = 7, rowPx = 10, labelGapPx = 4;

// Legend scale: the legend stays readable beside a map of any size.
constexpr std::int64_t legendRowsPerScale = 600;

// Pixels of a picture, clipped to it.
class Canvas {
 public:
  // The fill colour remains wherever nothing is drawn later, which makes it the background of the
  // legend and of any space below a short map.
  Canvas(std::int64_t w, std::int64_t h, std::int64_t mapWidth, Rgb fill)
      : p_{w, h, mapWidth, std::vector<Rgb>(static_cast<std::size_t>(w * h), fill)} {}

  // Pixels outside the picture are dropped, so callers may draw shapes that cross its border.
  void set(std::int64_t x, std::int64_t y, Rgb c) {
    if (x >= 0 && y >= 0 && x < p_.Width && y < p_.Height) p_.Pixels[static_cast<std::size_t>(x + y * p_.Width)] = c;
  }
  void fill(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Rgb c) {
    for (std::int64_t j = y; j < y + h; ++j)
      for (std::int64_t i = x; i < x + w; ++i) set(i, j, c);
  }
  // Moves the pixels out instead of copying them, so the canvas must not be used afterwards.
  Picture take() && { return std::move(p_); }

 private:
  Picture p_;
};

base::Result<void> save(const Picture& p, const std::string& path) {
  // The file closes itself on every return below, including the one reached through a libpng
  // error.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return base::fail("create " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // One test covers both failures, since info stays null when the write struct could not be
  // created.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::fail("png: out of memory");
  }
  // libpng reports errors by jumping back here with a nonzero value, so this must come before the
  // first writing call. The jump skips destructors, so do not add objects that own memory between
  // here and the end of the writing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::fail("png: write " + path + " failed");
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.Width), static_cast<png_uint_32>(p.Height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Passes the pixels straight to libpng, which relies on Rgb being exactly three bytes in the
  // order r, g, b. Another field in Rgb would garble every row.
  for (std::int64_t y = 0; y < p.Height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(p.Pixels.data() + y * p.Width));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {};
}

// Drawing in blocks on the map part of the canvas, which keeps the legend beside it clean.
class MapPen {
 public:
  MapPen(Canvas& cv, const mapdata::Map& m) : cv_(cv), w_(m.FineWidth), h_(m.FineHeight()), sub_(m.Sub) {}

  // The canvas clips only at the edge of the whole picture; this narrower test stops a dot near
  // the map's right edge from spilling into the legend.
  void cell(std::int64_t x, std::int64_t y, Rgb c) {
    if (x >= 0 && y >= 0 && x < w_ && y < h_) cv_.set(x, y, c);
  }
  // Takes a position in blocks and paints a square of 2 * radius + 1 cells a side: radius 0 is one
  // cell, 1 is 3 by 3 and 2 is 5 by 5.
  void dot(double x, double y, int radius, Rgb c) {
    auto cx = static_cast<std::int64_t>(std::floor(x * static_cast<double>(sub_)));
    auto cy = static_cast<std::int64_t>(std::floor(y * static_cast<double>(sub_)));
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx) cell(cx + dx, cy + dy, c);
  }
  void line(const traffic::Pt& a, const traffic::Pt& b, Rgb c) {
    double len = std::hypot(b.X - a.X, b.Y - a.Y) * static_cast<double>(sub_);
    // Adding 1 prevents a division by zero for a line of no length and keeps each step shorter
    // than one cell, so the line has no gaps. A length of 10 cells takes 11 steps. The cap keeps
    // the value within the range of int.
    auto steps = static_cast<int>(std::min(len, 1e6)) + 1;
    for (int k = 0; k <= steps; ++k) {
      double t = static_cast<double>(k) / steps;
      dot(a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t, 0, c);
    }
  }

 private:
  Canvas& cv_;
  std::int64_t w_, h_, sub_;
};

void markPlaces(MapPen& pen, const mapdata::placesFile& p) {
  std::size_t k = 0;
  auto each = [&](const auto& list) {
    // The nth call takes the nth entry of placeKeys, so a new list needs a key at the same
    // position in the table.
    const Rgb c = placeKeys[k++].Colour;
    for (const auto& item : list) pen.dot(item.X, item.Y, 1, c);
  };
  // The comma operator runs these calls strictly from left to right, which the counter k depends
  // on.
  each(p.Hospitals), each(p.Police), each(p.Fire), each(p.Workshops), each(p.Post), each(p.Phones);
  each(p.Banks), each(p.Estate), each(p.Dealers), each(p.Addresses), each(p.Homes), each(p.Garages);
  each(p.Plots), each(p.Stops), each(p.Metro), each(p.Terminals);
}

// The legend as text rows (a heading has no colour) and what the widest row needs.
struct LegendRow {
  const char* heading = nullptr;
  LegendEntry entry;
};

// Both Legend and Draw build on these rows, so the list of entries and the drawn legend have the
// same content and order.
std::vector<LegendRow> legendRows() {
  std::vector<LegendRow> rows;
  rows.push_back({"surface", {}});
  for (const SurfaceKey& k : surfaceKeys) rows.push_back({nullptr, {k.colour, k.label, LegendEntry::Swatch}});
  rows.push_back({"upper level over road", {}});
  // The swatches are blended over road, as a deck above a road looks on the map; over another
  // surface the map shows a different mix.
  for (const SurfaceKey& k : upperKeys)
    rows.push_back({nullptr, {blend(surfaceColour(mapdata::Road), k.colour), k.label, LegendEntry::Swatch}});
  rows.push_back({"roads", {}});
  for (const LegendEntry& e : {groundLine, upperLine, litJunction, unlitJunction, roadEnd})
    rows.push_back({nullptr, e});
  rows.push_back({"places", {}});
  for (const LegendEntry& e : placeKeys) rows.push_back({nullptr, e});
  return rows;
}

// Counts the gap after the last letter too, so "road" takes 4 * 6 = 24 pixels. The length is in
// bytes, so labels must stay plain ASCII.
int textWidthPx(const char* s) { return static_cast<int>(std::strlen(s)) * (glyphW + glyphGap); }

// The result includes both margins. At present the heading "upper level over road" is the widest
// row, with 21 * 6 = 126 pixels, which makes the legend 134 wide.
int legendWidthPx(const std::vector<LegendRow>& rows) {
  int widest = 0;
  for (const LegendRow& r : rows)
    widest = std::max(widest, r.heading ? textWidthPx(r.heading) : swatchPx + labelGapPx + textWidthPx(r.entry.Label));
  return 2 * marginPx + widest;
}

// Positions and sizes are in legend pixels; only left_ is in picture pixels, and fill does the
// conversion for everything drawn here.
class LegendPen {
 public:
  LegendPen(Canvas& cv, std::int64_t left, std::int64_t scale) : cv_(cv), left_(left), scale_(scale) {}

  // A block of legend pixels.
  void fill(int x, int y, int w, int h, Rgb c) { cv_.fill(left_ + x * scale_, y * scale_, w * scale_, h * scale_, c); }
  void text(int x, int y, const char* s, Rgb c) {
    for (; *s != 0; ++s, x += glyphW + glyphGap) {
      const char ch = *s >= 'a' && *s <= 'z' ? static_cast<char>(*s - 'a' + 'A') : *s;
      // Anything but a letter is skipped, yet the loop still moves x on, which is how a space
      // appears.
      if (ch < 'A' || ch > 'Z') continue;
      // Column 0 reads bit 4 and column 4 reads bit 0, so a row value of 14 (01110) lights columns
      // 1 to 3.
      for (int row = 0; row < glyphH; ++row)
        for (int col = 0; col < glyphW; ++col)
          if (glyphs[ch - 'A'][row] >> (glyphW - 1 - col) & 1) fill(x + col, y + row, 1, 1, c);
    }
  }
  // The frame reaches one pixel outside the given position, so a mark is 9 pixels high and rows of
  // 10 leave a single pixel between neighbours.
  void mark(int x, int y, const LegendEntry& e) {
    fill(x - 1, y - 1, swatchPx + 2, swatchPx + 2, frameColour);  // dark colours show on the dark panel
    fill(x, y, swatchPx, swatchPx, panelColour);
    switch (e.Kind) {
      case LegendEntry::Swatch: fill(x, y, swatchPx, swatchPx, e.Colour); break;
      case LegendEntry::Line: fill(x, y + swatchPx / 2, swatchPx, 1, e.Colour); break;
      case LegendEntry::Dot:
        fill(x, y, swatchPx, swatchPx, surfaceColour(mapdata::Road));  // a dot shows on the road it marks
        fill(x + 2, y + 2, 3, 3, e.Colour);
        break;
    }
  }

 private:
  Canvas& cv_;
  std::int64_t left_, scale_;
};

}  // namespace

std::vector<LegendEntry> Legend() {
  std::vector<LegendEntry> out;
  for (const LegendRow& r : legendRows())
    if (!r.heading) out.push_back(r.entry);
  return out;
}

Picture Draw(const City& c) {
  const mapdata::Map& m = c.Map;
  const std::vector<LegendRow> rows = legendRows();
  // The division rounds down, so the scale stays 1 below 1200 fine rows and becomes 2 from there;
  // the lower bound of 1 keeps the legend visible beside a small map.
  const std::int64_t scale = std::max<std::int64_t>(1, m.FineHeight() / legendRowsPerScale);
  const std::int64_t legendW = legendWidthPx(rows) * scale;
  const std::int64_t legendH = (2 * marginPx + static_cast<int>(rows.size()) * rowPx) * scale;
  // Takes the taller of map and legend, so every legend row fits even when the map is short.
  Canvas cv(m.FineWidth + legendW, std::max(m.FineHeight(), legendH), m.FineWidth, panelColour);

  MapPen pen(cv, m);
  for (std::int64_t y = 0; y < m.FineHeight(); ++y)
    for (std::int64_t x = 0; x < m.FineWidth; ++x) {
      Rgb px = surfaceColour(m.FineAt(x, y));
      if (const SurfaceKey* up = upperKey(m.UpperAt(x, y))) px = blend(px, up->colour);
      pen.cell(x, y, px);
    }
  // Edges without lanes get no line. Starting at 1 pairs each point with the one before it and
  // also copes with an empty point list.
  for (const mapdata::edgeRec& e : c.Edges)
    for (std::size_t i = 1; i < e.Points.size() && e.Lanes > 0; ++i)
      pen.line(e.Points[i - 1], e.Points[i], (e.Level == 1 ? upperLine : groundLine).Colour);
  // Junctions has entries only for nodes flagged as junctions, in node order, so it needs its own
  // index. For a junction, a road end and a junction, the two junctions read entries 0 and 1.
  std::size_t j = 0;
  for (const mapdata::nodeRec& n : c.Nodes) {
    // Must be read before j moves on. A junction node beyond the end of Junctions is drawn as
    // unlit.
    bool lights = n.Junction && j < c.Junctions.size() && c.Junctions[j].Lights;
    if (n.Junction) ++j;
    pen.dot(n.X, n.Y, 2, (lights ? litJunction : n.Junction ? unlitJunction : roadEnd).Colour);
  }
  markPlaces(pen, c.Places);

  LegendPen legend(cv, m.FineWidth, scale);
  int y = marginPx;
  for (const LegendRow& r : rows) {
    if (r.heading) {
      legend.text(marginPx, y, r.heading, textColour);
    } else {
      legend.mark(marginPx, y, r.entry);
      legend.text(marginPx + swatchPx + labelGapPx, y, r.entry.Label, textColour);
    }
    y += rowPx;
  }
  return std::move(cv).take();
}

base::Result<void> WritePNG(const City& c, const std::string& path) {
  // Checked before drawing, because the legend alone would still give a picture with a valid size
  // and the empty map would go unnoticed.
  if (c.Map.FineWidth <= 0 || c.Map.FineHeight() <= 0) return base::fail("png: empty map");
  return save(Draw(c), path);
}

}  // namespace mapgen

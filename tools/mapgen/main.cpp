// mapgen: writes the synthetic city as a converted map directory.
//
//   mapgen -out DIR [-scale] [-seed N] [-id NAME] [-png FILE]
#include <cstdio>

#include "base/flags.h"
#include "base/format.h"
#include "city.h"

// Turns the command line into generator options, builds the whole city in memory, then writes the
// map directory and, if asked, a preview picture. The exit status is 2 when -out is missing, 1
// when either write fails and 0 on success. The one-line summary goes to stdout only after every
// requested output has been written.
int main(int argc, char** argv) {
  std::string out, png, id = "riverside";
  std::int64_t seed = 1;
  bool scale = false;
  // The help text takes its figures from the Extent constants, so changing those changes the help
  // with them.
  const mapgen::Extent& s = mapgen::SmallExtent;
  const mapgen::Extent& l = mapgen::ScaleExtent;
  base::Flags flags("mapgen");
  flags.describe(
      base::format("  mapgen -out DIR [-scale] [-seed N] [-id NAME] [-png FILE]\n"
                   "Writes a synthetic city in the converted map format: the small city, %d x %d blocks with %d\n"
                   "junctions (%d lit) and every map feature, or with -scale the large one, %d x %d blocks with\n"
                   "%d junctions (%d lit). The seed changes the buildings and places; the streets stay.\n",
                   s.Width, s.Height, s.Junctions, s.Lit, l.Width, l.Height, l.Junctions, l.Lit));
  flags.text("out", &out, "map directory to write (created when missing)");
  flags.boolean("scale", &scale,
                base::format("the large city (%d x %d blocks, %d junctions) instead of the small one", l.Width,
                             l.Height, l.Junctions));
  flags.integer("seed", &seed, "seed of the generator");
  flags.text("id", &id, "map identity written to the manifest");
  flags.text("png", &png, "also write a preview picture, with a legend, to this file");
  flags.parseOrExit(argc, argv);
  if (out.empty()) {
    std::fprintf(stderr, "mapgen: -out is required\n%s", flags.usage().c_str());
    return 2;
  }
  mapgen::Options opt;
  opt.ID = id;
  // A negative seed wraps to a large unsigned value, so -1 becomes 2^64 - 1 and still names one
  // repeatable city.
  opt.Seed = static_cast<std::uint64_t>(seed);
  opt.Scale = scale;
  mapgen::City city = mapgen::Generate(opt);
  if (auto r = mapgen::Write(city, out, opt.Seed); !r) {
    std::fprintf(stderr, "mapgen: %s\n", r.error().text().c_str());
    return 1;
  }
  // The map directory is complete by now, so a failed picture returns 1 but leaves the map in
  // place.
  if (!png.empty()) {
    if (auto r = mapgen::WritePNG(city, png); !r) {
      std::fprintf(stderr, "mapgen: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  std::int64_t junctions = 0;
  // Nodes also holds plain road ends, so the junction count comes from the flag and not from the
  // size of the list.
  for (const auto& n : city.Nodes) junctions += n.Junction;
  std::printf("%s", base::format("mapgen: wrote %s (%dx%d blocks, %d junctions, %d nodes, %d edges)\n", out,
                                 city.Map.Width, city.Map.Height, junctions, city.Nodes.size(), city.Edges.size())
                        .c_str());
  return 0;
}

// mapgen: writes the synthetic city as a converted map directory.
//
//   mapgen --out DIR [--scale] [--seed N] [--id NAME] [--png FILE]
#include <cstdio>

#include "base/flags.h"
#include "base/format.h"
#include "city.h"

int main(int argc, char** argv) {
  std::string out, png, id = "riverside";
  std::int64_t seed = 1;
  bool scale = false;
  base::Flags flags("mapgen");
  flags.text("out", &out, "map directory to write (created when missing)");
  flags.boolean("scale", &scale,
                "a large city (about 1024 x 1024 blocks, a thousand junctions) instead of the small one");
  flags.integer("seed", &seed, "seed of the generator");
  flags.text("id", &id, "map identity written to the manifest");
  flags.text("png", &png, "also write a preview picture to this file");
  flags.parseOrExit(argc, argv);
  if (out.empty()) {
    std::fprintf(stderr, "mapgen: -out is required\n%s", flags.usage().c_str());
    return 2;
  }
  mapgen::Options opt;
  opt.ID = id;
  opt.Seed = static_cast<std::uint64_t>(seed);
  opt.Scale = scale;
  mapgen::City city = mapgen::Generate(opt);
  if (auto r = mapgen::Write(city, out, opt.Seed); !r) {
    std::fprintf(stderr, "mapgen: %s\n", r.error().text().c_str());
    return 1;
  }
  if (!png.empty()) {
    if (auto r = mapgen::WritePNG(city, png); !r) {
      std::fprintf(stderr, "mapgen: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  std::printf("%s", base::format("mapgen: wrote %s (%dx%d blocks, %d nodes, %d edges)\n", out, city.Map.Width,
                                 city.Map.Height, city.Nodes.size(), city.Edges.size())
                        .c_str());
  return 0;
}

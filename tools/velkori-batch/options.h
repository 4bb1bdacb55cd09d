// Internal header of velkori-batch: the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "raster/raster.h"
#include "tools/velkori-batch/layout_options.h"

namespace velkori::batch {

inline constexpr std::string_view kUsage =
    "usage: velkori-batch [-j N] [-f FRAMES] [-r] [--force] PATH...";

struct Options {
  int64_t jobs = 0;    // -j: at most this many children at once; 0 for one per processor
  std::string frames;  // -f: the count handed to velkori; empty for velkori's own default
  bool recurse = false;
  bool force = false;
  bool help = false;
  LayoutRequest layout;  // --grid, --columns, ...: the sheets laid out for game engines
  std::vector<std::string> paths;
};

// The options of argv[1..argc), or why they are refused: the text names the
// offending word ("unknown option -x", "-j needs a number from 1 on").
// --help anywhere wins over everything else.
raster::Result<Options> parseOptions(int argc, const char* const* argv);

// The text --help prints on standard output.
std::string helpText();

}  // namespace velkori::batch

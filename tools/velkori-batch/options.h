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
    "usage: velkori-batch [-j N] [-f FRAMES] [-r] [-o DIR] [--force] PATH...";

struct Options {
  int64_t jobs = 0;    // -j: at most this many children at once; 0 for one per processor
  int64_t frames = 0;  // -f: the count handed to velkori; 0 for velkori's own default (16)
  bool recurse = false;
  bool force = false;
  std::string output;  // -o, --output: the folder the sheets go to; empty: beside the textures
  bool help = false;
  bool version = false;
  LayoutRequest layout;  // --grid, --columns, ...: the sheets laid out for game engines
  std::vector<std::string> paths;
};

// The frames of every sheet: -f, or velkori's 16.
inline int64_t framesOf(const Options& options) { return options.frames > 0 ? options.frames : 16; }

// The options of argv[1..argc), or why they are refused: the text names the
// offending word ("unknown option -x", "-j needs a value"). --help or
// --version anywhere before "--" wins over everything else, the first of
// them if both are there.
raster::Result<Options> parseOptions(int argc, const char* const* argv);

// The text --help prints on standard output.
std::string helpText();

// The line --version prints: "velkori-batch VERSION".
std::string versionLine();

}  // namespace velkori::batch

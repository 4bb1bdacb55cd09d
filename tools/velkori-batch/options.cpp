// The command line of velkori-batch: short options, clustered or not, with
// their values attached (-j4) or in the next word (-j 4); "--" ends them.
#include "tools/velkori-batch/options.h"

#include <limits>

namespace velkori::batch {
namespace {

using raster::Error;
using raster::Result;

// A command line that breaks the tool's rules: the caller's mistake.
Error refused(std::string text) {
  Error e;
  e.kind = raster::ErrorKind::Internal;
  e.text = std::move(text);
  return e;
}

// A decimal number from 1 on that fits int64_t, digits only; 0 when TEXT is
// anything else.
int64_t positiveNumber(std::string_view text) {
  if (text.empty() || text.size() > 18) {
    return 0;
  }
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// One cluster of short options after its '-' ("r", "j4", "rf8"). A value
// option takes the rest of the cluster, or else the next word (advancing i).
Result<void> shortOptions(std::string_view cluster, int argc, const char* const* argv, int& i,
                          Options& options) {
  for (size_t k = 0; k < cluster.size(); ++k) {
    const char letter = cluster[k];
    if (letter == 'r') {
      options.recurse = true;
      continue;
    }
    if (letter != 'j' && letter != 'f') {
      return refused(std::string("unknown option -") + letter);
    }
    std::string_view value = cluster.substr(k + 1);
    if (value.empty()) {
      if (i + 1 >= argc) {
        return refused(std::string("-") + letter + " needs a value");
      }
      value = argv[++i];
    }
    const int64_t number = positiveNumber(value);
    if (number == 0) {
      return refused(std::string("-") + letter + " needs a whole number from 1 on, not \"" +
                     std::string(value) + "\"");
    }
    if (letter == 'j') {
      options.jobs = number;
    } else {
      options.frames = std::to_string(number);
    }
    return {};
  }
  return {};
}

}  // namespace

Result<Options> parseOptions(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      options.help = true;
      return options;
    }
  }
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      options.paths.emplace_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else if (word == "--force") {
      options.force = true;
    } else if (Result<bool> layout = takeLayoutOption(argc, argv, i, options.layout); !layout) {
      return layout.error();
    } else if (layout.value()) {
      continue;
    } else if (word[1] == '-') {
      return refused("unknown option " + std::string(word));
    } else if (Result<void> r = shortOptions(word.substr(1), argc, argv, i, options); !r) {
      return r.error();
    }
  }
  if (options.paths.empty()) {
    return refused("no texture or folder given");
  }
  const int64_t frames = options.frames.empty() ? 16 : positiveNumber(options.frames);
  if (Result<void> ok = checkLayoutRequest(options.layout, frames); !ok) {
    return ok.error();
  }
  return options;
}

std::string helpText() {
  return std::string(kUsage) +
         "\n"
         "\n"
         "Runs velkori once for every texture: each PATH is a PNG texture or a folder\n"
         "whose *.png files (less the *_spinning.png sheets) are taken.\n"
         "\n"
         "  -j N       at most N velkori processes at once (default: one per processor)\n"
         "  -f FRAMES  frames per sheet (default: velkori's, 16)\n"
         "  -r         descend into the folders' subfolders too\n"
         "  --force    also redo sheets that are newer than their texture\n"
         "  --help     print this and exit\n"
         "\n" +
         std::string(layoutHelp()) +
         "\n"
         "The processors are shared out: each velkori runs on processors of its own,\n"
         "the largest textures first. Failures print TEXTURE: LINE on standard output\n"
         "and the sheet they left is removed. Exit status: 0 when every texture\n"
         "succeeded, 1 when any failed, 2 on bad arguments, 128 + N after signal N.\n";
}

}  // namespace velkori::batch

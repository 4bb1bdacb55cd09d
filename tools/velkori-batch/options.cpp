// The command line of velkori-batch: short options, clustered or not, with
// their values attached (-j4) or in the next word (-j 4); long options with
// their values in the next word or after "=" (--output=DIR); "--" ends them.
#include "tools/velkori-batch/options.h"

#include <array>

#ifndef VELKORI_VERSION
#define VELKORI_VERSION "unknown"
#endif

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

Result<int64_t> wholeNumber(std::string_view option, std::string_view value) {
  const int64_t number = positiveNumber(value);
  if (number == 0) {
    return refused(std::string(option) + " needs a whole number from 1 on, not \"" +
                   std::string(value) + "\"");
  }
  return number;
}

// The options that take a value, short and long, and what the value sets.
struct ValueOption {
  char letter;  // 0: long only
  std::string_view name;
  Result<void> (*apply)(std::string_view option, std::string_view value, Options& options);
};

// Sets FIELD to a whole number from 1 on.
template <int64_t Options::*Field>
Result<void> setWhole(std::string_view option, std::string_view value, Options& options) {
  const Result<int64_t> n = wholeNumber(option, value);
  if (!n) {
    return n.error();
  }
  options.*Field = n.value();
  return {};
}

constexpr std::array<ValueOption, 3> kValueOptions{{
    {'j', "", setWhole<&Options::jobs>},
    {'f', "", setWhole<&Options::frames>},
    {'o', "output",
     [](std::string_view option, std::string_view value, Options& options) -> Result<void> {
       if (value.empty()) {
         return refused(std::string(option) + " needs a folder");
       }
       options.output = value;
       return {};
     }},
}};

const ValueOption* valueOption(char letter) {
  for (const ValueOption& o : kValueOptions) {
    if (o.letter == letter) {
      return &o;
    }
  }
  return nullptr;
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
    const ValueOption* o = valueOption(letter);
    if (o == nullptr) {
      return refused(std::string("unknown option -") + letter);
    }
    const std::string option = std::string("-") + letter;
    std::string_view value = cluster.substr(k + 1);
    if (value.empty()) {
      if (i + 1 >= argc) {
        return refused(option + " needs a value");
      }
      value = argv[++i];
    }
    return o->apply(option, value, options);
  }
  return {};
}

// One long option ("--force", "--output=DIR", "--output DIR").
Result<void> longOption(std::string_view word, int argc, const char* const* argv, int& i,
                        Options& options) {
  if (word == "--force") {
    options.force = true;
    return {};
  }
  if (Result<bool> layout = takeLayoutOption(argc, argv, i, options.layout); !layout) {
    return layout.error();
  } else if (layout.value()) {
    return {};
  }
  const size_t eq = word.find('=');
  const std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
  for (const ValueOption& o : kValueOptions) {
    if (o.name.empty() || o.name != name) {
      continue;
    }
    const std::string option = "--" + std::string(name);
    if (eq != std::string_view::npos) {
      return o.apply(option, word.substr(eq + 1), options);
    }
    if (i + 1 >= argc) {
      return refused(option + " needs a value");
    }
    return o.apply(option, argv[++i], options);
  }
  return refused("unknown option " + std::string(word.substr(0, eq)));
}

}  // namespace

Result<Options> parseOptions(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view word = argv[i];
    if (word == "--help" || word == "--version") {
      options.help = word == "--help";
      options.version = !options.help;
      return options;
    }
  }
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    Result<void> taken;
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      options.paths.emplace_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else if (word[1] == '-') {
      taken = longOption(word, argc, argv, i, options);
    } else {
      taken = shortOptions(word.substr(1), argc, argv, i, options);
    }
    if (!taken) {
      return taken.error();
    }
  }
  if (options.paths.empty()) {
    return refused("no texture or folder given");
  }
  if (Result<void> ok = checkLayoutRequest(options.layout, framesOf(options)); !ok) {
    return ok.error();
  }
  return options;
}

std::string helpText() {
  return std::string(kUsage) +
         "\n"
         "\n"
         "Runs velkori once for every texture: each PATH is a PNG texture or a folder\n"
         "whose *.png files (any case; not X_spinning.png beside an X.png) are taken.\n"
         "\n"
         "  -j N          at most N velkori processes at once (default: one per processor)\n"
         "  -f FRAMES     frames per sheet (default: velkori's, 16)\n"
         "  -r            descend into the folders' subfolders too\n"
         "  -o, --output DIR\n"
         "                write the sheets under DIR (made when missing), mirroring the\n"
         "                subfolders below each folder named\n"
         "  --force       also redo sheets that are up to date\n"
         "  --help        print this and exit\n"
         "  --version     print the version and exit\n"
         "\n" +
         std::string(layoutHelp()) +
         "\n"
         "The processors are shared out: each velkori runs on processors of its own,\n"
         "the largest textures first. Each sheet is written under a temporary name\n"
         "and replaces the old one only when velkori succeeded, so a failure or a\n"
         "stop leaves the old sheet as it was. A sheet is up to date when it is\n"
         "newer than its texture and a whole sheet of as many frames. Failures print\n"
         "TEXTURE: LINE on standard output. Exit status: 0 when every texture\n"
         "succeeded, 1 when any failed, 2 on bad arguments, 128 + N after signal N.\n";
}

std::string versionLine() { return "velkori-batch " VELKORI_VERSION; }

}  // namespace velkori::batch

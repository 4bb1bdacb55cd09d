// The layout options of velkori-batch's command line: long options whose
// values follow in the next word or after "=".
#include "tools/velkori-batch/layout_options.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velkori::batch {
namespace {

using raster::Error;
using raster::Result;

// PNG's longest side.
constexpr int64_t kPNGSide = (int64_t{1} << 32) - 1;

Error refused(std::string text) { return Error{raster::ErrorKind::Internal, std::move(text)}; }

// A decimal number of digits only that fits int64_t; nothing otherwise.
std::optional<int64_t> number(std::string_view text) {
  // Eighteen digits stay below INT64_MAX (about 9.2 x 10^18), so the loop needs no overflow check.
  // Leading zeros count towards the length.
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // "42" goes from 0 to 4, then to 4 x 10 + 2 = 42.
    value = value * 10 + (c - '0');
  }
  return value;
}

// What follows an option: nothing, a number from 0 on, or a number from 1 on.
enum class Value { None, FromZero, FromOne };

struct Known {
  std::string_view name;
  Value value;
};

// An option added here needs its own branch in store(), whose last branch takes every other name
// for --extrude, and its words in layoutWords(), or the worker would not receive it.
constexpr Known kOptions[] = {
    {"--grid", Value::None},        {"--whole", Value::None},       {"--json", Value::None},
    {"--columns", Value::FromOne},  {"--max-side", Value::FromOne}, {"--padding", Value::FromZero},
    {"--extrude", Value::FromZero},
};

// NAME must come from kOptions. Flags ignore V, and a repeated option overwrites the earlier
// value, so the last one counts.
void store(std::string_view name, int64_t v, LayoutRequest& request) {
  sheet::LayoutOptions& o = request.layout;
  if (name == "--grid") {
    o.Grid = true;
  } else if (name == "--whole") {
    o.Whole = true;
  } else if (name == "--json") {
    request.json = true;
  } else if (name == "--columns") {
    o.Columns = v;
  } else if (name == "--max-side") {
    o.MaxSide = v;
  } else if (name == "--padding") {
    o.Padding = v;
  } else {
    o.Extrude = v;
  }
}

}  // namespace

Result<bool> takeLayoutOption(int argc, const char* const* argv, int& i, LayoutRequest& request) {
  const std::string_view word = argv[i];
  const size_t eq = word.find('=');
  // Without "=" the position is npos and substr keeps the whole word, so "--columns=4" and
  // "--columns" both give "--columns".
  const std::string_view name = word.substr(0, eq);
  for (const Known& known : kOptions) {
    if (known.name != name) {
      continue;
    }
    if (known.value == Value::None) {
      // Even an empty value, as in "--grid=", is refused.
      if (eq != std::string_view::npos) {
        return refused(std::string(name) + " takes no value");
      }
      store(name, 0, request);
      return true;
    }
    std::string_view text;
    if (eq != std::string_view::npos) {
      // "--columns=" leaves an empty text, which number() rejects.
      text = word.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next word is the value whatever it looks like: "--columns --grid" is refused for its
      // value and not read as two options. Advancing i makes the caller's loop go on behind the
      // value.
      text = argv[++i];
    } else {
      return refused(std::string(name) + " needs a value");
    }
    const std::optional<int64_t> v = number(text);
    const int64_t least = known.value == Value::FromOne ? 1 : 0;
    if (!v || *v < least) {
      return refused(std::string(name) + " needs a whole number from " + std::to_string(least) +
                     " on, not \"" + std::string(text) + "\"");
    }
    store(name, *v, request);
    return true;
  }
  // Not a layout option: i and the request are untouched, so the caller can try the word as
  // something else.
  return false;
}

Result<void> checkLayoutRequest(const LayoutRequest& request, int64_t frames) {
  const sheet::LayoutOptions& o = request.layout;
  // Returns before the frame limit, which therefore does not bind velkori's own strip.
  if (!request.any()) {
    return {};
  }
  if (o.Grid && o.Columns) {
    return refused("--grid chooses the columns itself: give --grid or --columns, not both");
  }
  if (frames > sheet::kMaxLayoutFrames) {
    return refused("a layout holds at most " + std::to_string(sheet::kMaxLayoutFrames) +
                   " frames, not " + std::to_string(frames));
  }
  // A side limit applies when --max-side is given, or by default with --grid or --columns;
  // otherwise only PNG's own limit counts.
  const bool limited = o.MaxSide || o.Grid || o.Columns;
  const int64_t maxSide = o.MaxSide.value_or(limited ? sheet::kGridMaxSide : kPNGSide);
  // Picks the limit the refusal names. With --max-side 5000000000 the limit is PNG's 4294967295,
  // so the line speaks of PNG.
  const bool png = !limited || maxSide > kPNGSide;
  const int64_t limit = std::min(maxSide, kPNGSide);
  // One pixel of frame besides the border and the ring on both sides.
  const __int128 least = 1 + 2 * (static_cast<__int128>(o.Padding) + o.Extrude);
  // Padding 3 and extrusion 2 need 1 + 2 x (3 + 2) = 11 pixels: a limit of 11 passes, 10 is
  // refused. The sum is made in 128 bits, where no two int64_t values can overflow it.
  if (least > limit) {
    return refused("--padding " + std::to_string(o.Padding) + " and --extrude " +
                   std::to_string(o.Extrude) + " leave no room for a frame " +
                   (png ? std::string("within PNG's 4294967295 pixels")
                        : "within --max-side " + std::to_string(limit)));
  }
  return {};
}

// Flags become one word and the others two: 4 columns with JSON give "--columns", "4", "--json".
std::vector<std::string> layoutWords(const LayoutRequest& request) {
  const sheet::LayoutOptions& o = request.layout;
  std::vector<std::string> words;
  const auto add = [&](std::string_view name, std::optional<int64_t> v) {
    words.emplace_back(name);
    if (v) {
      words.push_back(std::to_string(*v));
    }
  };
  if (o.Grid) {
    add("--grid", std::nullopt);
  }
  if (o.Columns) {
    add("--columns", o.Columns);
  }
  if (o.MaxSide) {
    add("--max-side", o.MaxSide);
  }
  if (o.Whole) {
    add("--whole", std::nullopt);
  }
  // A zero is not written, here and for the extrusion, which relies on the request being read back
  // starting at 0.
  if (o.Padding != 0) {
    add("--padding", o.Padding);
  }
  if (o.Extrude != 0) {
    add("--extrude", o.Extrude);
  }
  if (request.json) {
    add("--json", std::nullopt);
  }
  return words;
}

std::string_view layoutHelp() {
  // A view of a string literal, valid for the whole run. The option names and the default side are
  // written out by hand, so a change to kOptions or sheet::kGridMaxSide must be repeated here.
  return "Layouts for game engines (velkori's strip without them):\n"
         "  --grid          columns chosen so that each page is as square as possible\n"
         "  --columns N     N columns\n"
         "  --max-side PX   pages at most PX on each side, the frames on as many pages as\n"
         "                  they need (default 16384 with --grid or --columns)\n"
         "  --whole         frames as large as the turned texture, no corner cut off\n"
         "  --padding PX    transparent pixels between the frames and around them\n"
         "  --extrude PX    each frame's edge pixels repeated PX pixels outward\n"
         "  --json          NAME_spinning.json beside each page, in the frame-hash\n"
         "                  format Phaser and PixiJS load\n"
         "Several pages are NAME_spinning_0.png, NAME_spinning_1.png, ...\n";
}

}  // namespace velkori::batch

// Internal header of velkori-batch: the options that lay sheets out for
// game engines (grids, pages, whole frames, padding, extrusion, JSON).
// With none of them a sheet is velkori's own strip, made by velkori.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "raster/raster.h"
#include "sheet/sheet.h"

namespace velkori::batch {

struct LayoutRequest {
  sheet::LayoutOptions layout;
  bool json = false;  // --json: a JSON description beside every page

  // Whether any layout option was given: the sheets are then rendered by
  // the batch's own layout worker instead of velkori.
  bool any() const { return json || !(layout == sheet::LayoutOptions{}); }
};

// Takes argv[i] when it is a layout option ("--columns 4", "--columns=4",
// "--grid"), with its value from the next word when it has one (advancing
// i). The result is whether argv[i] was one; a value out of range is
// refused ("--padding needs a whole number from 0 on, not \"x\"").
raster::Result<bool> takeLayoutOption(int argc, const char* const* argv, int& i,
                                      LayoutRequest& request);

// Refuses combinations that no texture can satisfy, once every option is
// read: --grid with --columns, more frames than a layout holds, or padding
// and extrusion that leave no room for a frame within --max-side or PNG's
// 32-bit sides. Takes everything when no layout option was given.
raster::Result<void> checkLayoutRequest(const LayoutRequest& request, int64_t frames);

// The words that give REQUEST back to takeLayoutOption.
std::vector<std::string> layoutWords(const LayoutRequest& request);

// The lines of --help about the layout options.
std::string_view layoutHelp();

}  // namespace velkori::batch

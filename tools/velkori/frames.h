// Internal header of the velkori tool: the sheet in memory and the frame
// loop.
#pragma once

#include <cstdint>
#include <memory>

#include "raster/raster.h"

namespace velkori::tool {

using SheetPtr = std::shared_ptr<raster::StraightImage>;

// The transparent sheet for `frames` frames of a w x h texture: rows
// h * frames for frames >= 0, rows h * frames ... 0 (|frames| * h tall) for a
// negative count. A sheet taller than PNG can record is refused here with
// the encoder's own text, before any frame is rendered for nothing; one
// whose size overflows or cannot be allocated gives "velkori: sheet too
// large: F frames of WxH".
raster::Result<SheetPtr> makeSheet(int64_t w, int64_t h, int64_t frames);

// Frame i is the texture turned by i * 360 / frames degrees about (w/2, h/2),
// copied into rows h*i ... h*i + h - 1. One frame exists at a time. Each
// finished frame's rows are handed to the encoder, which may start on them
// while the next frames are rendered.
void renderFrames(raster::StraightImage& animation, const raster::PicturePtr& img, int64_t frames,
                  raster::PNGEncoder& encoder);

}  // namespace velkori::tool

// Conversion of any picture to the premultiplied working picture.
#pragma once

#include "../raster/raster.h"

namespace velkori::clone {

// A new PremulImage with img's bounds. Each channel is widened to 16 bits
// (v * 257), colour becomes c * a / 65535 truncated, and the high byte of each
// 16-bit result is stored. Runs on the calling thread.
std::shared_ptr<raster::PremulImage> AsRGBA(const raster::Picture& img);

// img itself (the same handle) when it already is a PremulImage, otherwise
// AsRGBA(*img).
raster::PremulPtr AsShallowRGBA(const raster::PicturePtr& img);

}  // namespace velkori::clone

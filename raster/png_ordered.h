// Internal to the raster package: the PNG writer's in-order writer. The
// segments of the image data are compressed on the pool in any order and
// written into the IDAT chunks in order.
#pragma once

#include <cstdint>

#include "raster/png_ahead.h"
#include "raster/png_chunk_writer.h"
#include "raster/png_segment.h"
#include "raster/raster.h"

namespace velkori::raster::png {

// Appends every segment of the layout to idat, in order: each through
// `ahead` (null for none, else closed), which hands over those compressed
// ahead, the others compressed on the pool. Besides the picture this holds a bounded window of
// compressed segments and one segment's buffers per thread. The Adler-32 of the whole image data,
// or the first failure (Zlib or idat's); throws std::bad_alloc when memory runs out, on whichever
// thread it ran out. With `release`, the pages of the picture's rows go back to the system once
// every segment that reads them is written.
Result<uint32_t> writeSegments(IdatWriter& idat, const Layout& layout, AheadStore* ahead,
                               bool release = false);

}  // namespace velkori::raster::png

// Internal to the raster package: the PNG writer's image data (each row's
// filter byte and filtered bytes, top to bottom), its cut into segments of
// whole rows, and the compression of one segment.
//
// How many rows a segment holds follows from the row length and the row
// count alone (a sixteenth of the image data, from 512 KiB to 1 MiB), so the
// cut, and with it every byte of the file, is the same on every machine.
// Each segment is deflated on its own by libdeflate (whose output is the
// same on every machine and instruction set), at level 6, or 7 where all
// the image data is 256 KiB at most and so one segment; every segment
// but the last is then opened up (deflate_join.h), so that the segments laid
// end to end after the header 0x78 0x9C form one zlib stream whose Adler-32
// combines theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "raster/png_chunk_writer.h"
#include "raster/raster.h"

namespace velkori::raster::png {

// The rows of a picture as the image data holds them, and their cut.
struct Layout {
  const StraightImage* img = nullptr;
  int64_t w = 0;
  int64_t h = 0;
  ColourType colour = ColourType::kTruecolourAlpha;
  int bpp = 4;            // bytes per pixel in the image data
  int64_t rowBytes = 0;   // filtered bytes of a row, without the filter byte
  int64_t lineBytes = 0;  // rowBytes + 1: one row of the image data
  int64_t rowsPerSegment = 0;
  int64_t segments = 0;
  int level = 6;  // libdeflate's compression level

  // The first row after segment s.
  int64_t SegmentEnd(int64_t s) const;
};

// The layout of img, w x h pixels (checked to lie in its bytes): colour
// type 6 when `translucent` (some alpha byte is below 255), else 2.
Layout layoutFor(const StraightImage& img, int64_t w, int64_t h, bool translucent);

// Whether every alpha byte of rows [y0, y1) of img's w-pixel rows is 255.
bool opaqueRows(const StraightImage& img, int64_t w, int64_t y0, int64_t y1);

// One compressed segment.
struct Segment {
  std::vector<uint8_t> deflated;  // raw deflate bytes, ending on a byte boundary
  uint32_t adler = 1;             // Adler-32 of the segment's image data alone
  int64_t dataBytes = 0;          // bytes of image data it holds
};

// Segment s of the layout's image data, filtered and compressed: the same
// bytes whichever thread runs it. The compressor, the block walker and the
// buffers it works with are taken from a set kept for the whole process and
// given back when it is done, so that they are allocated only as often as
// compressions run at the same time, whichever threads run them. Fails with
// Zlib when the walk of its blocks fails, and with an Internal error, never
// reported, when *cancel (if given) was set before it was done. Throws
// std::bad_alloc when memory runs out (libdeflate's and zlib's included), so
// that a thread with no memory left need not build an Error.
Result<Segment> compressSegment(const Layout& layout, int64_t s,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace velkori::raster::png

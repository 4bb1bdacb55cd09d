// Internal to the raster package: the PNG writer's chunks. The signature
// with IHDR, the compressed image data cut into IDAT chunks, and IEND.
#pragma once

#include <cstdint>

#include "raster/raster.h"

namespace velkori::raster::png {

// The colour types the writer uses, 8 bits a sample.
enum class ColourType : uint8_t { kTruecolour = 2, kTruecolourAlpha = 6 };

// The signature and IHDR of a w x h non-interlaced picture, in one write.
Result<void> writeHead(Sink& out, int64_t w, int64_t h, ColourType colour);

// The IEND chunk.
Result<void> writeEnd(Sink& out);

// Writes the bytes it is given as consecutive IDAT chunks of 256 KiB of data
// (the last one may hold fewer). Not safe for concurrent use.
class IdatWriter {
 public:
  explicit IdatWriter(Sink& out) : out_(out) {}

  // Allocates the chunk buffer.
  Result<void> Start();
  Result<void> Append(const uint8_t* data, int64_t n);
  // Writes what is left in the chunk buffer.
  Result<void> Finish();

 private:
  Sink& out_;
  Pixels chunk_;
  int64_t used_ = 0;
};

void putBigEndian32(uint8_t* p, uint32_t v);

}  // namespace velkori::raster::png

// Internal to the raster package: raw deflate streams made one after the
// other. A compressor that cannot continue a stream ends each piece with a
// final block; the piece's last block is found by inflating it block by
// block, its final flag cleared, and an empty stored block (three zero
// header bits, the padding to the byte, 00 00 FF FF) appended after its end,
// so that the next piece begins on a byte boundary as if the stream went on.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "raster/raster.h"

namespace velkori::raster::png {

// Bytes that openStream may append to a piece.
constexpr int64_t kOpenStreamExtra = 5;

// The inflate state that openStream walks pieces with, for one thread at a
// time: kept across pieces so that it is set up once. Never moved.
class BlockWalker {
 public:
  BlockWalker() = default;
  BlockWalker(const BlockWalker&) = delete;
  BlockWalker& operator=(const BlockWalker&) = delete;
  ~BlockWalker();

 private:
  friend Result<int64_t> openStream(uint8_t*, int64_t, uint8_t*, int64_t, BlockWalker&);
  z_stream zs_{};
  bool ready_ = false;
};

// piece[0, n) is a whole raw deflate stream of `size` inflated bytes, which
// the walk writes to `inflated` (it may hold those very bytes already).
// Rewrites the piece in place so that it no longer ends the stream and ends
// on a byte boundary; piece must have room for n + kOpenStreamExtra bytes.
// The new length, or a Zlib error when the piece is not such a stream.
// Throws std::bad_alloc when zlib finds no memory.
Result<int64_t> openStream(uint8_t* piece, int64_t n, uint8_t* inflated, int64_t size,
                           BlockWalker& with);

}  // namespace velkori::raster::png

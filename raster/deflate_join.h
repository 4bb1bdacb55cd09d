// Internal to the raster package: raw deflate streams made one after the
// other. A compressor that cannot continue a stream ends each piece with a
// final block; the piece's last block is found by walking it block by block,
// its final flag cleared, and an empty stored block (three zero header bits,
// the padding to the byte, 00 00 FF FF) appended after its end, so that the
// next piece begins on a byte boundary as if the stream went on.
#pragma once

#include <cstdint>

#include "raster/deflate_walk.h"
#include "raster/raster.h"

namespace velkori::raster::png {

// Bytes that openStream may append to a piece.
constexpr int64_t kOpenStreamExtra = 5;

// piece[0, n) is a whole raw deflate stream of `size` inflated bytes.
// Rewrites the piece in place so that it no longer ends the stream and ends
// on a byte boundary; piece must have room for n + kOpenStreamExtra bytes.
// The new length, or a Zlib error when the piece is not such a stream (one
// that `with` refuses, that inflates to another size, or that has bytes after
// its final block).
Result<int64_t> openStream(uint8_t* piece, int64_t n, int64_t size, BlockWalker& with);

}  // namespace velkori::raster::png

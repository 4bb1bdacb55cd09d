// A raw deflate stream's last block found, its final flag cleared, and the
// stream byte-aligned with an empty stored block after it.
#include "raster/deflate_join.h"

#include <new>
#include <string>

namespace velkori::raster::png {

namespace {

// inflate's data_type after a Z_BLOCK return: the unused bits of the last
// byte taken, whether the block being decoded is the final one, and whether
// it stopped at a block boundary (before a block header, or after the end
// code of a block).
constexpr int kUnusedBits = 7;
constexpr int kInFinalBlock = 64;
constexpr int kAtBoundary = 128;

// Largest input or output handed to one inflate call (avail_* are 32-bit).
constexpr int64_t kMaxRoom = int64_t{1} << 30;

Error zlibError(int ret, const char* msg) {
  if (ret == Z_MEM_ERROR) {
    throw std::bad_alloc();
  }
  return Error{ErrorKind::Zlib, std::string("zlib: ") + (msg != nullptr ? msg : zError(ret))};
}

// The bit position reached in a piece that began at `start`.
int64_t bitsTaken(const z_stream& zs, const uint8_t* start) {
  return (zs.next_in - start) * 8 - (zs.data_type & kUnusedBits);
}

}  // namespace

BlockWalker::~BlockWalker() {
  if (ready_) {
    inflateEnd(&zs_);
  }
}

Result<int64_t> openStream(uint8_t* piece, int64_t n, uint8_t* inflated, int64_t size,
                           BlockWalker& with) {
  z_stream& zs = with.zs_;
  int ret = with.ready_ ? inflateReset(&zs) : inflateInit2(&zs, -15);
  with.ready_ = with.ready_ || ret == Z_OK;
  if (ret != Z_OK) {
    return zlibError(ret, zs.msg);
  }
  uint8_t none = 0;  // zlib wants somewhere to write even when nothing inflates
  zs.next_in = piece;
  zs.next_out = inflated != nullptr ? inflated : &none;
  int64_t inLeft = n;
  int64_t outLeft = size;
  int64_t header = 0;  // bit position of the latest block header
  int64_t end = -1;    // bit position after the final block's end code
  while (end < 0) {
    const int64_t inRoom = inLeft < kMaxRoom ? inLeft : kMaxRoom;
    const int64_t outRoom = outLeft < kMaxRoom ? outLeft : kMaxRoom;
    zs.avail_in = static_cast<uInt>(inRoom);
    zs.avail_out = static_cast<uInt>(outRoom);
    ret = inflate(&zs, Z_BLOCK);
    inLeft -= inRoom - zs.avail_in;
    outLeft -= outRoom - zs.avail_out;
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return zlibError(ret == Z_STREAM_END ? Z_DATA_ERROR : ret, zs.msg);
    }
    if ((zs.data_type & kAtBoundary) != 0) {
      if ((zs.data_type & kInFinalBlock) != 0) {
        end = bitsTaken(zs, piece);
      } else {
        header = bitsTaken(zs, piece);
      }
    } else if (ret == Z_BUF_ERROR || (inLeft == 0 && zs.avail_in == 0 && outLeft == 0)) {
      return zlibError(Z_DATA_ERROR, "deflate piece ends inside a block");
    }
  }
  if (outLeft != 0 || (end + 7) / 8 != n) {
    return zlibError(Z_DATA_ERROR, "deflate piece of the wrong size");
  }
  piece[header / 8] = static_cast<uint8_t>(piece[header / 8] & ~(1U << (header % 8)));
  // The stored block's header is three zero bits after the end code; the
  // bits up to the byte boundary that follows are padding, zero as well.
  const int64_t headerEnd = end + 3;
  const int64_t aligned = (headerEnd + 7) / 8;
  piece[end / 8] = static_cast<uint8_t>(piece[end / 8] & ((1U << (end % 8)) - 1));
  for (int64_t i = end / 8 + 1; i < aligned; ++i) {
    piece[i] = 0;
  }
  constexpr uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) {
    piece[aligned + i] = kEmptyStored[i];
  }
  return aligned + 4;
}

}  // namespace velkori::raster::png

// zlib's own reading of a raw deflate stream, block by block
// (inflate(..., Z_BLOCK)), for the walker's tests and fuzz target to agree
// with: where the final block begins, where the stream ends, how many bytes
// it inflates to, or that inflate refuses it before the end of its final
// block.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>

namespace velkori::testzlib {

struct Walked {
  int64_t lastHeader = 0;
  int64_t end = 0;
  int64_t inflated = 0;
};

// piece[0, n), n below 4 GiB. Nothing when inflate fails or runs out of
// input before the end of the final block.
inline std::optional<Walked> zlibWalk(const uint8_t* piece, int64_t n) {
  // inflate's data_type after a Z_BLOCK return: the unused bits of the last
  // byte taken, whether the block being decoded is the final one, and
  // whether it stopped at a block boundary (before a block header, or after
  // the end of a block).
  constexpr int kUnusedBits = 7;
  constexpr int kInFinalBlock = 64;
  constexpr int kAtBoundary = 128;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) {
    return std::nullopt;
  }
  static std::array<uint8_t, 1 << 16> out;  // the bytes inflated, thrown away
  uint8_t none = 0;
  const Bytef* const start = n > 0 ? piece : &none;
  zs.next_in = const_cast<Bytef*>(start);
  zs.avail_in = static_cast<uInt>(n);
  Walked w;
  std::optional<Walked> result;
  for (;;) {
    if (zs.avail_out == 0) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
    }
    const uInt room = zs.avail_out;
    const int ret = inflate(&zs, Z_BLOCK);
    w.inflated += room - zs.avail_out;
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      break;
    }
    if ((zs.data_type & kAtBoundary) != 0) {
      const int64_t at = (zs.next_in - start) * 8 - (zs.data_type & kUnusedBits);
      if ((zs.data_type & kInFinalBlock) != 0) {
        w.end = at;
        result = w;
        break;
      }
      w.lastHeader = at;
    } else if (ret == Z_BUF_ERROR && zs.avail_out != 0) {
      break;  // out of input inside a block
    }
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace velkori::testzlib

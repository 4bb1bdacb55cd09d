// What the PNG reader and writer share: the signature and the Paeth predictor.
// Internal to the raster package.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace velkori::raster::png {

// The eight bytes every PNG stream starts with.
inline constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// The Paeth predictor of the left (a), upper (b) and upper-left (c) bytes;
// ties go to left, then up. Written as selects so hot loops do not branch:
// with p = a + b - c, |p - a| = |b - c|, |p - b| = |a - c| and
// |p - c| = |a + b - 2c|.
inline int Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bc;
}

}  // namespace velkori::raster::png

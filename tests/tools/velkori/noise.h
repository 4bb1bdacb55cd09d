// Textures of pseudo-random pixels for the tool's tests: they compress
// badly, so the sheet of one makes a file of a predictable, useful size.
#pragma once

#include <cstdint>

#include "tools/velkori/png_io.h"

namespace velkori::tooltest {

// A w x h 8-bit RGBA texture of pseudo-random bytes, the alpha of every
// pixel at least 1 so that colour survives premultiplying.
inline Bytes NoiseTexture(uint32_t w, uint32_t h, uint32_t seed) {
  Bytes px;
  px.reserve(static_cast<size_t>(w) * h * 4);
  uint32_t s = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < w * h * 4; ++i) {
    s = s * 1664525u + 1013904223u;
    const auto b = static_cast<uint8_t>(s >> 24);
    px.push_back(i % 4 == 3 && b == 0 ? 1 : b);
  }
  return WriteRGBA(w, h, px);
}

}  // namespace velkori::tooltest

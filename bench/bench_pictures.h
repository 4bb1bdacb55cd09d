// Deterministic pictures for the benchmarks: the same drawing as the
// whole-tool workloads (gradients, a transparent margin, a translucent band,
// fine detail), made in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "raster/raster.h"

namespace velkori::bench {

inline uint8_t speckle(int64_t x, int64_t y) {
  auto h = static_cast<uint32_t>(x * 374761393 + y * 668265263);
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<uint8_t>(h ^ (h >> 16));
}

// The straight-alpha texture, n x n.
inline std::shared_ptr<raster::StraightImage> Texture(int64_t n) {
  auto img = raster::StraightImage::Make(raster::Rect(0, 0, n, n));
  const int64_t margin = n / 16 > 2 ? n / 16 : 2;
  const int64_t inner = n - 2 * margin;
  for (int64_t y = margin; y < n - margin; ++y) {
    for (int64_t x = margin; x < n - margin; ++x) {
      const auto u = static_cast<int>(255 * (x - margin) / (inner - 1));
      const auto v = static_cast<int>(255 * (y - margin) / (inner - 1));
      uint8_t r = static_cast<uint8_t>(u);
      const auto g = static_cast<uint8_t>(v);
      uint8_t b = static_cast<uint8_t>((255 - u) * v / 255);
      if (u > 191) {
        r = static_cast<uint8_t>(r + speckle(x, y));
        b = static_cast<uint8_t>(b ^ speckle(x, y));
      }
      const uint8_t a = v < 51 ? static_cast<uint8_t>(v * 5) : 255;
      img->Set(x, y, {r, g, b, a});
    }
  }
  return img;
}

// The same texture in premultiplied form.
inline std::shared_ptr<raster::PremulImage> PremulTexture(int64_t n) {
  auto straight = Texture(n);
  auto img = raster::PremulImage::Make(straight->bounds);
  for (int64_t y = 0; y < n; ++y) {
    for (int64_t x = 0; x < n; ++x) {
      auto px = straight->At(x, y);
      for (int c = 0; c < 3; ++c) {
        px[c] = static_cast<uint8_t>(((px[c] * 257u) * (px[3] * 257u) / 65535u) >> 8);
      }
      img->Set(x, y, px);
    }
  }
  return img;
}

}  // namespace velkori::bench

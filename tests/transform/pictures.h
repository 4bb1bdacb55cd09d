// Pictures and a plain single-threaded inverse mapping shared by the
// transform tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "raster/raster.h"

namespace velkori::transform::testpics {

using raster::PremulImage;

// Random premultiplied pixels (every colour byte at or below its alpha), the
// picture's bounds beginning at `at`.
inline std::shared_ptr<PremulImage> Noise(int64_t w, int64_t h, uint32_t seed,
                                          raster::Point at = {}) {
  auto img = PremulImage::Make(raster::Rect(at.x, at.y, at.x + w, at.y + h));
  std::mt19937 rng(seed);
  for (int64_t i = 0; i < img->pixels.Size(); i += 4) {
    const auto a = static_cast<uint8_t>(rng());
    for (int c = 0; c < 3; ++c) {
      img->pixels[i + c] = static_cast<uint8_t>(rng() % (a + 1u));
    }
    img->pixels[i + 3] = a;
  }
  return img;
}

// The inverse mapping written out plainly, one destination pixel at a time on
// this thread, reading the source through At.
inline std::shared_ptr<PremulImage> ReferenceMap(const PremulImage& src, int64_t srcW, int64_t srcH,
                                                 double angle, bool resizeBounds, double pivotX,
                                                 double pivotY) {
  const double angleRadians = (-angle) * 0.017453292519943295;
  const double s = std::sin(angleRadians);
  const double c = std::cos(angleRadians);
  int64_t dstW = srcW;
  int64_t dstH = srcH;
  if (resizeBounds) {
    const auto w = static_cast<double>(srcW);
    const auto h = static_cast<double>(srcH);
    dstW = static_cast<int64_t>(std::trunc((std::fabs(w * c) + std::fabs(h * s)) + 0.5));
    dstH = static_cast<int64_t>(std::trunc((std::fabs(w * s) + std::fabs(h * c)) + 0.5));
    pivotX = w * 0.5;
    pivotY = h * 0.5;
  }
  auto dst = PremulImage::Make(raster::Rect(0, 0, dstW, dstH));
  const int64_t offsetX = (dstW - srcW) / 2;
  const int64_t offsetY = (dstH - srcH) / 2;
  for (int64_t row = 0; row < dstH; ++row) {
    const double dy = (static_cast<double>(row - offsetY) - pivotY) + 0.5;
    for (int64_t col = 0; col < dstW; ++col) {
      const double dx = (static_cast<double>(col - offsetX) - pivotX) + 0.5;
      const double tx = std::trunc(((c * dx) - (s * dy)) + pivotX);
      const double ty = std::trunc(((s * dx) + (c * dy)) + pivotY);
      if (tx >= 0 && tx < static_cast<double>(srcW) && ty >= 0 && ty < static_cast<double>(srcH)) {
        dst->Set(col, row, src.At(static_cast<int64_t>(tx), static_cast<int64_t>(ty)));
      }
    }
  }
  return dst;
}

}  // namespace velkori::transform::testpics

// Resize: nearest-neighbour sampling, or two separable resampling passes
// (width first, then height), all spread over the workers of parallel::Line.
//
// Every method reads its source from the top-left pixel with the source's own
// stride, so the source's bounds may begin anywhere; results begin at (0, 0).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clone/clone.h"
#include "parallel/parallel.h"
#include "transform/passes.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::PremulImage;

// src (non-empty) to width x height, each pixel copied from the source pixel
// under its centre. The source column of every destination column is found
// once; a destination row that reads the same source row as the row above it
// is a copy of that row.
std::shared_ptr<PremulImage> nearestNeighbor(const PremulImage& src, int64_t width,
                                             int64_t height) {
  const int64_t srcW = src.bounds.Width();
  const int64_t srcH = src.bounds.Height();
  const int64_t srcStride = src.stride;
  auto dst = PremulImage::MakeForOverwrite(raster::Rect(0, 0, width, height));
  const int64_t dstStride = dst->stride;
  const double dx = static_cast<double>(srcW) / static_cast<double>(width);
  const double dy = static_cast<double>(srcH) / static_cast<double>(height);
  const uint8_t* const s = src.pixels.Data();
  uint8_t* const d = dst->pixels.Data();
  // (x + 0.5) * dx stays below srcW for every picture that can be allocated;
  // the bound only guards the read. Likewise for rows.
  std::vector<int64_t> columnByte(static_cast<size_t>(width));
  for (int64_t x = 0; x < width; ++x) {
    columnByte[static_cast<size_t>(x)] =
        std::min(passes::truncate((static_cast<double>(x) + 0.5) * dx), srcW - 1) * 4;
  }
  const int64_t* const column = columnByte.data();
  parallel::LineUnlessSmall(height, width * height * 4, [&](int64_t start, int64_t end) {
    int64_t previous = -1;
    for (int64_t y = start; y < end; ++y) {
      const int64_t sy = std::min(passes::truncate((static_cast<double>(y) + 0.5) * dy), srcH - 1);
      uint8_t* const row = d + y * dstStride;
      if (sy == previous) {
        std::memcpy(row, row - dstStride, static_cast<size_t>(width * 4));
        continue;
      }
      const uint8_t* const srcRow = s + sy * srcStride;
      for (int64_t x = 0; x < width; ++x) {
        std::memcpy(row + x * 4, srcRow + column[x], 4);
      }
      previous = sy;
    }
  });
  return dst;
}

}  // namespace

std::shared_ptr<PremulImage> Resize(const raster::PicturePtr& img, int64_t width, int64_t height,
                                    ResampleFilter filter) {
  if (width <= 0 || height <= 0 || img == nullptr || img->bounds.Empty()) {
    return PremulImage::Make(raster::Rectangle{});
  }
  const raster::PremulPtr src = clone::AsShallowRGBA(img);
  // A filter without a kernel can only sample the nearest pixel.
  if (filter.Support <= 0 || filter.Fn == nullptr) {
    return nearestNeighbor(*src, width, height);
  }
  const auto half = passes::resizeWidth(*src, width, filter);
  return passes::resizeHeight(*half, height, filter);
}

}  // namespace velkori::transform

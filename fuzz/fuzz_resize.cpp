// Resize with every filter on fuzzed sizes and pixels.
#include <cstdint>
#include <cstring>

#include "transform/transform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkori;
  if (size < 6) {
    return 0;
  }
  // Sizes are capped so that one input stays fast; negative and zero sizes
  // are kept, since they have their own path.
  const int64_t srcW = data[0] % 40;
  const int64_t srcH = data[1] % 40;
  const int64_t width = static_cast<int8_t>(data[2]) % 70;
  const int64_t height = static_cast<int8_t>(data[3]) % 70;
  const int64_t ox = static_cast<int8_t>(data[4]);
  const int filterIndex = data[5] % 7;
  data += 6;
  size -= 6;
  auto src = raster::PremulImage::Make(raster::Rect(ox, -ox, ox + srcW, -ox + srcH));
  const size_t n = std::min<size_t>(size, static_cast<size_t>(src->pixels.Size()));
  if (n > 0) {
    std::memcpy(src->pixels.Data(), data, n);
  }
  const transform::ResampleFilter* filters[] = {
      &transform::NearestNeighbor, &transform::Box,        &transform::Linear,
      &transform::Gaussian,        &transform::MitchellNetravali, &transform::CatmullRom,
      &transform::Lanczos};
  auto out = transform::Resize(src, width, height, *filters[filterIndex]);
  const bool empty = width <= 0 || height <= 0 || srcW == 0 || srcH == 0;
  if (empty != out->bounds.Empty() || (!empty && (out->bounds.Width() != width ||
                                                   out->bounds.Height() != height))) {
    __builtin_trap();
  }
  return 0;
}

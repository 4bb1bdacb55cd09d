// Resize with every filter on fuzzed sizes, offsets and pixels. Besides the
// sanitizers, it checks what must hold for any input:
//   - a non-positive size or an empty source gives the empty picture at
//     (0, 0), anything else a picture of exactly the asked size at (0, 0);
//   - a source whose bounds do not begin at (0, 0) resizes exactly like the
//     same pixels at (0, 0);
//   - NearestNeighbor at twice the size turns every pixel into a 2 x 2 block.
//
// Input: srcW, srcH, width + 128, height + 128, offset + 128, filter (one
// byte each), then the source pixels.
#include <cstdint>
#include <cstring>

#include "transform/transform.h"

namespace {

using namespace velkori;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

bool SameBytes(const raster::PremulImage& a, const raster::PremulImage& b) {
  return a.bounds == b.bounds && a.pixels.Size() == b.pixels.Size() &&
         (a.pixels.Size() == 0 ||
          std::memcmp(a.pixels.Data(), b.pixels.Data(), static_cast<size_t>(a.pixels.Size())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) {
    return 0;
  }
  // Sizes are capped so that one input stays fast; negative and zero sizes
  // are kept, since they have their own path.
  const int64_t srcW = data[0] % 40;
  const int64_t srcH = data[1] % 40;
  const int64_t width = (int64_t{data[2]} - 128) % 70;
  const int64_t height = (int64_t{data[3]} - 128) % 70;
  const int64_t ox = int64_t{data[4]} - 128;
  const int filterIndex = data[5] % 7;
  data += 6;
  size -= 6;
  auto src = raster::PremulImage::Make(raster::Rect(ox, -ox, ox + srcW, -ox + srcH));
  const size_t n = std::min<size_t>(size, static_cast<size_t>(src->pixels.Size()));
  if (n > 0) {
    std::memcpy(src->pixels.Data(), data, n);
  }
  auto atOrigin = raster::PremulImage::Make(raster::Rect(0, 0, srcW, srcH));
  if (n > 0) {
    std::memcpy(atOrigin->pixels.Data(), data, n);
  }
  const transform::ResampleFilter* filters[] = {&transform::NearestNeighbor,
                                                &transform::Box,
                                                &transform::Linear,
                                                &transform::Gaussian,
                                                &transform::MitchellNetravali,
                                                &transform::CatmullRom,
                                                &transform::Lanczos};
  const transform::ResampleFilter& filter = *filters[filterIndex];

  const auto out = transform::Resize(src, width, height, filter);
  const bool empty = width <= 0 || height <= 0 || srcW == 0 || srcH == 0;
  Check(out->bounds == (empty ? raster::Rectangle{} : raster::Rect(0, 0, width, height)));
  Check(SameBytes(*out, *transform::Resize(atOrigin, width, height, filter)));

  if (!empty) {
    const auto twice = transform::Resize(src, 2 * srcW, 2 * srcH, transform::NearestNeighbor);
    for (int64_t y = 0; y < 2 * srcH; ++y) {
      for (int64_t x = 0; x < 2 * srcW; ++x) {
        Check(twice->At(x, y) == atOrigin->At(x / 2, y / 2));
      }
    }
  }
  return 0;
}

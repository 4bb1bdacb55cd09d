// The whole job on a decoded picture, as the tool runs it: decode, turn every
// frame of an 8-frame sheet (whole turn, right angles, supersampled angles)
// about the tool's pivot, copy each into the sheet, encode, and read the file
// back. Besides the sanitizers, it checks what must hold for any texture:
//   - the whole turn is AsRGBA of the texture, byte for byte;
//   - a right-angle turn only moves pixels: every pixel of it is transparent
//     black or some pixel of the source;
//   - every frame and every ResizeBounds result has the expected bounds;
//   - the encoded sheet decodes to the sheet's own bytes.
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "clone/clone.h"
#include "fuzz/png_mutator.h"
#include "raster/raster.h"
#include "transform/transform.h"

namespace {

using namespace velkori;

// A side of at most 64 keeps one input fast even with ResizeBounds and the
// 2x supersampling (a 1 x 4096 strip turned by 45 degrees would not be).
constexpr int64_t kMaxSide = 64;
constexpr int64_t kFrames = 8;

uint32_t PixelAt(const raster::PremulImage& img, int64_t x, int64_t y) {
  const auto px = img.At(x, y);
  uint32_t v = 0;
  std::memcpy(&v, px.data(), 4);
  return v;
}

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

bool SameBytes(const raster::Picture& a, const raster::Picture& b) {
  return a.bounds == b.bounds && a.pixels.Size() == b.pixels.Size() &&
         (a.pixels.Size() == 0 ||
          std::memcmp(a.pixels.Data(), b.pixels.Data(), static_cast<size_t>(a.pixels.Size())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = raster::DecodePNGBytes({data, size});
  if (!pic.ok()) {
    return 0;
  }
  const raster::PicturePtr img = pic.value();
  const int64_t w = img->bounds.Width();
  const int64_t h = img->bounds.Height();
  Check(img->bounds == raster::Rect(0, 0, w, h) && w >= 1 && h >= 1);
  if (w > kMaxSide || h > kMaxSide) {
    return 0;
  }
  const auto rgba = clone::AsRGBA(*img);
  std::unordered_set<uint32_t> sourcePixels{0};
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      sourcePixels.insert(PixelAt(*rgba, x, y));
    }
  }

  auto sheet = raster::StraightImage::Make(raster::Rect(0, 0, w, h * kFrames));
  for (int64_t i = 0; i < kFrames; ++i) {
    const double angle = (static_cast<double>(i) * 360.0) / static_cast<double>(kFrames);
    const transform::RotationOptions opts{false, raster::Point{w / 2, h / 2}};
    const raster::PremulPtr frame = transform::Rotate(img, angle, opts);
    Check(frame->bounds == raster::Rect(0, 0, w, h));
    if (i == 0) {
      Check(SameBytes(*frame, *rgba));
    } else if (i % 2 == 0) {
      for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          Check(sourcePixels.count(PixelAt(*frame, x, y)) == 1);
        }
      }
    }
    raster::CopyFrame(*sheet, raster::Rect(0, h * i, w, h * kFrames), *frame, {0, 0});
  }

  // ResizeBounds: a right angle swaps the sides; any angle gives a picture
  // from (0, 0).
  const auto quarter = transform::Rotate(img, 90, transform::RotationOptions{true, {}});
  Check(quarter->bounds == raster::Rect(0, 0, h, w));
  for (const double angle : {22.5, 135.4, -300.0}) {
    const auto fitted = transform::Rotate(img, angle, transform::RotationOptions{true, {}});
    Check(fitted->bounds.min == raster::Point{0, 0});
  }

  raster::VectorSink out;
  Check(raster::EncodePNG(out, *sheet).ok());
  auto back = raster::DecodePNGBytes(out.bytes);
  Check(back.ok() && SameBytes(*back.value(), *sheet));
  return 0;
}

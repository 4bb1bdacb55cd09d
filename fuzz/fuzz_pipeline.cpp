// The whole job on a decoded picture: decode, turn at a few angles with and
// without ResizeBounds, copy into a sheet, encode.
#include <cstdint>
#include <cstring>

#include "raster/raster.h"
#include "transform/transform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkori;
  auto pic = raster::DecodePNGBytes({data, size});
  if (!pic.ok()) {
    return 0;
  }
  const raster::PicturePtr img = pic.value();
  const int64_t w = img->bounds.Width();
  const int64_t h = img->bounds.Height();
  if (w * h > 64 * 64) {
    return 0;  // keep each input fast
  }
  const double angles[] = {22.5, 90, 135.4, -300};
  const int64_t frames = 4;
  auto sheet = raster::StraightImage::Make(raster::Rect(0, 0, w, h * frames));
  for (int64_t i = 0; i < frames; ++i) {
    transform::RotationOptions opts{false, raster::Point{w / 2, h / 2}};
    auto frame = transform::Rotate(img, angles[i], opts);
    if (frame->bounds != raster::Rect(0, 0, w, h) && frame->bounds != img->bounds) {
      __builtin_trap();
    }
    raster::CopyFrame(*sheet, raster::Rect(0, h * i, w, h * frames), *frame, {0, 0});
    auto fitted = transform::Rotate(img, angles[i], transform::RotationOptions{true, {}});
    (void)fitted;
  }
  raster::VectorSink out;
  auto r = raster::EncodePNG(out, *sheet);
  if (!r.ok()) {
    __builtin_trap();
  }
  // What was written reads back as the sheet's own bytes.
  auto back = raster::DecodePNGBytes(out.bytes);
  if (!back.ok() || back.value()->bounds != sheet->bounds ||
      back.value()->pixels.Size() != sheet->pixels.Size() ||
      std::memcmp(back.value()->pixels.Data(), sheet->pixels.Data(),
                  static_cast<size_t>(sheet->pixels.Size())) != 0) {
    __builtin_trap();
  }
  return 0;
}

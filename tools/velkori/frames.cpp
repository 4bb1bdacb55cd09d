// The sheet and the loop that renders every frame into it.
#include "tools/velkori/frames.h"

#include <limits>
#include <string>

#include "transform/transform.h"

namespace velkori::tool {
namespace {

// PNG stores width and height as unsigned 32-bit numbers.
constexpr int64_t kPNGSideLimit = int64_t{1} << 32;

}  // namespace

raster::Result<SheetPtr> makeSheet(int64_t w, int64_t h, int64_t frames) {
  const auto tooLarge = [&] {
    return raster::Error{raster::ErrorKind::TooLarge,
                         "velkori: sheet too large: " + std::to_string(frames) + " frames of " +
                             std::to_string(w) + "x" + std::to_string(h)};
  };
  int64_t sheetH = 0;
  // The int64 minimum is refused too, because it has no positive counterpart and negating it below
  // would overflow.
  if (__builtin_mul_overflow(h, frames, &sheetH) || sheetH == std::numeric_limits<int64_t>::min()) {
    return tooLarge();
  }
  const int64_t rows = sheetH < 0 ? -sheetH : sheetH;
  // The limit itself is already too much: 8388608 frames of height 512 make exactly 4294967296
  // rows and are refused.
  if (w >= kPNGSideLimit || rows >= kPNGSideLimit) {
    return raster::Error{raster::ErrorKind::TooLarge,
                         "png: invalid format: invalid image size: " + std::to_string(w) + "x" +
                             std::to_string(rows)};
  }
  SheetPtr animation = raster::StraightImage::TryMake(raster::Rect(0, 0, w, sheetH));
  if (!animation) {
    return tooLarge();
  }
  return animation;
}

// For a zero or negative count the loop does not run, so nothing is drawn and no rows are
// reported.
void renderFrames(raster::StraightImage& animation, const raster::PicturePtr& img, int64_t frames,
                  raster::PNGEncoder& encoder) {
  const int64_t w = img->bounds.Width();
  const int64_t h = img->bounds.Height();
  for (int64_t i = 0; i < frames; ++i) {
    // Converted to double before multiplying, so a huge i cannot overflow. Frame 2 of 16 gives 45
    // degrees.
    const double angle = (static_cast<double>(i) * 360.0) / static_cast<double>(frames);
    // Integer halves: a texture 5 pixels wide turns about x = 2.
    const transform::RotationOptions options{false, raster::Point{w / 2, h / 2}};
    const raster::PremulPtr frame = transform::Rotate(img, angle, options);
    raster::CopyFrame(animation, raster::Rect(0, h * i, w, h * frames), *frame,
                      raster::Point{0, 0});
    // A running total from the top, not this frame's rows, given only after the copy because the
    // encoder may read them at once.
    encoder.RowsDone(h * (i + 1));
  }
}

}  // namespace velkori::tool

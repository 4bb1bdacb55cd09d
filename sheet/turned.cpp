// Whole frames: the bounding box of the turned texture, as Rotate computes
// it with ResizeBounds, and the point of it that the texture's centre turned
// about. The arithmetic follows Rotate's step by step (the same doubles in
// the same order), so that the sizes are the sizes Rotate returns.
#include "sheet/turned.h"

#include <cmath>

namespace velkori::sheet {
namespace {

// The double nearest to pi / 180, as Rotate uses it.
constexpr double kRadiansPerDegree = 0.017453292519943295;

struct Box {
  int64_t width = 0;
  int64_t height = 0;
};

// The bounding box of a w x h grid turned by the angle whose sine and
// cosine are s and c, rounded as Rotate rounds it.
Box boundingBox(int64_t w, int64_t h, double s, double c) {
  const auto wd = static_cast<double>(w);
  const auto hd = static_cast<double>(h);
  return {static_cast<int64_t>(std::trunc((std::fabs(wd * c) + std::fabs(hd * s)) + 0.5)),
          static_cast<int64_t>(std::trunc((std::fabs(wd * s) + std::fabs(hd * c)) + 0.5))};
}

}  // namespace

TurnedFrame turnedFrame(int64_t w, int64_t h, double angle) {
  const auto absAngle = static_cast<int64_t>(std::fabs(angle) + 0.5);
  if (absAngle % 360 == 0) {
    // Returned unturned: the texture itself, its centre at its centre.
    return {w, h, static_cast<double>(w), static_cast<double>(h)};
  }
  const double radians = (-angle) * kRadiansPerDegree;
  const double s = std::sin(radians);
  const double c = std::cos(radians);
  if (absAngle % 90 == 0) {
    // Mapped directly: the texture's grid is centred in the box, offset by
    // a truncated half of the difference.
    const Box box = boundingBox(w, h, s, c);
    return {box.width, box.height, static_cast<double>(w + 2 * ((box.width - w) / 2)),
            static_cast<double>(h + 2 * ((box.height - h) / 2))};
  }
  // Supersampled: the box of the grid twice as fine, halved (rounding down);
  // the shrink scales every coordinate by the same ratio.
  const Box fine = boundingBox(2 * w, 2 * h, s, c);
  const Box box{fine.width / 2, fine.height / 2};
  const auto finePivotX = static_cast<double>(w + (fine.width - 2 * w) / 2);
  const auto finePivotY = static_cast<double>(h + (fine.height - 2 * h) / 2);
  return {box.width, box.height,
          2.0 * finePivotX * static_cast<double>(box.width) / static_cast<double>(fine.width),
          2.0 * finePivotY * static_cast<double>(box.height) / static_cast<double>(fine.height)};
}

}  // namespace velkori::sheet

#include <cstring>

#include "raster/raster.h"

namespace velkori::raster {

std::array<uint8_t, 4> Unpremultiply(std::array<uint8_t, 4> px) {
  // Widen to 16 bits (v in both halves), divide out alpha in unsigned 32-bit
  // arithmetic, keep the high byte.
  const uint32_t a = px[3] * 257u;
  if (a == 0 || a == 65535) {
    return px;
  }
  std::array<uint8_t, 4> out{};
  for (int c = 0; c < 3; ++c) {
    const uint32_t v = px[c] * 257u;
    out[c] = static_cast<uint8_t>(((v * 65535u) / a) >> 8);
  }
  out[3] = px[3];
  return out;
}

void CopyFrame(StraightImage& sheet, Rectangle r, const PremulImage& frame, Point framePoint) {
  r = Rect(r.min.x, r.min.y, r.max.x, r.max.y);
  // The frame placed so that framePoint lies on r's min corner.
  const Point shift{r.min.x - framePoint.x, r.min.y - framePoint.y};
  Rectangle placed{{frame.bounds.min.x + shift.x, frame.bounds.min.y + shift.y},
                   {frame.bounds.max.x + shift.x, frame.bounds.max.y + shift.y}};
  const Rectangle clip = r.Intersect(sheet.bounds).Intersect(placed);
  if (clip.Empty()) {
    return;
  }
  for (int64_t y = clip.min.y; y < clip.max.y; ++y) {
    uint8_t* dst = sheet.pixels.Data() + sheet.Offset(clip.min.x, y);
    const uint8_t* src = frame.pixels.Data() + frame.Offset(clip.min.x - shift.x, y - shift.y);
    for (int64_t x = clip.min.x; x < clip.max.x; ++x, dst += 4, src += 4) {
      const auto px = Unpremultiply({src[0], src[1], src[2], src[3]});
      std::memcpy(dst, px.data(), 4);
    }
  }
}

}  // namespace velkori::raster

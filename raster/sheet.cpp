#include <array>
#include <cstring>

#include "parallel/parallel.h"
#include "raster/raster.h"

namespace velkori::raster {

namespace {

// Colour byte c with alpha byte a (neither 0 nor 255) divided out: both
// widened to 16 bits (v in both halves), divided in unsigned 32-bit
// arithmetic, the high byte kept.
constexpr uint8_t unpremultiplied(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>(((c * 257u * 65535u) / (a * 257u)) >> 8);
}

// Unpremultiply's colour byte for every colour byte c and alpha byte a, at
// [a][c]; rows 0 and 255 leave c unchanged, as Unpremultiply does. Worked
// out by the compiler: a process that copies one small frame would
// otherwise spend more on the table than on the frame.
using Table = std::array<std::array<uint8_t, 256>, 256>;

constexpr Table makeTable() {
  Table t{};
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      t[a][c] = a == 0 || a == 255 ? static_cast<uint8_t>(c) : unpremultiplied(c, a);
    }
  }
  return t;
}

constexpr Table kUnpremultiplyTable = makeTable();

}  // namespace

std::array<uint8_t, 4> Unpremultiply(std::array<uint8_t, 4> px) {
  if (px[3] == 0 || px[3] == 255) {
    return px;
  }
  std::array<uint8_t, 4> out{};
  for (int c = 0; c < 3; ++c) {
    out[c] = unpremultiplied(px[c], px[3]);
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
  // Rows go to the pool unless the frame is small; each pixel's conversion
  // is looked up.
  const Table& table = kUnpremultiplyTable;
  const int64_t width = clip.Width();
  const auto rowsOf = [&](int64_t start, int64_t end) {
    for (int64_t y = clip.min.y + start; y < clip.min.y + end; ++y) {
      uint8_t* dst = sheet.pixels.Data() + sheet.Offset(clip.min.x, y);
      const uint8_t* src = frame.pixels.Data() + frame.Offset(clip.min.x - shift.x, y - shift.y);
      for (int64_t x = 0; x < width; ++x, dst += 4, src += 4) {
        const std::array<uint8_t, 256>& byAlpha = table[src[3]];
        dst[0] = byAlpha[src[0]];
        dst[1] = byAlpha[src[1]];
        dst[2] = byAlpha[src[2]];
        dst[3] = src[3];
      }
    }
  };
  parallel::LineUnlessSmall(clip.Height(), width * clip.Height() * 4, rowsOf);
}

}  // namespace velkori::raster

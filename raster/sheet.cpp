#include <array>
#include <cstring>

#include "parallel/parallel.h"
#include "raster/raster.h"

namespace velkori::raster {

namespace {

// Unpremultiply's colour byte for every colour byte c and alpha byte a, at
// [a][c]; rows 0 and 255 leave c unchanged, as Unpremultiply does.
using Table = std::array<std::array<uint8_t, 256>, 256>;

const Table& unpremultiplyTable() {
  static const Table table = [] {
    Table t{};
    for (int a = 0; a < 256; ++a) {
      for (int c = 0; c < 256; ++c) {
        const auto px = Unpremultiply({static_cast<uint8_t>(c), 0, 0, static_cast<uint8_t>(a)});
        t[a][c] = px[0];
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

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
  // Rows go to the pool unless the frame is small; each pixel's conversion
  // is looked up.
  const Table& table = unpremultiplyTable();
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

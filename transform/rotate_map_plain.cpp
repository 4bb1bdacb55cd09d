// Rotate's plain row mapping, which every instruction set must equal, and the
// choice of kernel for a call.
#include <cstdint>
#include <cstring>

#include "transform/rotate_map.h"

namespace velkori::transform::rotatemap {

void columnsPlain(const Source& m, double sinDy, double cosDy, int64_t begin, int64_t end,
                  uint8_t* row) {
  // The fields in locals: the stores below could otherwise alias them.
  const Source s = m;
  for (int64_t i = begin; i < end; ++i) {
    const double fx = (s.cosDx[i] - sinDy) + s.pivotX;
    const double fy = (s.sinDx[i] + cosDy) + s.pivotY;
    // trunc(v) >= 0 exactly when v > -1, and trunc(v) < n exactly when
    // v < n; NaN fails both. Testing before converting keeps far
    // coordinates from overflowing.
    uint8_t* const px = row + i * 4;
    if (fx > -1 && fx < s.width && fy > -1 && fy < s.height) {
      const auto ix = static_cast<int64_t>(fx) >> s.shift;
      const auto iy = static_cast<int64_t>(fy) >> s.shift;
      std::memcpy(px, s.pixels + iy * s.stride + ix * 4, 4);
    } else {
      std::memset(px, 0, 4);
    }
  }
}

ColumnsFn choose([[maybe_unused]] int64_t width, [[maybe_unused]] int64_t height,
                 [[maybe_unused]] int64_t bytes) {
#if defined(VELKORI_MAP_SSE2)
  constexpr int64_t kTwo31 = int64_t{1} << 31;
  const bool narrow = width < kTwo31 && height < kTwo31;
#if defined(VELKORI_MAP_AVX2)
  if (narrow && bytes < kTwo31 && haveAvx2()) {
    return columnsAvx2;
  }
#endif
  if (narrow) {
    return columnsSse2;
  }
#endif
  return columnsPlain;
}

}  // namespace velkori::transform::rotatemap

// Rotate's plain row mapping, which every instruction set must equal, the
// columns of a row that can reach the grid, and the choice of kernel for a
// call.
#include <algorithm>
#include <cmath>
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

namespace {

// Real columns [from, to].
struct Range {
  double from;
  double to;
};

// Where k * (t + dx0) + e lies strictly between lo and hi, for t over the
// real columns [0, n]: a coordinate that a column turns back to, as a line
// through the columns.
Range between(double k, double dx0, double e, double lo, double hi, double n) {
  if (k == 0) {
    return e > lo && e < hi ? Range{0, n} : Range{n, 0};
  }
  double a = ((lo - e) / k) - dx0;
  double b = ((hi - e) / k) - dx0;
  if (a > b) {
    std::swap(a, b);
  }
  return {std::max(a, 0.0), std::min(b, n)};
}

}  // namespace

Span reach(const Source& m, double sinDy, double cosDy, int64_t columns) {
  const Span all{0, columns};
  // Below 2^40 the rounding of every sum of the mapping stays far under the
  // pixel of slack left on each side; beyond it no column is skipped.
  constexpr double kExact = 1099511627776.0;
  const double n = static_cast<double>(columns);
  for (const double v : {m.pivotX, m.pivotY, sinDy, cosDy, m.dx0, n, m.width, m.height}) {
    if (!(std::fabs(v) < kExact)) {
      return all;
    }
  }
  const Range x = between(m.cos, m.dx0, m.pivotX - sinDy, -2.0, m.width + 1.0, n);
  const Range y = between(m.sin, m.dx0, m.pivotY + cosDy, -2.0, m.height + 1.0, n);
  const double from = std::max(x.from, y.from);
  const double to = std::min(x.to, y.to);
  if (!(from <= to)) {
    return {};
  }
  // Whole columns, one more on either side.
  const int64_t begin = std::max<int64_t>(static_cast<int64_t>(std::floor(from)) - 1, 0);
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(std::ceil(to)) + 1, columns);
  return {begin, end};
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

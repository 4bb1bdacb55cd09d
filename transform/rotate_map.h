// Internal header of the transform package (and its tests): Rotate's inverse
// mapping of one destination row, once for each instruction set.
//
// Column i of a row whose terms are sinDy = S * dy and cosDy = C * dy turns
// back onto the source point
//   fx = (cosDx[i] - sinDy) + pivotX,  fy = (sinDx[i] + cosDy) + pivotY,
// each sum rounded on its own, and takes the four bytes of source pixel
// (trunc(fx) >> shift, trunc(fy) >> shift), or transparent black where
// trunc(fx) or trunc(fy) falls outside [0, width) or [0, height). The vector
// kernels do the same operations and tests lane by lane, so every kernel
// writes the same bytes as the plain one.
#pragma once

#include <cstdint>

#include "transform/span.h"

#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
#define VELKORI_MAP_SSE2 1
#endif
#if defined(VELKORI_MAP_SSE2) && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(VELKORI_NO_AVX)
#define VELKORI_MAP_AVX2 1
#endif

namespace velkori::transform::rotatemap {

// What the mapping of every row reads: fixed for one call of Rotate.
struct Source {
  const uint8_t* pixels;  // source pixel (0, 0)
  int64_t stride;
  double width;  // the sides of the grid the mapping turns back onto
  double height;
  double pivotX;
  double pivotY;
  int shift;            // 1 where a grid pixel is a quarter of a source pixel
  const double* cosDx;  // C * dx and S * dx of every destination column
  const double* sinDx;
  double cos;  // C and S, and dx of destination column 0
  double sin;
  double dx0;
};

// The columns of a row of `columns` whose turned centres may fall on the
// grid: every column outside the span turns back at least a pixel beyond
// the grid's edge, far more than rounding moves any of the sums above, so
// the mapping would write transparent black there.
Span reach(const Source& m, double sinDy, double cosDy, int64_t columns);

// Columns [begin, end) of one destination row into row + begin * 4 onwards.
using ColumnsFn = void (*)(const Source& m, double sinDy, double cosDy, int64_t begin, int64_t end,
                           uint8_t* row);

void columnsPlain(const Source& m, double sinDy, double cosDy, int64_t begin, int64_t end,
                  uint8_t* row);
#if defined(VELKORI_MAP_SSE2)
// Needs the grid's sides below 2^31.
void columnsSse2(const Source& m, double sinDy, double cosDy, int64_t begin, int64_t end,
                 uint8_t* row);
#endif
#if defined(VELKORI_MAP_AVX2)
// Needs the grid's sides and the source's bytes below 2^31, and a processor
// with AVX2.
void columnsAvx2(const Source& m, double sinDy, double cosDy, int64_t begin, int64_t end,
                 uint8_t* row);
bool haveAvx2();
#endif

// The fastest kernel for this processor and a grid of width x height over a
// source of `bytes` bytes.
ColumnsFn choose(int64_t width, int64_t height, int64_t bytes);

}  // namespace velkori::transform::rotatemap

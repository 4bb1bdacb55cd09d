// Rotate's SSE2 row mapping: two destination columns at a time.
#include "transform/rotate_map.h"

#if defined(VELKORI_MAP_SSE2)
#include <emmintrin.h>

#include <cstring>

namespace velkori::transform::rotatemap {

// The conversion of a lane is used only where its tests passed, which needs
// the grid's sides to fit 32 bits.
void columnsSse2(const Source& m, double sinDy, double cosDy, int64_t begin, int64_t end,
                 uint8_t* row) {
  // The fields in locals: the stores below could otherwise alias them.
  const uint8_t* const pixels = m.pixels;
  const int64_t stride = m.stride;
  const double* const cosDx = m.cosDx;
  const double* const sinDx = m.sinDx;
  const int shift = m.shift;
  const __m128d vSinDy = _mm_set1_pd(sinDy);
  const __m128d vCosDy = _mm_set1_pd(cosDy);
  const __m128d vPivotX = _mm_set1_pd(m.pivotX);
  const __m128d vPivotY = _mm_set1_pd(m.pivotY);
  const __m128d vMinusOne = _mm_set1_pd(-1);
  const __m128d vWidth = _mm_set1_pd(m.width);
  const __m128d vHeight = _mm_set1_pd(m.height);
  int64_t i = begin;
  for (; i + 2 <= end; i += 2) {
    const __m128d fx = _mm_add_pd(_mm_sub_pd(_mm_loadu_pd(cosDx + i), vSinDy), vPivotX);
    const __m128d fy = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(sinDx + i), vCosDy), vPivotY);
    const __m128d inside =
        _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(fx, vMinusOne), _mm_cmplt_pd(fx, vWidth)),
                   _mm_and_pd(_mm_cmpgt_pd(fy, vMinusOne), _mm_cmplt_pd(fy, vHeight)));
    const int mask = _mm_movemask_pd(inside);
    const __m128i ix = _mm_srli_epi32(_mm_cvttpd_epi32(fx), shift);
    const __m128i iy = _mm_srli_epi32(_mm_cvttpd_epi32(fy), shift);
#pragma GCC unroll 2
    for (int lane = 0; lane < 2; ++lane) {
      uint8_t* const px = row + (i + lane) * 4;
      if ((mask & (1 << lane)) != 0) {
        const int64_t x = _mm_cvtsi128_si32(lane == 0 ? ix : _mm_shuffle_epi32(ix, 1));
        const int64_t y = _mm_cvtsi128_si32(lane == 0 ? iy : _mm_shuffle_epi32(iy, 1));
        std::memcpy(px, pixels + y * stride + x * 4, 4);
      } else {
        std::memset(px, 0, 4);
      }
    }
  }
  if (i < end) {
    columnsPlain(m, sinDy, cosDy, i, end, row);
  }
}

}  // namespace velkori::transform::rotatemap

#endif

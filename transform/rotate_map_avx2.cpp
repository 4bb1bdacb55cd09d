// Rotate's AVX2 row mapping, for processors that have it (found at run time):
// four destination columns at a time, their pixels gathered in one
// instruction. Only AVX2 is enabled here, not FMA: every sum is rounded on
// its own.
#include "transform/rotate_map.h"

#if defined(VELKORI_MAP_AVX2)
#include <immintrin.h>

namespace velkori::transform::rotatemap {

// A lane whose tests fail gathers nothing and stores transparent black.
// Coordinates and byte offsets fit 32 bits: the grid's sides and the
// source's bytes are below 2^31.
__attribute__((target("avx2"))) void columnsAvx2(const Source& m, double sinDy, double cosDy,
                                                 int64_t begin, int64_t end, uint8_t* row) {
  // The fields in locals: the stores below could otherwise alias them.
  const uint8_t* const pixels = m.pixels;
  const double* const cosDx = m.cosDx;
  const double* const sinDx = m.sinDx;
  const __m256d vSinDy = _mm256_set1_pd(sinDy);
  const __m256d vCosDy = _mm256_set1_pd(cosDy);
  const __m256d vPivotX = _mm256_set1_pd(m.pivotX);
  const __m256d vPivotY = _mm256_set1_pd(m.pivotY);
  const __m256d vMinusOne = _mm256_set1_pd(-1);
  const __m256d vWidth = _mm256_set1_pd(m.width);
  const __m256d vHeight = _mm256_set1_pd(m.height);
  const __m128i vStride = _mm_set1_epi32(static_cast<int32_t>(m.stride));
  const __m128i vShift = _mm_cvtsi32_si128(m.shift);
  int64_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const __m256d fx = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(cosDx + i), vSinDy), vPivotX);
    const __m256d fy = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(sinDx + i), vCosDy), vPivotY);
    const __m256d inside = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(fx, vMinusOne, _CMP_GT_OQ),
                                                       _mm256_cmp_pd(fx, vWidth, _CMP_LT_OQ)),
                                         _mm256_and_pd(_mm256_cmp_pd(fy, vMinusOne, _CMP_GT_OQ),
                                                       _mm256_cmp_pd(fy, vHeight, _CMP_LT_OQ)));
    // The four 64-bit masks narrowed to 32 bits, lane order kept.
    const __m128i mask = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(inside)),
                       _mm_castpd_ps(_mm256_extractf128_pd(inside, 1)), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i ix = _mm_srl_epi32(_mm256_cvttpd_epi32(fx), vShift);
    const __m128i iy = _mm_srl_epi32(_mm256_cvttpd_epi32(fy), vShift);
    const __m128i offset = _mm_add_epi32(_mm_mullo_epi32(iy, vStride), _mm_slli_epi32(ix, 2));
    const __m128i px = _mm_mask_i32gather_epi32(
        _mm_setzero_si128(), reinterpret_cast<const int*>(pixels), offset, mask, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i * 4), px);
  }
  if (i < end) {
    columnsPlain(m, sinDy, cosDy, i, end, row);
  }
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace velkori::transform::rotatemap

#endif

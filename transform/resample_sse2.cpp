// The SSE2 resampling kernel: the four channels in two pairs of lanes.
#include "transform/resample.h"

#if defined(VELKORI_RESAMPLE_SSE2)
#include <emmintrin.h>

#include <cstring>

namespace velkori::transform::resample {
namespace {

// The pixel's four bytes from its sums in two pairs of lanes:
// Clamp((acc / sum) + 0.5, 0, 255) in every lane, and 0 for NaN (maxpd gives
// its second operand when either is NaN), truncated and packed.
inline void clampAndPack(__m128d rg, __m128d ba, double sum, uint8_t* out) {
  const __m128d vSum = _mm_set1_pd(sum);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d low = _mm_setzero_pd();
  const __m128d high = _mm_set1_pd(255);
  const auto finish = [&](__m128d acc) {
    return _mm_cvttpd_epi32(
        _mm_min_pd(_mm_max_pd(_mm_add_pd(_mm_div_pd(acc, vSum), half), low), high));
  };
  const __m128i zero = _mm_setzero_si128();
  const __m128i ints = _mm_unpacklo_epi64(finish(rg), finish(ba));
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(ints, zero), zero);
  const int32_t result = _mm_cvtsi128_si32(packed);
  std::memcpy(out, &result, 4);
}

void pixelSse2(const Taps& t, const double* weights, const uint8_t* tap0, int64_t tapStep,
               uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  __m128d rg = _mm_setzero_pd();
  __m128d ba = _mm_setzero_pd();
  const uint8_t* s = tap0 + t.start * tapStep;
  for (int64_t j = 0; j < t.count; ++j, s += tapStep) {
    int32_t px = 0;
    std::memcpy(&px, s, 4);
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(px), zero), zero);
    const __m128d fValue = _mm_set1_pd(weights[j]);
    rg = _mm_add_pd(rg, _mm_mul_pd(_mm_cvtepi32_pd(v), fValue));
    ba = _mm_add_pd(ba, _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(v, v)), fValue));
  }
  clampAndPack(rg, ba, t.sum, out);
}

}  // namespace

const Kernels kSse2{widthRowOf<pixelSse2>, heightRowOf<pixelSse2>, pixelSse2};

}  // namespace velkori::transform::resample

#endif

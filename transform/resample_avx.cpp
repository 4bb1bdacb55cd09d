// The AVX resampling kernel, for processors that have it (found at run
// time): the four channels of a pixel in one 256-bit register. Only AVX is
// enabled here, not FMA: every product is rounded before it is added.
#include "transform/resample.h"

#if defined(VELKORI_RESAMPLE_AVX)
#include <immintrin.h>

#include <cstring>

#define VELKORI_AVX __attribute__((target("avx")))

namespace velkori::transform::resample {
namespace {

// The bytes of N pixels from their sums, into out, out + 4, ...:
// Clamp((acc / sum) + 0.5, 0, 255) in every lane, and 0 for NaN (vmaxpd
// gives its second operand when either is NaN), truncated and packed.
template <int N>
VELKORI_AVX inline void clampAndPack(const __m256d (&acc)[N], const double (&sum)[N],
                                     uint8_t* out) {
  static_assert(N == 1 || N == 2);
  __m128i ints[N];
#pragma GCC unroll 2
  for (int64_t n = 0; n < N; ++n) {
    const __m256d q = _mm256_min_pd(
        _mm256_max_pd(
            _mm256_add_pd(_mm256_div_pd(acc[n], _mm256_set1_pd(sum[n])), _mm256_set1_pd(0.5)),
            _mm256_setzero_pd()),
        _mm256_set1_pd(255));
    ints[n] = _mm256_cvttpd_epi32(q);
  }
  if constexpr (N == 1) {
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(ints[0], ints[0]), ints[0]);
    const int32_t result = _mm_cvtsi128_si32(packed);
    std::memcpy(out, &result, 4);
  } else {
    const __m128i words = _mm_packs_epi32(ints[0], ints[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
  }
}

// N destination pixels with the same number of taps, side by side so that
// their additions overlap, into out, out + 4, ...; each pixel's operations
// are those of one pixel alone. Pixel n has the taps t[n] (their weights
// from w[n]) of the pixels tap0[n] + k * tapStep.
template <int N>
VELKORI_AVX inline void pixelsAvx(const Taps* const (&t)[N], const double* const (&w)[N],
                                  const uint8_t* const (&tap0)[N], int64_t tapStep, uint8_t* out) {
  __m256d acc[N];
  const uint8_t* s[N];
#pragma GCC unroll 2
  for (int64_t n = 0; n < N; ++n) {
    acc[n] = _mm256_setzero_pd();
    s[n] = tap0[n] + t[n]->start * tapStep;
  }
  for (int64_t j = 0; j < t[0]->count; ++j) {
#pragma GCC unroll 2
    for (int64_t n = 0; n < N; ++n) {
      int32_t px = 0;
      std::memcpy(&px, s[n], 4);
      s[n] += tapStep;
      const __m256d v = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(px)));
      acc[n] = _mm256_add_pd(acc[n], _mm256_mul_pd(v, _mm256_set1_pd(w[n][j])));
    }
  }
  double sum[N];
#pragma GCC unroll 2
  for (int64_t n = 0; n < N; ++n) {
    sum[n] = t[n]->sum;
  }
  clampAndPack<N>(acc, sum, out);
}

VELKORI_AVX void pixelAvx(const Taps& t, const double* weights, const uint8_t* tap0,
                          int64_t tapStep, uint8_t* out) {
  pixelsAvx<1>({&t}, {weights}, {tap0}, tapStep, out);
}

// Pixels in pairs where two neighbours have as many taps.
VELKORI_AVX void widthRowAvx(const Taps* windows, const double* weights, const uint8_t* srcRow,
                             uint8_t* dstRow, int64_t width) {
  int64_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const Taps& t0 = windows[x];
    const Taps& t1 = windows[x + 1];
    if (t0.count == t1.count) {
      pixelsAvx<2>({&t0, &t1}, {weights + t0.first, weights + t1.first}, {srcRow, srcRow}, 4,
                   dstRow + x * 4);
    } else {
      pixelsAvx<1>({&t0}, {weights + t0.first}, {srcRow}, 4, dstRow + x * 4);
      pixelsAvx<1>({&t1}, {weights + t1.first}, {srcRow}, 4, dstRow + x * 4 + 4);
    }
  }
  for (; x < width; ++x) {
    pixelsAvx<1>({&windows[x]}, {weights + windows[x].first}, {srcRow}, 4, dstRow + x * 4);
  }
}

VELKORI_AVX void heightRowAvx(const Taps& t, const double* weights, const uint8_t* src,
                              int64_t srcStride, uint8_t* dstRow, int64_t width) {
  int64_t x = 0;
  for (; x + 2 <= width; x += 2) {
    pixelsAvx<2>({&t, &t}, {weights, weights}, {src + x * 4, src + x * 4 + 4}, srcStride,
                 dstRow + x * 4);
  }
  for (; x < width; ++x) {
    pixelsAvx<1>({&t}, {weights}, {src + x * 4}, srcStride, dstRow + x * 4);
  }
}

}  // namespace

const Kernels kAvx{widthRowAvx, heightRowAvx, pixelAvx};

bool haveAvx() {
  static const bool have = __builtin_cpu_supports("avx");
  return have;
}

}  // namespace velkori::transform::resample

#endif

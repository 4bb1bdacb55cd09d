// Resize: nearest-neighbour sampling, or two separable resampling passes
// (width first, then height), all spread over the workers of parallel::Line.
//
// Every method reads its source from the top-left pixel with the source's own
// stride, so the source's bounds may begin anywhere; results begin at (0, 0).
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "clone/clone.h"
#include "math/f64/clamp.h"
#include "parallel/parallel.h"
#include "transform/passes.h"
#include "transform/transform.h"

namespace velkori::transform {
namespace {

using raster::PremulImage;

// A double truncated toward zero. Values beyond the 64-bit range saturate and
// NaN gives 0, so that no input makes the conversion undefined; the sizes of
// real pictures never reach those cases.
int64_t truncate(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) {
    return 0;
  }
  if (v >= kTwo63) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v < -kTwo63) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(v);
}

// The stored byte of one channel: the weighted mean rounded half up and
// clamped; 0 when the mean is not a number (all weights and the sum 0).
inline uint8_t channel(double acc, double sum) {
  const double v = f64::Clamp((acc / sum) + 0.5, 0, 255);
  if (std::isnan(v)) {
    return 0;
  }
  return static_cast<uint8_t>(v);
}

// What one resampling pass fixes before its workers start; they only read it.
struct Pass {
  const uint8_t* src;
  int64_t srcStride;
  int64_t srcSize;  // source pixels along the resampled axis
  double delta;
  double scale;
  double filterRadius;
  double (*fn)(double);
};

// The source pixels [start, end] weighed for one destination index, around
// the sample centre. start has no upper bound and end no lower one: an empty
// window (start > end) is possible and weighs nothing.
struct Window {
  double centre;
  int64_t start;
  int64_t end;
};

inline Window window(const Pass& p, int64_t i) {
  const double centre = ((static_cast<double>(i) + 0.5) * p.delta) - 0.5;
  int64_t start = truncate((centre - p.filterRadius) + 0.5);
  if (start < 0) {
    start = 0;
  }
  int64_t end = truncate(centre + p.filterRadius);
  if (end >= p.srcSize) {
    end = p.srcSize - 1;
  }
  return {centre, start, end};
}

using passes::Taps;

// The taps of one window: their kernel weights in increasing index, each
// computed as the pixel loop would compute it, and their sum, added up in the
// same order. Every destination pixel that shares the window shares these
// doubles.
Taps taps(const Pass& p, const Window& w, std::vector<double>& weights) {
  Taps t;
  t.start = w.start;
  t.first = weights.size();
  double sum = 0;
  for (int64_t k = w.start; k <= w.end; ++k) {
    const double normPos = (static_cast<double>(k) - w.centre) / p.scale;
    const double fValue = p.fn(normPos);
    weights.push_back(fValue);
    sum = sum + fValue;
  }
  t.count = w.end >= w.start ? w.end - w.start + 1 : 0;
  t.sum = sum;
  return t;
}

// One destination pixel: the taps, in increasing index, are the pixels at
// tap0 + k * tapStep for k = t.start, t.start + 1, ...
#if defined(__SSE2__)
// The four channels in two pairs of lanes: each lane goes through the very
// operations of the scalar form (a product rounded, then added; the mean
// divided, 0.5 added, clamped), so the bytes are the same.
inline void resamplePixel(const Taps& t, const double* weights, const uint8_t* tap0,
                          int64_t tapStep, uint8_t* out) {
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
  // Clamp((acc / sum) + 0.5, 0, 255), and 0 for NaN: maxpd gives its second
  // operand when either is NaN.
  const __m128d sum = _mm_set1_pd(t.sum);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d low = _mm_setzero_pd();
  const __m128d high = _mm_set1_pd(255);
  const auto finish = [&](__m128d acc) {
    return _mm_cvttpd_epi32(
        _mm_min_pd(_mm_max_pd(_mm_add_pd(_mm_div_pd(acc, sum), half), low), high));
  };
  const __m128i bytes = _mm_unpacklo_epi64(finish(rg), finish(ba));
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(bytes, zero), zero);
  const int32_t result = _mm_cvtsi128_si32(packed);
  std::memcpy(out, &result, 4);
}
#else
inline void resamplePixel(const Taps& t, const double* weights, const uint8_t* tap0,
                          int64_t tapStep, uint8_t* out) {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 0;
  const uint8_t* s = tap0 + t.start * tapStep;
  for (int64_t j = 0; j < t.count; ++j, s += tapStep) {
    const double fValue = weights[j];
    r = r + (static_cast<double>(s[0]) * fValue);
    g = g + (static_cast<double>(s[1]) * fValue);
    b = b + (static_cast<double>(s[2]) * fValue);
    a = a + (static_cast<double>(s[3]) * fValue);
  }
  out[0] = channel(r, t.sum);
  out[1] = channel(g, t.sum);
  out[2] = channel(b, t.sum);
  out[3] = channel(a, t.sum);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(VELKORI_NO_AVX)
#define VELKORI_RESAMPLE_AVX 1
// The same pixel with the four channels in one 256-bit register, for
// processors with AVX (found at run time). Only AVX is enabled here, not FMA:
// every product is rounded before it is added, as in the scalar form.
__attribute__((target("avx"))) inline void resamplePixelAvx(const Taps& t, const double* weights,
                                                            const uint8_t* tap0, int64_t tapStep,
                                                            uint8_t* out) {
  __m256d acc = _mm256_setzero_pd();
  const uint8_t* s = tap0 + t.start * tapStep;
  for (int64_t j = 0; j < t.count; ++j, s += tapStep) {
    int32_t px = 0;
    std::memcpy(&px, s, 4);
    const __m256d v = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(px)));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(v, _mm256_set1_pd(weights[j])));
  }
  // Clamp((acc / sum) + 0.5, 0, 255), and 0 for NaN: vmaxpd gives its second
  // operand when either is NaN.
  const __m256d q = _mm256_min_pd(
      _mm256_max_pd(_mm256_add_pd(_mm256_div_pd(acc, _mm256_set1_pd(t.sum)), _mm256_set1_pd(0.5)),
                    _mm256_setzero_pd()),
      _mm256_set1_pd(255));
  const __m128i ints = _mm256_cvttpd_epi32(q);
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(ints, ints), ints);
  const int32_t result = _mm_cvtsi128_si32(packed);
  std::memcpy(out, &result, 4);
}

// Two pixels with the same number of taps, accumulated side by side so
// that their additions overlap; each pixel's own operations are unchanged.
__attribute__((target("avx"))) inline void resamplePairAvx(const Taps& t0, const double* w0,
                                                           const uint8_t* s0, const Taps& t1,
                                                           const double* w1, const uint8_t* s1,
                                                           int64_t tapStep, uint8_t* out) {
  __m256d acc0 = _mm256_setzero_pd();
  __m256d acc1 = _mm256_setzero_pd();
  s0 += t0.start * tapStep;
  s1 += t1.start * tapStep;
  for (int64_t j = 0; j < t0.count; ++j, s0 += tapStep, s1 += tapStep) {
    int32_t px0 = 0;
    int32_t px1 = 0;
    std::memcpy(&px0, s0, 4);
    std::memcpy(&px1, s1, 4);
    const __m256d v0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(px0)));
    const __m256d v1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(px1)));
    acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(v0, _mm256_set1_pd(w0[j])));
    acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(v1, _mm256_set1_pd(w1[j])));
  }
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d low = _mm256_setzero_pd();
  const __m256d high = _mm256_set1_pd(255);
  const __m256d q0 = _mm256_min_pd(
      _mm256_max_pd(_mm256_add_pd(_mm256_div_pd(acc0, _mm256_set1_pd(t0.sum)), half), low), high);
  const __m256d q1 = _mm256_min_pd(
      _mm256_max_pd(_mm256_add_pd(_mm256_div_pd(acc1, _mm256_set1_pd(t1.sum)), half), low), high);
  const __m128i words = _mm_packs_epi32(_mm256_cvttpd_epi32(q0), _mm256_cvttpd_epi32(q1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

__attribute__((target("avx"))) void horizontalRowAvx(const Taps* windows, const double* weights,
                                                     const uint8_t* srcRow, uint8_t* row,
                                                     int64_t width) {
  int64_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const Taps& t0 = windows[x];
    const Taps& t1 = windows[x + 1];
    if (t0.count == t1.count) {
      resamplePairAvx(t0, weights + t0.first, srcRow, t1, weights + t1.first, srcRow, 4,
                      row + x * 4);
    } else {
      resamplePixelAvx(t0, weights + t0.first, srcRow, 4, row + x * 4);
      resamplePixelAvx(t1, weights + t1.first, srcRow, 4, row + x * 4 + 4);
    }
  }
  for (; x < width; ++x) {
    const Taps& t = windows[x];
    resamplePixelAvx(t, weights + t.first, srcRow, 4, row + x * 4);
  }
}

__attribute__((target("avx"))) void verticalRowAvx(const Taps& t, const double* weights,
                                                   const uint8_t* src, int64_t srcStride,
                                                   uint8_t* row, int64_t width) {
  int64_t x = 0;
  for (; x + 2 <= width; x += 2) {
    resamplePairAvx(t, weights, src + x * 4, t, weights, src + x * 4 + 4, srcStride, row + x * 4);
  }
  for (; x < width; ++x) {
    resamplePixelAvx(t, weights, src + x * 4, srcStride, row + x * 4);
  }
}

const bool useAvx = __builtin_cpu_supports("avx");
#endif

// One destination pixel with the kernel called for every tap, in increasing
// index: the path for kernels from outside this package, which may count or
// record their calls.
inline void resamplePixelCalling(const Pass& p, const Window& w, const uint8_t* tap0,
                                 int64_t tapStep, uint8_t* out) {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 0;
  double sum = 0;
  for (int64_t k = w.start; k <= w.end; ++k) {
    const double normPos = (static_cast<double>(k) - w.centre) / p.scale;
    const double fValue = p.fn(normPos);
    const uint8_t* s = tap0 + k * tapStep;
    r = r + (static_cast<double>(s[0]) * fValue);
    g = g + (static_cast<double>(s[1]) * fValue);
    b = b + (static_cast<double>(s[2]) * fValue);
    a = a + (static_cast<double>(s[3]) * fValue);
    sum = sum + fValue;
  }
  out[0] = channel(r, sum);
  out[1] = channel(g, sum);
  out[2] = channel(b, sum);
  out[3] = channel(a, sum);
}

enum class Axis { Horizontal, Vertical };

// One resampling pass of src to `size` pixels along axis; the other axis
// keeps the source's size. The horizontal pass walks consecutive bytes of a
// source row; the vertical pass walks one four-byte column down the source
// rows for each of its pixels. With this package's kernels the windows and
// weights, which depend only on the destination column (horizontal) or row
// (vertical), are found once before the rows start; any other kernel is
// called for every tap of every pixel, the vertical pass finding its window
// once per destination row.
template <Axis axis>
std::shared_ptr<PremulImage> resample(const PremulImage& src, int64_t size,
                                      const ResampleFilter& filter) {
  constexpr bool kHorizontal = axis == Axis::Horizontal;
  const int64_t srcWidth = src.bounds.Width();
  const int64_t srcHeight = src.bounds.Height();
  const int64_t srcStride = src.stride;
  const int64_t srcSize = kHorizontal ? srcWidth : srcHeight;
  const double delta = static_cast<double>(srcSize) / static_cast<double>(size);
  const double scale = std::max(delta, 1.0);
  const double filterRadius = std::ceil(scale * filter.Support);
  const Pass pass{src.pixels.Data(), srcStride, srcSize, delta, scale, filterRadius, filter.Fn};

  const int64_t dstWidth = kHorizontal ? size : srcWidth;
  const int64_t dstHeight = kHorizontal ? srcHeight : size;
  auto dst = PremulImage::MakeForOverwrite(raster::Rect(0, 0, dstWidth, dstHeight));
  const int64_t dstStride = dst->stride;
  uint8_t* const dstPixels = dst->pixels.Data();

  if (!passes::OwnKernel(filter.Fn)) {
    parallel::Line(dstHeight, [&](int64_t start, int64_t end) {
      for (int64_t y = start; y < end; ++y) {
        uint8_t* const row = dstPixels + y * dstStride;
        if constexpr (kHorizontal) {
          const uint8_t* const srcRow = pass.src + y * srcStride;
          for (int64_t x = 0; x < dstWidth; ++x) {
            resamplePixelCalling(pass, window(pass, x), srcRow, 4, row + x * 4);
          }
        } else {
          const Window w = window(pass, y);
          for (int64_t x = 0; x < dstWidth; ++x) {
            resamplePixelCalling(pass, w, pass.src + x * 4, srcStride, row + x * 4);
          }
        }
      }
    });
    return dst;
  }

  // With this package's kernels the width pass is WidthPass row by row; the
  // height pass finds the taps of every destination row first.
  if constexpr (kHorizontal) {
    const passes::WidthPass rows(srcWidth, size, filter);
    parallel::Line(dstHeight, [&](int64_t start, int64_t end) {
      for (int64_t y = start; y < end; ++y) {
        rows.Row(pass.src + y * srcStride, dstPixels + y * dstStride);
      }
    });
    return dst;
  }

  // The taps of every destination row.
  std::vector<Taps> windows(static_cast<size_t>(size));
  std::vector<double> weights;
  for (int64_t i = 0; i < size; ++i) {
    windows[static_cast<size_t>(i)] = taps(pass, window(pass, i), weights);
  }

  parallel::Line(dstHeight, [&](int64_t start, int64_t end) {
    for (int64_t y = start; y < end; ++y) {
      uint8_t* const row = dstPixels + y * dstStride;
      const Taps& t = windows[static_cast<size_t>(y)];
#if defined(VELKORI_RESAMPLE_AVX)
      if (useAvx) {
        verticalRowAvx(t, weights.data() + t.first, pass.src, srcStride, row, dstWidth);
        continue;
      }
#endif
      for (int64_t x = 0; x < dstWidth; ++x) {
        resamplePixel(t, weights.data() + t.first, pass.src + x * 4, srcStride, row + x * 4);
      }
    }
  });
  return dst;
}

}  // namespace

namespace passes {

bool OwnKernel(double (*fn)(double)) {
  for (const ResampleFilter* f :
       {&Box, &Linear, &Gaussian, &MitchellNetravali, &CatmullRom, &Lanczos}) {
    if (fn == f->Fn) {
      return true;
    }
  }
  return false;
}

WidthPass::WidthPass(int64_t srcWidth, int64_t width, const ResampleFilter& filter)
    : width_(width), windows_(static_cast<size_t>(width)) {
  const double delta = static_cast<double>(srcWidth) / static_cast<double>(width);
  const double scale = std::max(delta, 1.0);
  const double filterRadius = std::ceil(scale * filter.Support);
  const Pass pass{nullptr, 0, srcWidth, delta, scale, filterRadius, filter.Fn};
  for (int64_t i = 0; i < width; ++i) {
    windows_[static_cast<size_t>(i)] = taps(pass, window(pass, i), weights_);
  }
}

void WidthPass::Row(const uint8_t* srcRow, uint8_t* dstRow) const {
#if defined(VELKORI_RESAMPLE_AVX)
  if (useAvx) {
    horizontalRowAvx(windows_.data(), weights_.data(), srcRow, dstRow, width_);
    return;
  }
#endif
  for (int64_t x = 0; x < width_; ++x) {
    const Taps& t = windows_[static_cast<size_t>(x)];
    resamplePixel(t, weights_.data() + t.first, srcRow, 4, dstRow + x * 4);
  }
}

std::shared_ptr<PremulImage> HeightPass(const PremulImage& src, int64_t height,
                                        const ResampleFilter& filter) {
  return resample<Axis::Vertical>(src, height, filter);
}

}  // namespace passes

namespace {

// src (non-empty) to width x its height.
std::shared_ptr<PremulImage> resampleHorizontal(const PremulImage& src, int64_t width,
                                                const ResampleFilter& filter) {
  return resample<Axis::Horizontal>(src, width, filter);
}

// src (non-empty) to its width x height.
std::shared_ptr<PremulImage> resampleVertical(const PremulImage& src, int64_t height,
                                              const ResampleFilter& filter) {
  return resample<Axis::Vertical>(src, height, filter);
}

// Results below this many bytes are filled on the calling thread.
constexpr int64_t kSpreadBytes = int64_t{512} * 1024;

// src (non-empty) to width x height, each pixel copied from the source pixel
// under its centre. The source column of every destination column is found
// once; a destination row that reads the same source row as the row above it
// is a copy of that row. The rows of a result of kSpreadBytes or more are
// spread over the pool with Line.
std::shared_ptr<PremulImage> nearestNeighbor(const PremulImage& src, int64_t width,
                                             int64_t height) {
  const int64_t srcW = src.bounds.Width();
  const int64_t srcH = src.bounds.Height();
  const int64_t srcStride = src.stride;
  auto dst = PremulImage::MakeForOverwrite(raster::Rect(0, 0, width, height));
  const int64_t dstStride = dst->stride;
  const double dx = static_cast<double>(srcW) / static_cast<double>(width);
  const double dy = static_cast<double>(srcH) / static_cast<double>(height);
  const uint8_t* const s = src.pixels.Data();
  uint8_t* const d = dst->pixels.Data();
  // (x + 0.5) * dx stays below srcW for every picture that can be allocated;
  // the bound only guards the read. Likewise for rows.
  std::vector<int64_t> columnByte(static_cast<size_t>(width));
  for (int64_t x = 0; x < width; ++x) {
    columnByte[static_cast<size_t>(x)] =
        std::min(truncate((static_cast<double>(x) + 0.5) * dx), srcW - 1) * 4;
  }
  const int64_t* const column = columnByte.data();
  const auto rowsOf = [&](int64_t start, int64_t end) {
    int64_t previous = -1;
    for (int64_t y = start; y < end; ++y) {
      const int64_t sy = std::min(truncate((static_cast<double>(y) + 0.5) * dy), srcH - 1);
      uint8_t* const row = d + y * dstStride;
      if (sy == previous) {
        std::memcpy(row, row - dstStride, static_cast<size_t>(width * 4));
        continue;
      }
      const uint8_t* const srcRow = s + sy * srcStride;
      for (int64_t x = 0; x < width; ++x) {
        std::memcpy(row + x * 4, srcRow + column[x], 4);
      }
      previous = sy;
    }
  };
  // A small picture is copied faster than its rows can be handed out.
  if (width * height * 4 < kSpreadBytes) {
    rowsOf(0, height);
  } else {
    parallel::Line(height, rowsOf);
  }
  return dst;
}

}  // namespace

std::shared_ptr<PremulImage> Resize(const raster::PicturePtr& img, int64_t width, int64_t height,
                                    ResampleFilter filter) {
  if (width <= 0 || height <= 0 || img == nullptr || img->bounds.Empty()) {
    return PremulImage::Make(raster::Rectangle{});
  }
  const raster::PremulPtr src = clone::AsShallowRGBA(img);
  // A filter without a kernel can only sample the nearest pixel.
  if (filter.Support <= 0 || filter.Fn == nullptr) {
    return nearestNeighbor(*src, width, height);
  }
  const auto half = resampleHorizontal(*src, width, filter);
  return resampleVertical(*half, height, filter);
}

}  // namespace velkori::transform

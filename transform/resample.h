// Internal header of the transform package (and its tests): the resampling
// of destination pixels from their taps, once for each instruction set.
//
// Every kernel forms, channel by channel, the same doubles in the same order:
// acc = acc + (byte * weight) tap by tap, then the stored byte is
// Clamp((acc / sum) + 0.5, 0, 255) truncated, and 0 when that is not a
// number. The vector kernels only do several channels or pixels at once, so
// every kernel writes the same bytes as the plain one.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(VELKORI_NO_SIMD)
#define VELKORI_RESAMPLE_SSE2 1
#endif
#if defined(VELKORI_RESAMPLE_SSE2) && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(VELKORI_NO_AVX)
#define VELKORI_RESAMPLE_AVX 1
#endif

namespace velkori::transform::resample {

// The taps of one window: the source pixels [start, start + count) and
// their weights, from index `first` of the pass's weights, whose sum is sum.
struct Taps {
  int64_t start = 0;
  int64_t count = 0;      // 0 for an empty window
  std::size_t first = 0;  // index of the first weight
  double sum = 0;
};

// One destination pixel into out: its taps are the pixels at
// tap0 + k * tapStep for k = t.start, t.start + 1, ..., weighed by
// weights[0], weights[1], ...
using PixelFn = void (*)(const Taps& t, const double* weights, const uint8_t* tap0, int64_t tapStep,
                         uint8_t* out);

// The row loops of one instruction set.
struct Kernels {
  // width pixels of dstRow from srcRow, pixel x with the taps windows[x]
  // (their weights from weights + windows[x].first).
  void (*widthRow)(const Taps* windows, const double* weights, const uint8_t* srcRow,
                   uint8_t* dstRow, int64_t width);
  // width pixels of dstRow, pixel x from column x of the source rows that
  // t names (rows srcStride bytes apart from src).
  void (*heightRow)(const Taps& t, const double* weights, const uint8_t* src, int64_t srcStride,
                    uint8_t* dstRow, int64_t width);
  PixelFn pixel;
};

extern const Kernels kPlain;
#if defined(VELKORI_RESAMPLE_SSE2)
extern const Kernels kSse2;
#endif
#if defined(VELKORI_RESAMPLE_AVX)
extern const Kernels kAvx;
// Whether this processor runs kAvx.
bool haveAvx();
#endif

// The fastest kernels this processor runs.
const Kernels& best();

// The row loops around a pixel kernel, for the instruction sets whose pixels
// go one at a time.
template <PixelFn Pixel>
void widthRowOf(const Taps* windows, const double* weights, const uint8_t* srcRow, uint8_t* dstRow,
                int64_t width) {
  for (int64_t x = 0; x < width; ++x) {
    const Taps& t = windows[x];
    Pixel(t, weights + t.first, srcRow, 4, dstRow + x * 4);
  }
}

template <PixelFn Pixel>
void heightRowOf(const Taps& t, const double* weights, const uint8_t* src, int64_t srcStride,
                 uint8_t* dstRow, int64_t width) {
  for (int64_t x = 0; x < width; ++x) {
    Pixel(t, weights, src + x * 4, srcStride, dstRow + x * 4);
  }
}

}  // namespace velkori::transform::resample

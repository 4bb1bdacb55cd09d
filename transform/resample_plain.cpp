// The plain resampling kernel, which every instruction set must equal, and
// the choice of kernels for this processor.
#include <cmath>
#include <cstdint>

#include "math/f64/clamp.h"
#include "transform/resample.h"

namespace velkori::transform::resample {
namespace {

// The stored byte of one channel: the weighted mean rounded half up and
// clamped; 0 when the mean is not a number (all weights and the sum 0).
inline uint8_t channel(double acc, double sum) {
  const double v = f64::Clamp((acc / sum) + 0.5, 0, 255);
  if (std::isnan(v)) {
    return 0;
  }
  return static_cast<uint8_t>(v);
}

// The pixel's four bytes from its four sums.
inline void clampAndPack(double r, double g, double b, double a, double sum, uint8_t* out) {
  out[0] = channel(r, sum);
  out[1] = channel(g, sum);
  out[2] = channel(b, sum);
  out[3] = channel(a, sum);
}

void pixelPlain(const Taps& t, const double* weights, const uint8_t* tap0, int64_t tapStep,
                uint8_t* out) {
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
  clampAndPack(r, g, b, a, t.sum, out);
}

}  // namespace

const Kernels kPlain{widthRowOf<pixelPlain>, heightRowOf<pixelPlain>, pixelPlain};

const Kernels& best() {
#if defined(VELKORI_RESAMPLE_AVX)
  if (haveAvx()) {
    return kAvx;
  }
#endif
#if defined(VELKORI_RESAMPLE_SSE2)
  return kSse2;
#else
  return kPlain;
#endif
}

}  // namespace velkori::transform::resample

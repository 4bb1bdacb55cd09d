// The resampling kernels. Each takes the signed distance between a sample
// centre and a source pixel and returns that pixel's weight.
//
// The order of every floating-point operation below is fixed: it decides the
// last bits of the weights and through them pixel values. Every bound test is
// an ordered comparison, so NaN and infinite distances fall through to 0.
#include <cmath>

#include "transform/transform.h"

namespace velkori::transform {
namespace {

// Hides a constant from the optimiser, so that every power below is the
// library's pow evaluated at run time, as written, rather than a folded
// constant or a square rewritten as a product.
inline double opaque(double v) {
  __asm__("" : "+m"(v));
  return v;
}

double box(double x) {
  const double d = std::fabs(x);
  if (d < 0.5) {
    return 1;
  }
  return 0;
}

double linear(double x) {
  const double d = std::fabs(x);
  if (d < 1) {
    return 1 - d;
  }
  return 0;
}

double gaussian(double x) {
  const double d = std::fabs(x);
  if (!(d < 1)) {
    return 0;
  }
  const double t = d + d;
  const double y = std::pow(0.5, std::pow(t, opaque(2)));
  // 0.0625 exactly, and 1 - base is 15/16 exactly.
  const double base = std::pow(opaque(0.5), std::pow(opaque(2), opaque(2)));
  return (y - base) / (1 - base);
}

// The cubic kernels: four terms summed left to right, then divided by 6.
inline double cubicSum(const double (&w)[4]) { return (((w[0] + w[1]) + w[2]) + w[3]) / 6; }

// B = C = 1/3.
double mitchellNetravali(double x) {
  const double d = std::fabs(x);
  double w[4] = {0, 0, 0, 0};
  if (d < 1) {
    w[0] = 0;
    w[1] = 5.333333333333333;  // 16/3
    w[2] = (-12 * d) * d;
    w[3] = ((7 * d) * d) * d;
  } else if (d <= 2) {
    w[0] = 10.666666666666666;  // 32/3
    w[1] = -20 * d;
    w[2] = (12 * d) * d;
    w[3] = ((-2.3333333333333335 * d) * d) * d;  // -7/3
  } else {
    return 0;
  }
  return cubicSum(w);
}

// B = 0, C = 1/2.
double catmullRom(double x) {
  const double d = std::fabs(x);
  double w[4] = {0, 0, 0, 0};
  if (d < 1) {
    w[0] = 0;
    w[1] = 6;
    w[2] = (-15 * d) * d;
    w[3] = ((9 * d) * d) * d;
  } else if (d <= 2) {
    w[0] = 12;
    w[1] = -24 * d;
    w[2] = (15 * d) * d;
    w[3] = ((-3 * d) * d) * d;
  } else {
    return 0;
  }
  return cubicSum(w);
}

// Three lobes.
double lanczos(double x) {
  constexpr double kPi = 3.141592653589793;
  constexpr double kPi2 = 9.869604401089358;  // kPi * kPi, rounded
  const double d = std::fabs(x);
  if (d == 0) {
    return 1;
  }
  if (!(d < 3)) {
    return 0;
  }
  const double s1 = std::sin(kPi * d);
  const double s2 = std::sin(kPi * (d / 3));
  return (s2 * (3 * s1)) / (d * (kPi2 * d));
}

}  // namespace

constinit const ResampleFilter NearestNeighbor{0, nullptr};
constinit const ResampleFilter Box{0.5, box};
constinit const ResampleFilter Linear{1, linear};
constinit const ResampleFilter Gaussian{1, gaussian};
constinit const ResampleFilter MitchellNetravali{2, mitchellNetravali};
constinit const ResampleFilter CatmullRom{2, catmullRom};
constinit const ResampleFilter Lanczos{3, lanczos};

}  // namespace velkori::transform

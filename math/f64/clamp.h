// Clamp on doubles.
#pragma once

namespace velkori::f64 {

// max when value > max, else min when value < min, else value (NaN passes).
inline double Clamp(double value, double min, double max) {
  if (value > max) {
    return max;
  }
  if (value < min) {
    return min;
  }
  return value;
}

}  // namespace velkori::f64

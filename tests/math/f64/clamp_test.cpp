/*
 * Checks Clamp inside, on and beyond its bounds, with infinities, reversed bounds, NaN and
 * negative zero.
 */
#include "math/f64/clamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace velkori::f64 {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ClampCase {
  double value, min, max, want;
};

// Lets GoogleTest name a failing case by its numbers instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const ClampCase& c) {
  return os << "Clamp(" << c.value << ", " << c.min << ", " << c.max << ")";
}

class ClampTable : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampTable, Bounds) {
  const auto [value, min, max, want] = GetParam();
  EXPECT_EQ(Clamp(value, min, max), want) << value << " in [" << min << ", " << max << "]";
}

// With bounds 10 and 0, 5 exceeds the maximum and gives 0, while -5 does not, so the minimum
// raises it to 10.
INSTANTIATE_TEST_SUITE_P(
    Table, ClampTable,
    ::testing::Values(ClampCase{127.25, 0, 255, 127.25}, ClampCase{0, 0, 255, 0},
                      ClampCase{255, 0, 255, 255}, ClampCase{255.5, 0, 255, 255},
                      ClampCase{-0.25, 0, 255, 0}, ClampCase{kInf, 0, 255, 255},
                      ClampCase{-kInf, 0, 255, 0},
                      // The upper bound is tested first: with min > max it wins.
                      ClampCase{5, 10, 0, 0}, ClampCase{-5, 10, 0, 10}));

// NaN equals nothing, itself included, so isnan is needed here.
TEST(Clamp, NotANumberPassesThrough) {
  EXPECT_TRUE(std::isnan(Clamp(std::numeric_limits<double>::quiet_NaN(), 0, 255)));
}

// -0.0 == 0.0 holds, so only the sign bit can tell them apart.
TEST(Clamp, NegativeZeroKeepsItsSign) { EXPECT_TRUE(std::signbit(Clamp(-0.0, 0, 255))); }

}  // namespace
}  // namespace velkori::f64

/*
 * Checks the resampling kernels as plain functions of distance, with no picture involved. One
 * parameterized suite walks a table of distances and compares each result exactly, sign of zero
 * included. A second one runs the same three properties over each filter that has a kernel: zero
 * for NaN and infinity, symmetry, and zero outside the support. Separate tests cover values that
 * are only approximately known and the support radii, which resizing uses to choose its taps.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "transform/transform.h"

namespace velkori::transform {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Named {
  const char* name;
  const ResampleFilter* filter;
};

// NearestNeighbor is left out because its Fn is null, while the tests run over this table call
// through Fn.
const Named kKernels[] = {{"Box", &Box},
                          {"Linear", &Linear},
                          {"Gaussian", &Gaussian},
                          {"MitchellNetravali", &MitchellNetravali},
                          {"CatmullRom", &CatmullRom},
                          {"Lanczos", &Lanczos}};

// Becomes the suffix of the test name, so names in kKernels must be unique and alphanumeric. The
// KernelValue table repeats its names and therefore keeps gtest's numbering.
std::string KernelName(const ::testing::TestParamInfo<Named>& info) { return info.param.name; }

struct KernelCase {
  const char* name;
  const ResampleFilter* filter;
  double x;
  double want;  // compared exactly
};

std::ostream& operator<<(std::ostream& os, const KernelCase& c) {
  return os << c.name << "(" << c.x << ")";
}

class KernelValue : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelValue, Exact) {
  const KernelCase& c = GetParam();
  const double got = c.filter->Fn(c.x);
  EXPECT_EQ(got, c.want) << c << " = " << got;
  // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign is compared on its own: Box at -0.5 must
  // give +0.
  EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c;
}

// The doubles right next to a bound show which side it belongs to. kBelowOne is 1 - 2^-53, so
// Linear there gives 2^-53, the 1.11e-16 in the table.
const double kBelowHalf = std::nextafter(0.5, 0.0);
const double kBelowOne = std::nextafter(1.0, 0.0);
const double kAboveTwo = std::nextafter(2.0, 3.0);

INSTANTIATE_TEST_SUITE_P(
    Table, KernelValue,
    ::testing::Values(
        // Box: the bound is strict.
        KernelCase{"Box", &Box, 0.5, 0}, KernelCase{"Box", &Box, -0.5, 0},
        KernelCase{"Box", &Box, kBelowHalf, 1}, KernelCase{"Box", &Box, -kBelowHalf, 1},
        KernelCase{"Box", &Box, 0, 1}, KernelCase{"Box", &Box, -0.0, 1},
        // Linear.
        KernelCase{"Linear", &Linear, 0, 1}, KernelCase{"Linear", &Linear, 0.25, 0.75},
        KernelCase{"Linear", &Linear, -0.25, 0.75}, KernelCase{"Linear", &Linear, 1, 0},
        KernelCase{"Linear", &Linear, -1.5, 0},
        KernelCase{"Linear", &Linear, kBelowOne, 1.1102230246251565e-16},
        // Gaussian: 1 at the centre, 7/15 half-way, 0 from 1 on.
        KernelCase{"Gaussian", &Gaussian, 0, 1},
        KernelCase{"Gaussian", &Gaussian, 0.5, 0.4666666666666667},
        KernelCase{"Gaussian", &Gaussian, -0.5, 0.4666666666666667},
        KernelCase{"Gaussian", &Gaussian, 1, 0}, KernelCase{"Gaussian", &Gaussian, -1, 0},
        KernelCase{"Gaussian", &Gaussian, 2, 0},
        // Mitchell-Netravali: 1 and 2 belong to the outer piece, whose terms do
        // not cancel exactly at 2.
        KernelCase{"MitchellNetravali", &MitchellNetravali, 0, 5.333333333333333 / 6},
        KernelCase{"MitchellNetravali", &MitchellNetravali, 1, 0.055555555555555435},
        KernelCase{"MitchellNetravali", &MitchellNetravali, -1, 0.055555555555555435},
        KernelCase{"MitchellNetravali", &MitchellNetravali, 2, -5.921189464667501e-16},
        KernelCase{"MitchellNetravali", &MitchellNetravali, -2, -5.921189464667501e-16},
        KernelCase{"MitchellNetravali", &MitchellNetravali, kAboveTwo, 0},
        KernelCase{"MitchellNetravali", &MitchellNetravali, 2.5, 0},
        // Catmull-Rom.
        KernelCase{"CatmullRom", &CatmullRom, 0, 1},
        KernelCase{"CatmullRom", &CatmullRom, 0.5, 0.5625},
        KernelCase{"CatmullRom", &CatmullRom, -0.5, 0.5625},
        KernelCase{"CatmullRom", &CatmullRom, 1, 0},
        KernelCase{"CatmullRom", &CatmullRom, 1.5, -0.0625},
        KernelCase{"CatmullRom", &CatmullRom, -1.5, -0.0625},
        KernelCase{"CatmullRom", &CatmullRom, 2, 0},
        KernelCase{"CatmullRom", &CatmullRom, kAboveTwo, 0},
        // Lanczos: 1 at both zeros, 0 from 3 on.
        KernelCase{"Lanczos", &Lanczos, 0, 1}, KernelCase{"Lanczos", &Lanczos, -0.0, 1},
        KernelCase{"Lanczos", &Lanczos, 3, 0}, KernelCase{"Lanczos", &Lanczos, -3, 0},
        KernelCase{"Lanczos", &Lanczos, 7, 0}));

// The exact fractions are 8/9, 1/18 and 0, but rounding leaves the last two slightly low. The
// tolerance of 0.1e-16 is little more than one step between doubles near 1/18, so even reordering
// the kernel's arithmetic can fail this test.
TEST(Filters, MitchellNetravaliNearItsRationalValues) {
  EXPECT_NEAR(MitchellNetravali.Fn(0), 8.0 / 9.0, 1e-15);
  const double atOne = MitchellNetravali.Fn(1);
  EXPECT_LT(atOne, 1.0 / 18.0);
  EXPECT_NEAR(1.0 / 18.0 - atOne, 1.2e-16, 0.1e-16);
  const double atTwo = MitchellNetravali.Fn(2);
  EXPECT_LT(atTwo, 0);
  EXPECT_NEAR(atTwo, -5.9e-16, 0.1e-16);
}

TEST(Filters, LanczosLobes) {
  // 3 sin(1.5 pi) sin(0.5 pi) / (2.25 pi^2); sin is the platform's, so only
  // near.
  EXPECT_NEAR(Lanczos.Fn(1.5), -3 / (2.25 * 9.869604401089358), 1e-15);
  // sin(pi) is not exactly 0 in doubles, so this zero is only near. At 0.5 the formula gives 3 * 1
  // * 0.5 / (0.25 pi^2), about 0.608.
  EXPECT_NEAR(Lanczos.Fn(1), 0, 1e-15);
  EXPECT_GT(Lanczos.Fn(0.5), 0.6);
}

// Support 0 goes with a null Fn: code must look at Support before it calls the kernel.
TEST(Filters, NearestNeighborHasNoKernel) {
  EXPECT_EQ(NearestNeighbor.Support, 0);
  EXPECT_EQ(NearestNeighbor.Fn, nullptr);
}

class Kernel : public ::testing::TestWithParam<Named> {};

TEST_P(Kernel, ZeroForNaNAndInfinity) {
  const auto fn = GetParam().filter->Fn;
  // Stops here rather than calling through a null pointer.
  ASSERT_NE(fn, nullptr);
  for (double x : {kNaN, -kNaN, kInf, -kInf}) {
    EXPECT_EQ(fn(x), 0) << x;
  }
}

// Steps of 1/16 are exact in binary, so x lands on the bounds 0.5, 1, 2 and 3 without drift. The
// other two values fall between the steps and just above them. Comparing bits also catches a zero
// whose sign differs between the two sides.
TEST_P(Kernel, SymmetricBitForBit) {
  const auto fn = GetParam().filter->Fn;
  for (double x = 0; x < 3.5; x += 0.0625) {
    for (double v : {x, x + 1.0 / 3, std::nextafter(x, 4.0)}) {
      const double pos = fn(v);
      const double neg = fn(-v);
      EXPECT_EQ(std::bit_cast<uint64_t>(pos), std::bit_cast<uint64_t>(neg)) << v;
    }
  }
}

TEST_P(Kernel, ZeroBeyondSupport) {
  const ResampleFilter& f = *GetParam().filter;
  // Starts one double past Support because Support itself need not give 0: MitchellNetravali at 2
  // is about -5.9e-16. The square of 1e300 overflows to infinity, so a kernel has to test its
  // bound before trusting its polynomial.
  const double beyond = std::nextafter(f.Support, kInf);
  for (double x : {beyond, f.Support + 0.25, f.Support * 2, 1e300}) {
    EXPECT_EQ(f.Fn(x), 0) << x;
    EXPECT_EQ(f.Fn(-x), 0) << -x;
  }
}

INSTANTIATE_TEST_SUITE_P(All, Kernel, ::testing::ValuesIn(kKernels), KernelName);

// Support is the reach to one side of the centre. A value too small would cut off taps that still
// have weight.
TEST(Filters, Supports) {
  EXPECT_EQ(Box.Support, 0.5);
  EXPECT_EQ(Linear.Support, 1);
  EXPECT_EQ(Gaussian.Support, 1);
  EXPECT_EQ(MitchellNetravali.Support, 2);
  EXPECT_EQ(CatmullRom.Support, 2);
  EXPECT_EQ(Lanczos.Support, 3);
}

}  // namespace
}  // namespace velkori::transform

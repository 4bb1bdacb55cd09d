// The resampling kernels of every instruction set built here write the bytes
// of the plain kernel, on taps that reach every path: windows of every
// length (empty ones too), neighbours with and without as many taps (the
// AVX rows pair those), weights that overshoot either end of the byte range,
// zero sums (whose mean is not a number) and odd and even row widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "transform/resample.h"

namespace velkori::transform::resample {
namespace {

struct Named {
  const char* name;
  const Kernels* kernels;
};

void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

std::vector<Named> vectorKernels() {
  std::vector<Named> out;
#if defined(VELKORI_RESAMPLE_SSE2)
  out.push_back({"Sse2", &kSse2});
#endif
#if defined(VELKORI_RESAMPLE_AVX)
  out.push_back({"Avx", &kAvx});
#endif
  return out;
}

// Taps for `count` destination pixels over a source `size` pixels long:
// random windows inside it and random weights in [-0.5, 1.5]. Every fifth
// window sums to 0 and every seventh sum is scaled up or down, so that
// results fall below 0, above 255 and on NaN.
struct Table {
  std::vector<Taps> windows;
  std::vector<double> weights;
};

Table randomTaps(int64_t count, int64_t size, std::mt19937& rng) {
  Table table;
  std::uniform_real_distribution<double> weight(-0.5, 1.5);
  for (int64_t i = 0; i < count; ++i) {
    Taps t;
    t.count = static_cast<int64_t>(rng() % 8);  // 0 .. 7 taps
    t.start = t.count == 0 ? 0 : static_cast<int64_t>(rng() % static_cast<uint32_t>(size - 6));
    t.first = table.weights.size();
    double sum = 0;
    for (int64_t k = 0; k < t.count; ++k) {
      const double w = i % 5 == 4 ? 0 : weight(rng);
      table.weights.push_back(w);
      sum = sum + w;
    }
    t.sum = i % 7 == 6 ? sum * (i % 2 == 0 ? 0.25 : 4) : sum;
    table.windows.push_back(t);
  }
  return table;
}

// Random pixel bytes, colour not kept at or below alpha: the kernels must
// agree on any bytes.
std::vector<uint8_t> randomBytes(int64_t n, std::mt19937& rng) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (uint8_t& b : out) {
    b = static_cast<uint8_t>(rng());
  }
  return out;
}

class ResampleKernels : public ::testing::TestWithParam<Named> {
 protected:
  void SetUp() override {
#if defined(VELKORI_RESAMPLE_AVX)
    if (GetParam().kernels == &kAvx && !haveAvx()) {
      GTEST_SKIP() << "this processor has no AVX";
    }
#endif
  }
};

TEST_P(ResampleKernels, WidthRowsEqualPlain) {
  std::mt19937 rng(12);
  for (const int64_t width : {1, 2, 3, 8, 31, 64}) {
    for (int round = 0; round < 20; ++round) {
      const int64_t srcWidth = 40;
      const Table t = randomTaps(width, srcWidth, rng);
      const auto src = randomBytes(srcWidth * 4, rng);
      std::vector<uint8_t> want(static_cast<size_t>(width * 4), 0xEE);
      std::vector<uint8_t> got(want.size(), 0x11);
      kPlain.widthRow(t.windows.data(), t.weights.data(), src.data(), want.data(), width);
      GetParam().kernels->widthRow(t.windows.data(), t.weights.data(), src.data(), got.data(),
                                   width);
      ASSERT_EQ(got, want) << "width " << width << " round " << round;
    }
  }
}

TEST_P(ResampleKernels, HeightRowsEqualPlain) {
  std::mt19937 rng(34);
  const int64_t srcHeight = 30;
  for (const int64_t width : {1, 2, 5, 16, 33}) {
    const int64_t stride = width * 4 + 12;  // rows wider than the pass reads
    const Table t = randomTaps(40, srcHeight, rng);
    const auto src = randomBytes(stride * srcHeight, rng);
    for (const Taps& taps : t.windows) {
      std::vector<uint8_t> want(static_cast<size_t>(width * 4), 0xEE);
      std::vector<uint8_t> got(want.size(), 0x11);
      const double* w = t.weights.data() + taps.first;
      kPlain.heightRow(taps, w, src.data(), stride, want.data(), width);
      GetParam().kernels->heightRow(taps, w, src.data(), stride, got.data(), width);
      ASSERT_EQ(got, want) << "width " << width << " taps from " << taps.start << ", " << taps.count
                           << " of them, sum " << taps.sum;
    }
  }
}

TEST_P(ResampleKernels, PixelsEqualPlain) {
  std::mt19937 rng(56);
  const int64_t step = 20;
  const Table t = randomTaps(200, 30, rng);
  const auto src = randomBytes(step * 30, rng);
  for (const Taps& taps : t.windows) {
    uint8_t want[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t got[4] = {0x11, 0x11, 0x11, 0x11};
    kPlain.pixel(taps, t.weights.data() + taps.first, src.data() + 8, step, want);
    GetParam().kernels->pixel(taps, t.weights.data() + taps.first, src.data() + 8, step, got);
    ASSERT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(want, want + 4))
        << "taps from " << taps.start << ", " << taps.count << " of them, sum " << taps.sum;
  }
}

INSTANTIATE_TEST_SUITE_P(Vector, ResampleKernels, ::testing::ValuesIn(vectorKernels()),
                         [](const auto& info) { return std::string(info.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ResampleKernels);

}  // namespace
}  // namespace velkori::transform::resample

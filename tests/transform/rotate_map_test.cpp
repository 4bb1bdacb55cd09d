// Rotate's row mapping of every instruction set built here writes the bytes
// of the plain mapping: for turns of many angles, on the source's own grid
// and on the fine grid of supersampling, over column ranges of every
// alignment, with points that land just inside and just outside every edge,
// far away, or on no number at all.
#include "transform/rotate_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velkori::transform::rotatemap {
namespace {

struct Named {
  const char* name;
  ColumnsFn columns;
};

void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

std::vector<Named> vectorKernels() {
  std::vector<Named> out;
#if defined(VELKORI_MAP_SSE2)
  out.push_back({"Sse2", columnsSse2});
#endif
#if defined(VELKORI_MAP_AVX2)
  out.push_back({"Avx2", columnsAvx2});
#endif
  return out;
}

class RotateMapKernels : public ::testing::TestWithParam<Named> {
 protected:
  void SetUp() override {
#if defined(VELKORI_MAP_AVX2)
    if (GetParam().columns == columnsAvx2 && !haveAvx2()) {
      GTEST_SKIP() << "this processor has no AVX2";
    }
#endif
  }
};

// A w x h source with rows padded past its width, random bytes.
struct Picture {
  int64_t w;
  int64_t h;
  int64_t stride;
  std::vector<uint8_t> bytes;
};

Picture randomPicture(int64_t w, int64_t h, std::mt19937& rng) {
  Picture p{w, h, w * 4 + 8, {}};
  p.bytes.resize(static_cast<size_t>(p.stride * h));
  for (uint8_t& b : p.bytes) {
    b = static_cast<uint8_t>(rng());
  }
  return p;
}

// Every row of a turn by `degrees` of a `columns`-wide destination over pic
// (on the fine grid when shift is 1), mapped by the kernel under test and by
// the plain one over [begin, end).
void expectSameRows(const Named& kernel, const Picture& pic, int shift, double degrees,
                    int64_t columns, int64_t begin, int64_t end) {
  const double radians = (-degrees) * 0.017453292519943295;
  const double s = std::sin(radians);
  const double c = std::cos(radians);
  const double gridW = static_cast<double>(pic.w << shift);
  const double gridH = static_cast<double>(pic.h << shift);
  const double pivotX = std::floor(gridW / 2);
  const double pivotY = std::floor(gridH / 2);
  std::vector<double> cosDx(static_cast<size_t>(columns));
  std::vector<double> sinDx(cosDx.size());
  for (int64_t i = 0; i < columns; ++i) {
    // Columns start a little left of the grid so that some land outside.
    const double dx = (static_cast<double>(i - 3) - pivotX) + 0.5;
    cosDx[static_cast<size_t>(i)] = c * dx;
    sinDx[static_cast<size_t>(i)] = s * dx;
  }
  const Source m{pic.bytes.data(), pic.stride, gridW,        gridH,       pivotX,
                 pivotY,           shift,      cosDx.data(), sinDx.data()};
  for (int64_t y = -3; y < static_cast<int64_t>(gridH) + 3; ++y) {
    const double dy = (static_cast<double>(y) - pivotY) + 0.5;
    std::vector<uint8_t> want(static_cast<size_t>(columns * 4), 0xEE);
    std::vector<uint8_t> got = want;
    columnsPlain(m, s * dy, c * dy, begin, end, want.data());
    kernel.columns(m, s * dy, c * dy, begin, end, got.data());
    ASSERT_EQ(got, want) << degrees << " degrees, shift " << shift << ", row " << y << ", columns "
                         << begin << " to " << end;
  }
}

TEST_P(RotateMapKernels, TurnsEqualPlain) {
  std::mt19937 rng(78);
  const Picture pic = randomPicture(13, 9, rng);
  for (const double degrees : {0.0, 1.0, 22.5, 45.0, 90.0, 133.7, 180.0, 270.0, 300.25}) {
    for (const int shift : {0, 1}) {
      const int64_t columns = (pic.w << shift) + 7;
      expectSameRows(GetParam(), pic, shift, degrees, columns, 0, columns);
      expectSameRows(GetParam(), pic, shift, degrees, columns, 1, columns - 2);
      expectSameRows(GetParam(), pic, shift, degrees, columns, 3, 6);
    }
  }
}

// Points exactly on the edges, a hair inside and outside them, far away and
// NaN, column by column.
TEST_P(RotateMapKernels, EdgesAndStrayPointsEqualPlain) {
  std::mt19937 rng(90);
  const Picture pic = randomPicture(6, 5, rng);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> xs = {-1.0,
                                  std::nextafter(-1.0, 0.0),
                                  -0.5,
                                  0.0,
                                  5.999,
                                  6.0,
                                  std::nextafter(6.0, 0.0),
                                  1e300,
                                  -1e300,
                                  inf,
                                  -inf,
                                  nan,
                                  2.5,
                                  3e9,
                                  -3e9};
  for (const int shift : {0, 1}) {
    const double w = static_cast<double>(pic.w << shift);
    const double h = static_cast<double>(pic.h << shift);
    // Column i reads point (xs[i] scaled to the grid, ys[j]) with the row
    // terms 0 and the pivot 0.
    std::vector<double> cosDx;
    std::vector<double> sinDx;
    for (const double x : xs) {
      for (const double y : xs) {
        cosDx.push_back(x * (w / 6));
        sinDx.push_back(y * (h / 6));
      }
    }
    const auto columns = static_cast<int64_t>(cosDx.size());
    const Source m{pic.bytes.data(), pic.stride, w, h, 0, 0, shift, cosDx.data(), sinDx.data()};
    std::vector<uint8_t> want(static_cast<size_t>(columns * 4), 0xEE);
    std::vector<uint8_t> got = want;
    columnsPlain(m, 0, 0, 0, columns, want.data());
    GetParam().columns(m, 0, 0, 0, columns, got.data());
    for (int64_t i = 0; i < columns; ++i) {
      for (int64_t b = 0; b < 4; ++b) {
        ASSERT_EQ(got[static_cast<size_t>(i * 4 + b)], want[static_cast<size_t>(i * 4 + b)])
            << "shift " << shift << " point (" << cosDx[static_cast<size_t>(i)] << ", "
            << sinDx[static_cast<size_t>(i)] << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vector, RotateMapKernels, ::testing::ValuesIn(vectorKernels()),
                         [](const auto& info) { return std::string(info.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RotateMapKernels);

}  // namespace
}  // namespace velkori::transform::rotatemap

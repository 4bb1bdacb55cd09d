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
  const Source m{pic.bytes.data(), pic.stride,   gridW, gridH, pivotX, pivotY, shift,
                 cosDx.data(),     sinDx.data(), c,     s,     0};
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
    const Source m{pic.bytes.data(), pic.stride,   w, h, 0, 0, shift,
                   cosDx.data(),     sinDx.data(), 0, 0, 0};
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

// A turn of a w x h grid into a destination `columns` wide whose column 0
// lies `offset` columns left of the grid's, about (pivotX, pivotY).
struct ReachCase {
  const char* name;
  int64_t w;
  int64_t h;
  double degrees;
  int64_t columns;
  int64_t offset;
  double pivotX;
  double pivotY;
  bool takes = true;  // whether any column takes a source pixel
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class Reach : public ::testing::TestWithParam<ReachCase> {};

// Outside the span that reach gives, the plain mapping writes transparent
// black in every row, above, across and below the grid; inside, the span
// holds every column that takes a source pixel.
TEST_P(Reach, HoldsEveryColumnThatTakesAPixel) {
  const ReachCase& rc = GetParam();
  Picture pic{rc.w, rc.h, rc.w * 4, {}};
  pic.bytes.assign(static_cast<size_t>(pic.stride * rc.h), 0xFF);
  const double radians = (-rc.degrees) * 0.017453292519943295;
  const double s = std::sin(radians);
  const double c = std::cos(radians);
  std::vector<double> cosDx(static_cast<size_t>(rc.columns));
  std::vector<double> sinDx(cosDx.size());
  const double dx0 = (static_cast<double>(-rc.offset) - rc.pivotX) + 0.5;
  for (int64_t i = 0; i < rc.columns; ++i) {
    const double dx = (static_cast<double>(i - rc.offset) - rc.pivotX) + 0.5;
    cosDx[static_cast<size_t>(i)] = c * dx;
    sinDx[static_cast<size_t>(i)] = s * dx;
  }
  const Source m{pic.bytes.data(),
                 pic.stride,
                 static_cast<double>(rc.w),
                 static_cast<double>(rc.h),
                 rc.pivotX,
                 rc.pivotY,
                 0,
                 cosDx.data(),
                 sinDx.data(),
                 c,
                 s,
                 dx0};
  int64_t taken = 0;
  for (int64_t y = -rc.columns; y < rc.h + rc.columns; ++y) {
    const double dy = (static_cast<double>(y) - rc.pivotY) + 0.5;
    std::vector<uint8_t> row(static_cast<size_t>(rc.columns * 4));
    columnsPlain(m, s * dy, c * dy, 0, rc.columns, row.data());
    const Span span = reach(m, s * dy, c * dy, rc.columns);
    ASSERT_GE(span.begin, 0);
    ASSERT_LE(span.end, rc.columns);
    for (int64_t i = 0; i < rc.columns; ++i) {
      if (row[static_cast<size_t>(i * 4 + 3)] == 0) {
        continue;
      }
      ++taken;
      ASSERT_TRUE(i >= span.begin && i < span.end) << "row " << y << " column " << i << " outside ["
                                                   << span.begin << ", " << span.end << ")";
    }
  }
  EXPECT_EQ(taken > 0, rc.takes);
}

INSTANTIATE_TEST_SUITE_P(Turns, Reach,
                         ::testing::Values(ReachCase{"Square45", 40, 40, 45, 40, 0, 20, 20},
                                           ReachCase{"WholeFrame30", 41, 23, 30, 48, 4, 20.5, 11.5},
                                           ReachCase{"WholeFrame135", 30, 30, 135, 42, 6, 15, 15},
                                           ReachCase{"Thin22_5", 64, 1, 22.5, 64, 0, 32, 0},
                                           ReachCase{"Tall100", 3, 70, 100, 3, 0, 1, 35},
                                           ReachCase{"RightAngle90", 17, 9, 90, 17, 0, 8, 4},
                                           ReachCase{"NearRight89_6", 33, 33, 89.6, 33, 0, 16, 16},
                                           ReachCase{"Upturned180", 12, 7, 180, 12, 0, 6, 3},
                                           ReachCase{"TinyTurn0_5", 50, 9, 0.5, 50, 0, 25, 4},
                                           ReachCase{"FarPivot", 20, 20, 33, 20, 0, -15, 27},
                                           ReachCase{"HugePivot", 8, 8, 45, 8, 0, 1.0e13, 4,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Vector, RotateMapKernels, ::testing::ValuesIn(vectorKernels()),
                         [](const auto& info) { return std::string(info.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RotateMapKernels);

}  // namespace
}  // namespace velkori::transform::rotatemap

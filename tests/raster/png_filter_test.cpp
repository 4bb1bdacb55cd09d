// The PNG writer's row filter against the formulas written plainly here
// (tests/common/png_bytes.h), on rows of every length around the vector
// width: both the path the encoder takes (sixteen bytes at a time where SSE2
// is built) and the plain path it must equal.
#include "raster/png_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "common/noise.h"
#include "common/png_bytes.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;
using testnoise::Noise;
using testpng::BestFilterLine;

struct RowCase {
  const char* label;
  int bpp;
  int64_t maxLength;
  uint32_t seed;
  int kind;  // 0 noise, 1 extremes (0 and 255), 2 small steps, 3 equal rows
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.label; }

using FilterFn = uint8_t (*)(const uint8_t*, const uint8_t*, int64_t, int, uint8_t*);

struct Path {
  const char* name;
  FilterFn fn;
};

constexpr Path kPaths[] = {{"filterRow", png::filterRow}, {"filterRowPlain", png::filterRowPlain}};

class PngFilterRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(PngFilterRow, MatchesTheScalarFormulas) {
  const RowCase& c = GetParam();
  Noise n(c.seed);
  const auto next = [&]() -> uint8_t {
    switch (c.kind) {
      case 1:
        return (n.Next() & 1) != 0 ? 255 : 0;
      case 2:
        return static_cast<uint8_t>(120 + (n.Next() & 15));
      default:
        return n.Next();
    }
  };
  for (int64_t len = 0; len <= c.maxLength; ++len) {
    Bytes row(static_cast<size_t>(len));
    Bytes above(static_cast<size_t>(len));
    for (int64_t i = 0; i < len; ++i) {
      row[i] = next();
      above[i] = c.kind == 3 ? row[i] : next();
    }
    const Bytes want = BestFilterLine(row, above, static_cast<size_t>(c.bpp));
    for (const Path& path : kPaths) {
      Bytes out(static_cast<size_t>(len + 1), 0xAA);
      const uint8_t type = path.fn(row.data(), above.data(), len, c.bpp, out.data());
      EXPECT_EQ(type, want[0]) << path.name << ", length " << len;
      EXPECT_TRUE(out == want) << path.name << ", length " << len;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PngFilterRow,
    ::testing::Values(RowCase{"NoiseRGBA", 4, 80, 1, 0}, RowCase{"NoiseRGB", 3, 80, 2, 0},
                      RowCase{"ExtremesRGBA", 4, 80, 3, 1}, RowCase{"ExtremesRGB", 3, 80, 4, 1},
                      RowCase{"StepsRGBA", 4, 80, 5, 2}, RowCase{"StepsRGB", 3, 80, 6, 2},
                      RowCase{"EqualRowsRGBA", 4, 80, 7, 3},
                      RowCase{"LongNoiseRGBA", 4, 600, 8, 0}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velkori::raster

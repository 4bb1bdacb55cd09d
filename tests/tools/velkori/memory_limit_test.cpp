// The tool under address-space limits (ulimit -v) from tight to roomy, on
// sheets that the encoder compresses in many segments, on the pool and on
// the spare threads while frames are still being drawn. Each limit leaves
// room for a different share of the threads' stacks and heaps, the sheet,
// the frames and the encoder's buffers. Every run either writes the very
// sheet an unlimited run writes, or prints one documented line and exits
// with 1, leaving nothing but a prefix of that sheet; nothing is written to
// standard error and no run ends by a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/limits.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

using testlimits::AddressSpaceLimit;

// A disc of colour gradients on a transparent ground: the sheet is RGBA and
// compresses well, so that the runs spend their time drawing and encoding
// rather than writing.
Bytes DiscTexture(uint32_t side) {
  Bytes px;
  px.reserve(size_t{side} * side * 4);
  const double r = side / 2.0;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const double dx = x - r;
      const double dy = y - r;
      const bool inside = dx * dx + dy * dy < r * r;
      px.insert(px.end(), {static_cast<uint8_t>(x * 7 + y * 3), static_cast<uint8_t>(x ^ y),
                           static_cast<uint8_t>(y * 5), static_cast<uint8_t>(inside ? 255 : 0)});
    }
  }
  return WriteRGBA(side, side, px);
}

struct LimitCase {
  const char* label;
  uint32_t side;
  int frames;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.label; }

// Address-space limits in MiB, from less than a run without threads takes
// to more than one with every thread takes.
constexpr int kLimitsMiB[] = {48, 80, 128, 160, 200, 256, 384, 640};

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class MemoryLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimit, WritesTheSheetOrSaysOutOfMemory) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  const LimitCase& c = GetParam();
  Workspace ws;
  ws.Write("t.png", DiscTexture(c.side));
  const std::vector<std::string> args = {"t.png", std::to_string(c.frames)};
  const RunResult roomy = ws.Run(args);
  ASSERT_EQ(roomy.status, 0) << roomy.out;
  const Bytes sheet = ws.Read("t_spinning.png");
  ASSERT_FALSE(sheet.empty());
  const std::string size = std::to_string(c.side) + "x" + std::to_string(c.side);
  const std::set<std::string> documented = {
      "velkori: out of memory\n",
      "velkori: sheet too large: " + std::to_string(c.frames) + " frames of " + size + "\n",
      "velkori: picture too large: " + size + "\n"};

  for (const int mib : kLimitsMiB) {
    SCOPED_TRACE("limit " + std::to_string(mib) + " MiB");
    RunResult r;
    {
      const AddressSpaceLimit limit(rlim_t(mib) << 20);
      ASSERT_TRUE(limit.ok());
      r = ws.Run(args);
    }
    EXPECT_EQ(r.err, "");
    const Bytes written = ws.Read("t_spinning.png");
    if (r.status == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(written == sheet) << "a sheet unlike the unlimited run's";
    } else {
      EXPECT_EQ(r.status, 1) << "an exit status of 128 + N is signal N";
      EXPECT_EQ(documented.count(r.out), 1u) << r.out;
      EXPECT_TRUE(IsPrefix(written, sheet)) << "failed runs leave a prefix of the sheet at most";
    }
  }
}

// Segments hold 128 KiB of image data: the small texture gives hundreds of
// them, finished every few frames; the large one gives frames of 4 MiB,
// drawn on the pool.
INSTANTIATE_TEST_SUITE_P(Table, MemoryLimit,
                         ::testing::Values(LimitCase{"Small3000Frames", 64, 3000},
                                           LimitCase{"Medium60Frames", 256, 60},
                                           LimitCase{"Large4Frames", 1024, 4}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace velkori::tooltest

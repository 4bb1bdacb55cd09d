// Sheets whose image data spans many encoder segments and batches come out
// byte for byte the same with one processor and with all of them: the cut
// into segments follows from the picture alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/limits.h"
#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

using testlimits::Affinity;

Bytes SpinOn(const Bytes& texture, const std::string& frames, int cpus) {
  const Affinity affinity(cpus);
  EXPECT_TRUE(affinity.ok());
  Workspace ws;
  ws.Write("t.png", texture);
  const RunResult r = ws.Run({"t.png", frames});
  EXPECT_EQ(r.status, 0) << r.out;
  return ws.Read("t_spinning.png");
}

struct SegmentsCase {
  const char* label;
  uint32_t w;
  uint32_t h;
  const char* frames;
};

void PrintTo(const SegmentsCase& c, std::ostream* os) { *os << c.label; }

class SegmentsDeterminism : public ::testing::TestWithParam<SegmentsCase> {};

TEST_P(SegmentsDeterminism, SameFileOnOneProcessorAndOnAll) {
  const SegmentsCase& c = GetParam();
  const Bytes texture = NoiseTexture(c.w, c.h, 5);
  const Bytes one = SpinOn(texture, c.frames, 1);
  const ReadPNGResult png = ReadPNG(one);
  ASSERT_EQ(png.error, "");
  EXPECT_EQ(SpinOn(texture, c.frames, 2), one) << "two processors";
  EXPECT_EQ(SpinOn(texture, c.frames, 0), one) << "all processors";
}

// 256 x 256 x 80 frames: 20480 rows of 1025 bytes, 21 segments of 1 MiB;
// 1200 x 40 x 90 frames: 3600 rows of 4801 bytes, 17 segments.
INSTANTIATE_TEST_SUITE_P(Table, SegmentsDeterminism,
                         ::testing::Values(SegmentsCase{"ManySegments", 256, 256, "80"},
                                           SegmentsCase{"WideAndShort", 1200, 40, "90"}),
                         [](const ::testing::TestParamInfo<SegmentsCase>& info) {
                           return info.param.label;
                         });

}  // namespace
}  // namespace velkori::tooltest

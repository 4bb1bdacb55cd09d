// The same texture and count give the same bytes on every run, whatever the
// number of processors the tool may use. The tool reads its worker limit
// from its processor-affinity set at start-up, so each run here gets a
// different set (as with taskset -c): one processor, two, three, and all.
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

// Runs the tool on `texture` with `args` after the path, in a fresh
// directory, with `cpus` processors (0: all).
Bytes Spin(const Bytes& texture, const std::vector<std::string>& args, int cpus) {
  const Affinity affinity(cpus);
  EXPECT_TRUE(affinity.ok());
  Workspace ws;
  ws.Write("t.png", texture);
  std::vector<std::string> all{"t.png"};
  all.insert(all.end(), args.begin(), args.end());
  const RunResult r = ws.Run(all);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  return ws.Read("t_spinning.png");
}

struct DeterminismCase {
  const char* label;
  Bytes texture;
  std::vector<std::string> args;
};

void PrintTo(const DeterminismCase& c, std::ostream* os) { *os << c.label; }

class Determinism : public ::testing::TestWithParam<DeterminismCase> {};

// 130 rows, 260 under supersampling: enough for the rows to be cut among
// every worker of a 15-processor machine.
TEST_P(Determinism, SameBytesOnEveryRunAndProcessorCount) {
  const DeterminismCase& c = GetParam();
  const Bytes first = Spin(c.texture, c.args, 1);
  ASSERT_EQ(ReadPNG(first).error, "");
  EXPECT_EQ(Spin(c.texture, c.args, 1), first) << "second run on one processor";
  for (const int cpus : {2, 3, 0, 0}) {
    EXPECT_EQ(Spin(c.texture, c.args, cpus), first)
        << "with " << (cpus == 0 ? "all" : std::to_string(cpus)) << " processors";
  }
}

Bytes OpaqueNoise(uint32_t w, uint32_t h) {
  Bytes rgba = NoiseTexture(w, h, 3);
  ReadPNGResult png = ReadPNG(rgba);
  Bytes rgb;
  for (size_t i = 0; i < png.pixels.size(); i += 4) {
    rgb.insert(rgb.end(), {png.pixels[i], png.pixels[i + 1], png.pixels[i + 2]});
  }
  return WriteRGB(w, h, rgb);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Determinism,
    ::testing::Values(DeterminismCase{"SixteenFramesWithAlpha", NoiseTexture(97, 130, 1), {}},
                      DeterminismCase{"SevenFramesOpaque", OpaqueNoise(64, 130), {"7"}}),
    [](const ::testing::TestParamInfo<DeterminismCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velkori::tooltest

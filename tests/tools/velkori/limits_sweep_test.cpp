// The tool under address-space limits (ulimit -v), from far too little to
// plenty, for textures and frame counts that need from a few megabytes to a
// few hundred, on all processors and on one: every run either writes the
// same sheet as an unlimited run or prints one documented line and leaves
// the sheet empty. Nothing is ever written on standard error, and no run
// ends by a signal (an abort in the C library or the runtime, a thread that
// could not be started, a thread-local destructor that could not be
// registered).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/limits.h"
#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

using testlimits::Affinity;

struct Job {
  const char* label;
  uint32_t side;  // a side x side noise texture
  std::string frames;
};

void PrintTo(const Job& j, std::ostream* os) { *os << j.label; }

const std::vector<Job> kJobs = {
    {"Small16", 64, "16"},
    {"Small360", 64, "360"},
    {"Mid64", 256, "64"},
    {"Large16", 512, "16"},
    // No frame: a 40 MB transparent sheet, all of it for the encoder.
    {"Transparent", 1, "-10000000"},
};

// The lines a run may end in when memory runs out, for job j.
bool Documented(const std::string& line, const Job& j) {
  const std::string size = std::to_string(j.side) + "x" + std::to_string(j.side);
  return line == "velkori: out of memory\n" ||
         line == "velkori: picture too large: " + size + "\n" ||
         line == "velkori: sheet too large: " + j.frames + " frames of " + size + "\n";
}

// The sheet of an unlimited run, once per job.
const Bytes& Reference(const Job& j) {
  static std::map<std::string, Bytes> sheets;
  auto it = sheets.find(j.label);
  if (it == sheets.end()) {
    Workspace ws;
    ws.Write("t.png", NoiseTexture(j.side, j.side, 21));
    const RunResult r = ws.Run({"t.png", j.frames});
    EXPECT_EQ(r.status, 0) << r.out;
    it = sheets.emplace(j.label, ws.Read("t_spinning.png")).first;
  }
  return it->second;
}

using SweepCase = std::tuple<Job, int, bool>;  // job, MiB of address space, one processor

class AddressSpaceSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AddressSpaceSweep, WritesTheSheetOrPrintsADocumentedLine) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  const auto& [job, mib, oneProcessor] = GetParam();
  const Bytes& reference = Reference(job);
  ASSERT_FALSE(reference.empty());
  Workspace ws;
  ws.Write("t.png", NoiseTexture(job.side, job.side, 21));
  const Affinity affinity(oneProcessor ? 1 : 0);
  ASSERT_TRUE(affinity.ok());
  const RunResult r = ws.RunLimited({"t.png", job.frames}, rlim_t(mib) << 20);
  EXPECT_EQ(r.err, "");
  if (r.status == 0) {
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ws.Read("t_spinning.png") == reference) << "a different sheet";
    return;
  }
  EXPECT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
  EXPECT_TRUE(Documented(r.out, job)) << r.out;
  EXPECT_TRUE(ws.Read("t_spinning.png").empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpaceSweep,
                         ::testing::Combine(::testing::ValuesIn(kJobs),
                                            ::testing::Values(24, 64, 160, 400, 1000),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "MiB" +
                                  (std::get<2>(info.param) ? "_OneProcessor" : "_AllProcessors");
                         });

}  // namespace
}  // namespace velkori::tooltest

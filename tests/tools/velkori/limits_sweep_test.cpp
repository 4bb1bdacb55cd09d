// The tool under address-space limits (ulimit -v), from far too little to
// plenty, for textures and frame counts that need from a few megabytes to a
// few hundred, on all processors and on one: every run either writes the
// same sheet as an unlimited run or prints one documented line and leaves
// the sheet empty. Nothing is ever written on standard error, and no run
// ends by a signal (an abort in the C library or the runtime, a thread that
// could not be started, a thread-local destructor that could not be
// registered).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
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

// A run under a limit: the reference sheet, or a documented line and an
// empty sheet (or none yet); nothing on standard error, no signal.
void ExpectSheetOrDocumentedLine(const Workspace& ws, const RunResult& r, const Job& job) {
  EXPECT_EQ(r.err, "");
  if (r.status == 0) {
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ws.Read("t_spinning.png") == Reference(job)) << "a different sheet";
    return;
  }
  EXPECT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
  EXPECT_TRUE(Documented(r.out, job)) << r.out;
  EXPECT_TRUE(ws.Read("t_spinning.png").empty());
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
  ExpectSheetOrDocumentedLine(ws, ws.RunLimited({"t.png", job.frames}, rlim_t(mib) << 20), job);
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

// ---------------------------------------------------------------- at start-up

// Too little address space for the C++ runtime to allocate even the
// exception that reports a failed allocation: from the least in which the
// dynamic loader can start the tool, up in steps of a page, every run that
// gets past the loader prints one documented line (the sheet left empty, or
// not yet created) or writes the sheet.
TEST(TinyAddressSpace, EveryRunPastTheLoaderEndsInADocumentedLine) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  const Job job{"Tiny", 4, "4"};
  Workspace ws;
  ws.Write("t.png", NoiseTexture(job.side, job.side, 21));
  const std::vector<std::string> args = {"t.png", job.frames};
  // The program never ran: the loader (or exec) gave up, with status 127, or
  // the kernel could not map the program itself once exec was past its
  // point of return and ended it with SIGSEGV, printing nothing. Runs at a
  // limit above the least that starts the tool count 127 alone as not
  // started: a signal there fails the test.
  const auto notStarted = [&](rlim_t bytes) {
    const RunResult r = ws.RunLimited(args, bytes);
    return r.status == 127 || (r.status == 128 + SIGSEGV && r.out.empty() && r.err.empty());
  };
  rlim_t low = rlim_t{1} << 20;
  rlim_t high = rlim_t{256} << 20;
  if (!notStarted(low)) {
    GTEST_SKIP() << "the tool starts in 1 MiB: the limit is not applied here (an emulator?)";
  }
  ASSERT_FALSE(notStarted(high));
  while (high - low > 4096) {
    const rlim_t mid = low + (high - low) / 2;
    (notStarted(mid) ? low : high) = mid;
  }
  ASSERT_FALSE(Reference(job).empty());
  int outOfMemory = 0;
  for (rlim_t bytes = high; bytes < high + (rlim_t{768} << 10); bytes += 4096) {
    SCOPED_TRACE("limit " + std::to_string(bytes / 1024) + " KiB");
    std::filesystem::remove(ws.Path("t_spinning.png"));
    const RunResult r = ws.RunLimited(args, bytes);
    if (r.status == 127) {
      continue;
    }
    ExpectSheetOrDocumentedLine(ws, r, job);
    outOfMemory += r.status == 1 && r.out == "velkori: out of memory\n" ? 1 : 0;
  }
  EXPECT_GT(outOfMemory, 0) << "no run past the loader ran out of memory";
}

}  // namespace
}  // namespace velkori::tooltest

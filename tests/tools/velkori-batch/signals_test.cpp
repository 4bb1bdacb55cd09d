// velkori-batch while it runs: the processors its live children are pinned
// to, and what an interrupt leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/velkori-batch/batch_run.h"
#include "tools/velkori/noise.h"

namespace velkori::batchtest {
namespace {

using tooltest::NoiseTexture;

// Waits up to a minute for a live velkori child of BATCH; its texture
// argument, or "" when none came. A child named velkori without arguments
// is skipped: it is half way through its exec (the kernel names the process
// before it sets up the new arguments) or it has ended and waits to be
// collected.
std::string WaitForWorkingChild(Batch& batch) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (batch.Running() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [pid, child] : LiveChildren(batch.Pid())) {
      if (!child.texture.empty()) {
        return child.texture;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return "";
}

struct StopCase {
  int signal;
  int status;
  std::string name;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class BatchInterrupt : public ::testing::TestWithParam<StopCase> {};

// On one processor, one child at a time: the signal comes while the first
// (large) texture is being rendered. The batch ends that child, removes
// its temporaries, starts nothing more and exits 128 + the signal.
TEST_P(BatchInterrupt, StopsChildrenAndRemovesTheirSheets) {
  Workspace ws;
  for (const std::string name : {"a", "b", "c"}) {
    ws.Write(name + ".png", NoiseTexture(512, 512, name[0]));
  }
  const std::vector<int> own = OwnProcessors();
  ASSERT_FALSE(own.empty());
  Batch batch(ws, Launch{.args = {"-f", "64", "."}, .processors = {own[0]}});
  const std::string working = WaitForWorkingChild(batch);
  if (working.empty()) {
    // Say how the batch ended, so that a run that never showed a child
    // tells why.
    const RunResult r = batch.Wait();
    FAIL() << "no child seen at work; the batch ended with status " << r.status << ", output \""
           << r.out << "\", errors \"" << r.err << "\"";
  }
  ASSERT_EQ(kill(batch.Pid(), GetParam().signal), 0);
  const RunResult r = batch.Wait();
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("velkori-batch: stopped by " + GetParam().name + ": 0 written, 0 failed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ws.Files(), (std::set<std::string>{"a.png", "b.png", "c.png"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchInterrupt,
                         ::testing::Values(StopCase{SIGINT, 130, "SIGINT"},
                                           StopCase{SIGTERM, 143, "SIGTERM"},
                                           StopCase{SIGHUP, 129, "SIGHUP"}),
                         [](const auto& info) { return info.param.name; });

struct AffinityCase {
  const char* label;
  std::vector<std::string> jobs;  // the -j option, if any
  int64_t atLeast;                // processors every child gets
};

void PrintTo(const AffinityCase& c, std::ostream* os) { *os << c.label; }

class BatchAffinity : public ::testing::TestWithParam<AffinityCase> {};

// Samples the live children while the batch runs: every child's mask lies
// within the batch's four processors and no two children share one.
TEST_P(BatchAffinity, LiveChildrenHoldDisjointShares) {
  const std::vector<int> own = OwnProcessors();
  if (own.size() < 4) {
    GTEST_SKIP() << "needs 4 processors, this test may use " << own.size();
  }
  const std::vector<int> mask(own.begin(), own.begin() + 4);
  Workspace ws;
  for (int i = 0; i < 6; ++i) {
    const auto side = static_cast<uint32_t>(256 - 16 * i);
    // Appended, not "t" + std::to_string(i): GCC 12 at -O3 takes the insert at
    // the front of that temporary for an overlapping copy (a false -Wrestrict).
    ws.Write(std::string("t").append(std::to_string(i)).append(".png"),
             NoiseTexture(side, side, i));
  }
  std::vector<std::string> args = GetParam().jobs;
  args.insert(args.end(), {"-f", "48", "."});
  Batch batch(ws, Launch{.args = args, .processors = mask});
  size_t most = 0;
  int samples = 0;
  while (batch.Running()) {
    const auto children = LiveChildren(batch.Pid());
    std::set<int> held;
    for (const auto& [pid, child] : children) {
      for (const int cpu : child.processors) {
        EXPECT_TRUE(std::find(mask.begin(), mask.end(), cpu) != mask.end()) << cpu;
        EXPECT_TRUE(held.insert(cpu).second) << "processor " << cpu << " held twice";
      }
      EXPECT_GE(std::ssize(child.processors), GetParam().atLeast) << child.texture;
    }
    most = std::max(most, children.size());
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const RunResult r = batch.Wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(most, 2u) << "never saw two children at once in " << samples << " samples";
}

INSTANTIATE_TEST_SUITE_P(Table, BatchAffinity,
                         ::testing::Values(AffinityCase{"OneEach", {}, 1},
                                           AffinityCase{"TwoJobsTwoEach", {"-j", "2"}, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velkori::batchtest

// velkori-batch at the edges of its setting: signals ignored from the
// start, few descriptors, a standard output nobody reads, and files that
// are no files.
#include "common/limits.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/velkori-batch/batch_run.h"
#include "tools/velkori/noise.h"

namespace velkori::batchtest {
namespace {

using tooltest::NoiseTexture;
using tooltest::ReadPNG;

// Waits up to a minute for BATCH to end; kills it and fails when it does
// not (a hang).
RunResult WaitAtMostAMinute(Batch& batch) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (batch.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (batch.Running()) {
    kill(batch.Pid(), SIGKILL);
    ADD_FAILURE() << "the batch hung";
  }
  return batch.Wait();
}

// The SigIgn mask of process PID.
uint64_t IgnoredSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:\t", 0) == 0) {
      return std::stoull(line.substr(8), nullptr, 16);
    }
  }
  return 0;
}

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// Started as nohup or a background job starts it, the batch keeps SIGHUP
// and SIGINT ignored, and so do its children; SIGTERM still stops it.
TEST(BatchLimits, SignalsIgnoredAtStartStayIgnored) {
  Workspace ws;
  ws.Write("big.png", NoiseTexture(512, 512, 1));
  const std::vector<int> own = OwnProcessors();
  Batch batch(
      ws,
      Launch{.args = {"-f", "64", "big.png"}, .processors = {own[0]}, .ignored = {SIGHUP, SIGINT}});
  pid_t child = -1;
  while (child < 0 && batch.Running()) {
    const auto children = LiveChildren(batch.Pid());
    child = children.empty() ? -1 : children.begin()->first;
  }
  ASSERT_GT(child, 0);
  const uint64_t both = Bit(SIGHUP) | Bit(SIGINT);
  EXPECT_EQ(IgnoredSignals(batch.Pid()) & both, both);
  EXPECT_EQ(IgnoredSignals(child) & both, both);
  EXPECT_EQ(IgnoredSignals(child) & Bit(SIGTERM), 0u);
  ASSERT_EQ(kill(batch.Pid(), SIGHUP), 0);
  ASSERT_EQ(kill(batch.Pid(), SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(batch.Running());
  ASSERT_EQ(kill(batch.Pid(), SIGTERM), 0);
  const RunResult r = WaitAtMostAMinute(batch);
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(ws.Files(), std::set<std::string>{"big.png"});
}

struct ScarceCase {
  const char* label;
  Launch launch;  // the limit; the arguments are added
};

void PrintTo(const ScarceCase& c, std::ostream* os) { *os << c.label; }

class ScarceResources : public ::testing::TestWithParam<ScarceCase> {};

// Whether a user without rights of its own (nobody, as whom root runs the
// process-limit case) can reach PROGRAM: every folder on its path and the
// program itself open to others.
bool OthersCanRun(const std::filesystem::path& program) {
  for (std::filesystem::path p = program; p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

// Short of descriptors or processes, the batch waits for a child to end
// instead of failing the textures it cannot start yet.
TEST_P(ScarceResources, TexturesWaitInsteadOfFailing) {
  // The sanitizers' runtimes start threads of their own, which count against
  // the process limit at moments no test can choose.
  if (testlimits::kSanitized && GetParam().launch.moreProcesses) {
    GTEST_SKIP() << "the sanitizers' own threads count against the process limit";
  }
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker of this build opens a pipe to look at
  // each new dynamic type it meets; a child short of descriptors gets EMFILE
  // there and is stopped with a false "invalid vptr" report.
  if (GetParam().launch.fileLimit) {
    GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own";
  }
#endif
  if (GetParam().launch.moreProcesses && geteuid() == 0 && !OthersCanRun(VELKORI_BATCH_BIN)) {
    GTEST_SKIP() << "run as root, this case runs the batch as nobody, who cannot reach "
                 << VELKORI_BATCH_BIN;
  }
  Workspace ws;
  for (int i = 0; i < 16; ++i) {
    ws.Write("t" + std::to_string(i) + ".png", NoiseTexture(16, 16, i));
  }
  Launch launch = GetParam().launch;
  launch.args = {"-f", "2", "."};
  Batch batch(ws, launch);
  const RunResult r = WaitAtMostAMinute(batch);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(ReadPNG(ws.Read("t" + std::to_string(i) + "_spinning.png")).error, "") << i;
  }
}

// ulimit -n 7: two children fit at once (the batch holds its three standard
// descriptors, its signal descriptor and one pipe per child, and needs two
// to start one; EMFILE). ulimit -u with room for two more processes: EAGAIN.
INSTANTIATE_TEST_SUITE_P(Limits, ScarceResources,
                         ::testing::Values(ScarceCase{"Descriptors", Launch{.fileLimit = 7}},
                                           ScarceCase{"Processes", Launch{.moreProcesses = 2}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Standard output is a pipe nobody reads, full long before the batch's
// failure lines are out: SIGTERM stops it all the same.
TEST(BatchLimits, StopTakesEffectWhileStandardOutputIsFull) {
  Workspace ws;
  std::vector<std::string> args;
  args.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    args.push_back("missing/" + std::string(150, 'x') + std::to_string(i));
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Batch batch(ws, Launch{.args = args, .outFd = fds[1]});
  // Full: more than half of the pipe's 64 KiB waiting, and no more coming.
  int waiting = 0;
  int before = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (batch.Running() && std::chrono::steady_clock::now() < deadline &&
         (waiting < 32768 || waiting != before)) {
    before = waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ioctl(fds[0], FIONREAD, &waiting);
  }
  ASSERT_TRUE(batch.Running()) << "the batch ended: the pipe never filled";
  ASSERT_EQ(kill(batch.Pid(), SIGTERM), 0);
  const RunResult r = WaitAtMostAMinute(batch);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(r.status, 143);
}

// A FIFO named on the command line, or standing where a sheet goes, is
// never opened in a way that waits for a writer.
TEST(BatchLimits, FifosDoNotHangIt) {
  Workspace ws;
  ws.Write("a.png", NoiseTexture(8, 8, 1));
  ASSERT_EQ(mkfifo(ws.Path("pipe.png").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(ws.Path("a_spinning.png").c_str(), 0644), 0);
  Batch batch(ws, Launch{.args = {"-f", "2", "pipe.png", "a.png"}});
  const RunResult r = WaitAtMostAMinute(batch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "pipe.png: velkori-batch: not a regular file or a folder\n");
  EXPECT_TRUE(ws.IsFile("a_spinning.png"));
  EXPECT_EQ(ReadPNG(ws.Read("a_spinning.png")).height, 16u);
}

}  // namespace
}  // namespace velkori::batchtest

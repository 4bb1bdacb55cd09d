// What a batch leaves of the sheets it was to replace: after a failure, a
// stop, a killed child or a killed batch, every sheet is its old bytes or a
// whole new sheet, and no temporary stays behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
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

constexpr uint32_t kSide = 128;
constexpr uint32_t kOldFrames = 8;
constexpr uint32_t kNewFrames = 24;

std::string Sheet(int i) { return "t" + std::to_string(i) + "_spinning.png"; }

// Twenty textures with good sheets of kOldFrames frames; their bytes.
std::map<std::string, Bytes> TwentyGoodSheets(const Workspace& ws) {
  for (int i = 0; i < 20; ++i) {
    ws.Write("t" + std::to_string(i) + ".png", NoiseTexture(kSide, kSide, i));
  }
  const RunResult r = RunBatch(ws, {"-f", std::to_string(kOldFrames), "."});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, Bytes> old;
  for (int i = 0; i < 20; ++i) {
    old[Sheet(i)] = ws.Read(Sheet(i));
  }
  return old;
}

// How many sheets are new whole sheets; fails the test for any that is
// neither that nor its OLD bytes.
int CountNewSheets(const Workspace& ws, const std::map<std::string, Bytes>& old) {
  int fresh = 0;
  for (const auto& [sheet, bytes] : old) {
    const Bytes now = ws.Read(sheet);
    if (now == bytes) {
      continue;
    }
    const auto png = ReadPNG(now);
    EXPECT_EQ(png.error, "") << sheet;
    EXPECT_EQ(png.width, kSide) << sheet;
    EXPECT_EQ(png.height, kSide * kNewFrames) << sheet;
    ++fresh;
  }
  return fresh;
}

// The sheets among OLD whose file is no longer the one it was.
int CountReplaced(const Workspace& ws, const std::map<std::string, ino_t>& inodes) {
  int replaced = 0;
  for (const auto& [sheet, ino] : inodes) {
    struct stat st {};
    replaced += stat(ws.Path(sheet).c_str(), &st) == 0 && st.st_ino != ino ? 1 : 0;
  }
  return replaced;
}

std::map<std::string, ino_t> Inodes(const Workspace& ws, const std::map<std::string, Bytes>& old) {
  std::map<std::string, ino_t> inodes;
  for (const auto& [sheet, bytes] : old) {
    struct stat st {};
    stat(ws.Path(sheet).c_str(), &st);
    inodes[sheet] = st.st_ino;
  }
  return inodes;
}

// Waits until BATCH has replaced at least N sheets (and has a live child);
// false when it ended first.
bool WaitForReplaced(const Workspace& ws, Batch& batch, const std::map<std::string, ino_t>& inodes,
                     int n) {
  while (batch.Running()) {
    if (CountReplaced(ws, inodes) >= n && !LiveChildren(batch.Pid()).empty()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Two of this test's processors (one if it has only one): the batch runs
// slowly enough to be caught in the middle.
std::vector<int> FirstTwoProcessors() {
  const std::vector<int> own = OwnProcessors();
  return {own.begin(), own.begin() + std::min<ptrdiff_t>(2, std::ssize(own))};
}

struct Moment {
  int signal;
  const char* name;
  int replacedBefore;  // sheets replaced when the signal comes
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name << "After" << m.replacedBefore; }

class StoppedForce : public ::testing::TestWithParam<Moment> {};

// A --force run over twenty good sheets, stopped at several moments.
TEST_P(StoppedForce, EverySheetIsOldOrWholeAndNoTemporaryStays) {
  Workspace ws;
  const std::map<std::string, Bytes> old = TwentyGoodSheets(ws);
  const std::map<std::string, ino_t> inodes = Inodes(ws, old);
  const std::vector<int> two = FirstTwoProcessors();
  Batch batch(
      ws, Launch{.args = {"--force", "-f", std::to_string(kNewFrames), "."}, .processors = two});
  ASSERT_TRUE(WaitForReplaced(ws, batch, inodes, GetParam().replacedBefore))
      << "the batch ended before the moment";
  ASSERT_EQ(kill(batch.Pid(), GetParam().signal), 0);
  const RunResult r = batch.Wait();
  EXPECT_EQ(r.status, 128 + GetParam().signal);
  EXPECT_EQ(r.out, "");
  const int fresh = CountNewSheets(ws, old);
  EXPECT_GE(fresh, GetParam().replacedBefore);
  EXPECT_LT(fresh, 20);
  EXPECT_NE(r.err.find("stopped by " + std::string(GetParam().name) + ": " + std::to_string(fresh) +
                       " written, 0 failed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Temporaries(ws), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Moments, StoppedForce,
                         ::testing::Values(Moment{SIGINT, "SIGINT", 0},
                                           Moment{SIGTERM, "SIGTERM", 5},
                                           Moment{SIGHUP, "SIGHUP", 12}),
                         [](const auto& info) {
                           return std::string(info.param.name) + "After" +
                                  std::to_string(info.param.replacedBefore);
                         });

// Textures velkori refuses, each with a good sheet from before: the
// failures are reported and the old sheets stay byte for byte.
TEST(KeptSheets, FailedChildrenLeaveTheOldSheets) {
  Workspace ws;
  ws.Write("cut.png", NoiseTexture(40, 40, 1));
  ws.Write("text.png", NoiseTexture(40, 40, 2));
  ASSERT_EQ(RunBatch(ws, {"-f", "2", "."}).status, 0);
  const Bytes cutSheet = ws.Read("cut_spinning.png");
  const Bytes textSheet = ws.Read("text_spinning.png");
  Bytes cut = NoiseTexture(40, 40, 1);
  cut.resize(cut.size() / 2);
  ws.Write("cut.png", cut);
  ws.Write("text.png", {'h', 'i'});
  const RunResult r = RunBatch(ws, {"--force", "-f", "2", "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cut.png: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("text.png: image: unknown format\n"), std::string::npos) << r.out;
  EXPECT_EQ(ws.Read("cut_spinning.png"), cutSheet);
  EXPECT_EQ(ws.Read("text_spinning.png"), textSheet);
  EXPECT_EQ(Temporaries(ws), std::set<std::string>{});
}

// The first live child of BATCH, waited for up to a minute; -1 if none.
pid_t FirstChild(Batch& batch) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (batch.Running() && std::chrono::steady_clock::now() < deadline) {
    const auto children = LiveChildren(batch.Pid());
    if (!children.empty()) {
      return children.begin()->first;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// A large texture with an old (small) sheet, redone on one processor.
struct SlowRedo {
  Bytes old;
  std::unique_ptr<Batch> batch;
  pid_t child = -1;  // its velkori, once running
};

SlowRedo StartSlowRedo(const Workspace& ws) {
  ws.Write("big.png", NoiseTexture(512, 512, 3));
  ws.Write("big_spinning.png", NoiseTexture(8, 8, 4));
  SlowRedo redo;
  redo.old = ws.Read("big_spinning.png");
  redo.batch = std::make_unique<Batch>(
      ws, Launch{.args = {"--force", "-f", "64", "big.png"}, .processors = {OwnProcessors()[0]}});
  redo.child = FirstChild(*redo.batch);
  return redo;
}

TEST(KeptSheets, ChildKilledWithSigkillLeavesTheOldSheet) {
  Workspace ws;
  SlowRedo redo = StartSlowRedo(ws);
  const Bytes& old = redo.old;
  Batch& batch = *redo.batch;
  ASSERT_GT(redo.child, 0);
  ASSERT_EQ(kill(redo.child, SIGKILL), 0);
  const RunResult r = batch.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "big.png: velkori was killed by SIGKILL (Killed)\n");
  EXPECT_EQ(ws.Read("big_spinning.png"), old);
  EXPECT_EQ(Temporaries(ws), std::set<std::string>{});
}

// A batch killed outright cannot clean up: the next one in that folder
// removes what it left, and the old sheet is there until then.
TEST(KeptSheets, TemporariesOfAKilledBatchGoWithTheNextRun) {
  Workspace ws;
  SlowRedo redo = StartSlowRedo(ws);
  const Bytes& old = redo.old;
  Batch& batch = *redo.batch;
  const pid_t child = redo.child;
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(batch.Pid(), SIGKILL), 0);
  batch.Wait();
  ASSERT_EQ(kill(child, SIGKILL), 0);  // the orphan, now init's
  while (kill(child, 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ws.Read("big_spinning.png"), old);
  const std::set<std::string> left = Temporaries(ws);
  ASSERT_EQ(left.size(), 2u) << "the killed batch left no temporaries to clean: "
                             << ::testing::PrintToString(left);

  ws.Write("small.png", NoiseTexture(8, 8, 7));
  const RunResult r = RunBatch(ws, {"-f", "2", "small.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Temporaries(ws), std::set<std::string>{});
  EXPECT_EQ(ws.Read("big_spinning.png"), old);
}

// Only temporaries of a batch that is gone are removed: not those of one
// that runs (here the test itself stands for it), nor files that merely
// look alike.
TEST(KeptSheets, OnlyStaleTemporariesAreRemoved) {
  Workspace ws;
  const pid_t dead = fork();
  if (dead == 0) {
    _exit(0);
  }
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(getpid());
  const Bytes some{'x'};
  ws.Write(".a.velkori-tmp-" + d + "-0_spinning.png", some);
  ASSERT_EQ(symlink("/nowhere", ws.Path(".a.velkori-tmp-" + d + "-0.texture").c_str()), 0);
  ws.Write(".b.velkori-tmp-" + live + "-0_spinning.png", some);
  ws.Write(".c.velkori-tmp-" + d + "-0.png", some);      // no suffix a batch makes
  ws.Write(".c.velkori-tmp-" + d + "-1.texture", some);  // a file, where a batch makes a link
  ws.Write("n.png", NoiseTexture(8, 8, 8));
  const RunResult r = RunBatch(ws, {"-f", "2", "n.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Temporaries(ws), (std::set<std::string>{".b.velkori-tmp-" + live + "-0_spinning.png",
                                                    ".c.velkori-tmp-" + d + "-0.png",
                                                    ".c.velkori-tmp-" + d + "-1.texture"}));
}

// Two batches over one folder, one of them stopped: the other's sheets
// all arrive whole, and the stopped one removes only its own temporaries.
TEST(KeptSheets, StoppingOneOfTwoBatchesLeavesTheOthersSheets) {
  Workspace ws;
  const std::map<std::string, Bytes> old = TwentyGoodSheets(ws);
  const std::map<std::string, ino_t> inodes = Inodes(ws, old);
  const std::vector<int> two = FirstTwoProcessors();
  const std::vector<std::string> args{"--force", "-f", std::to_string(kNewFrames), "."};
  Batch whole(ws, Launch{.args = args, .processors = two});
  Batch stopped(ws, Launch{.args = args, .processors = two});
  ASSERT_TRUE(WaitForReplaced(ws, stopped, inodes, 4));
  ASSERT_EQ(kill(stopped.Pid(), SIGTERM), 0);
  EXPECT_EQ(stopped.Wait().status, 143);
  const RunResult r = whole.Wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("velkori-batch: 20 written, 0 failed"), std::string::npos) << r.err;
  EXPECT_EQ(CountNewSheets(ws, old), 20);
  EXPECT_EQ(Temporaries(ws), std::set<std::string>{});
}

}  // namespace
}  // namespace velkori::batchtest

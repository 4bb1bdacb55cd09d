// The sheet as a file that other names, other runs and signals reach: a
// sheet path that names the texture leaves both untouched; runs on one sheet
// follow one another; an interrupted run leaves its sheet empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "common/limits.h"
#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

using testlimits::Affinity;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- one file, two names

struct SameFileCase {
  const char* label;
  std::function<void(const Workspace&)> setup;  // the texture t.png is already there
  std::string texture;                          // the argument
  std::string sheet;                            // the sheet path the tool derives
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.label; }

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

// What a path is, without following it: the link's target, or the file's
// bytes and link count.
std::string Describe(const Workspace& ws, const std::string& rel) {
  const fs::path p = ws.Path(rel);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (!fs::exists(st)) {
    return "absent";
  }
  if (fs::is_symlink(st)) {
    return "link to " + fs::read_symlink(p).string();
  }
  const Bytes b = ws.Read(rel);
  return std::to_string(b.size()) + " bytes, " + std::to_string(fs::hard_link_count(p)) +
         " links, first " + std::to_string(b.empty() ? -1 : b[0]);
}

TEST_P(SameFile, RefusesAndLeavesBothAsTheyWere) {
  const SameFileCase& c = GetParam();
  Workspace ws;
  ws.Write("t.png", NoiseTexture(8, 8, 3));
  c.setup(ws);
  const std::set<std::string> files = ws.Files();
  const std::string texture = Describe(ws, c.texture);
  const std::string sheet = Describe(ws, c.sheet);
  const Bytes bytes = ws.Read("t.png");

  const RunResult r = ws.Run({c.texture});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "velkori: the sheet " + c.sheet + " would overwrite its texture " + c.texture + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ws.Files(), files);
  EXPECT_EQ(Describe(ws, c.texture), texture);
  EXPECT_EQ(Describe(ws, c.sheet), sheet);
  EXPECT_EQ(ws.Read("t.png"), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Links, SameFile,
    ::testing::Values(SameFileCase{"SheetIsALinkToTheTexture",
                                   [](const Workspace& ws) {
                                     fs::create_symlink("t.png", ws.Path("t_spinning.png"));
                                   },
                                   "t.png", "t_spinning.png"},
                      SameFileCase{"SheetIsAnAbsoluteLinkToTheTexture",
                                   [](const Workspace& ws) {
                                     fs::create_symlink(ws.Path("t.png"),
                                                        ws.Path("t_spinning.png"));
                                   },
                                   "t.png", "t_spinning.png"},
                      SameFileCase{"SheetIsAHardLinkToTheTexture",
                                   [](const Workspace& ws) {
                                     fs::create_hard_link(ws.Path("t.png"),
                                                          ws.Path("t_spinning.png"));
                                   },
                                   "t.png", "t_spinning.png"},
                      SameFileCase{"BothAreLinksToOneFile",
                                   [](const Workspace& ws) {
                                     fs::create_directory(ws.Path("art"));
                                     fs::create_symlink("../t.png", ws.Path("art/w.png"));
                                     fs::create_symlink("../t.png", ws.Path("art/w_spinning.png"));
                                   },
                                   "art/w.png", "art/w_spinning.png"},
                      SameFileCase{"SheetThroughALinkedDirectory",
                                   [](const Workspace& ws) {
                                     fs::create_directory(ws.Path("d"));
                                     fs::rename(ws.Path("t.png"), ws.Path("d/t.png"));
                                     fs::create_symlink("d", ws.Path("e"));
                                     fs::create_symlink("../e/t.png", ws.Path("d/t_spinning.png"));
                                     ws.Write("t.png", {});  // compared as unchanged, empty
                                   },
                                   "e/t.png", "e/t_spinning.png"},
                      // The texture names the sheet, which does not exist yet: the file
                      // made for the sheet is removed again.
                      SameFileCase{"TextureIsALinkToItsMissingSheet",
                                   [](const Workspace& ws) {
                                     fs::create_symlink("u_spinning.png", ws.Path("u.png"));
                                   },
                                   "u.png", "u_spinning.png"}),
    [](const ::testing::TestParamInfo<SameFileCase>& info) { return info.param.label; });

// A sheet path that links to some other file is followed, as any output
// path is.
TEST(SheetLink, ToAnotherFileIsFollowed) {
  Workspace ws;
  ws.Write("t.png", NoiseTexture(8, 8, 3));
  ws.Write("elsewhere.png", {1, 2, 3});
  fs::create_symlink("elsewhere.png", ws.Path("t_spinning.png"));
  const RunResult r = ws.Run({"t.png", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_symlink(ws.Path("t_spinning.png")));
  const ReadPNGResult png = ReadPNG(ws.Read("elsewhere.png"));
  EXPECT_EQ(png.error, "");
  EXPECT_EQ(png.height, 16u);
}

// ---------------------------------------------------------------- runs on one sheet

// Holds an exclusive lock on a file, as a run of the tool does on its sheet.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& p) : fd_(open(p.c_str(), O_RDWR | O_CLOEXEC)) {
    ok_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void Release() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Whether some process holds an exclusive lock on p.
bool Locked(const fs::path& p) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits up to ten seconds for `ready`; false if it never came.
bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 10000; ++i) {
    if (ready()) {
      return true;
    }
    Sleep(1);
  }
  return false;
}

// Whether process pid waits for a lock, as /proc/locks shows it ("-> FLOCK
// ... PID ..."); false when that cannot be read.
bool WaitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string pidWord = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(pidWord) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A run started on a sheet that holds another run's bytes and that this test
// keeps locked, once it waits for the lock.
class LockedSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.Write("t.png", NoiseTexture(16, 16, 5));
    ws_.Write("t_spinning.png", {7, 7, 7});
    lock_ = std::make_unique<HeldLock>(ws_.Path("t_spinning.png"));
    ASSERT_TRUE(lock_->ok());
    pid_ = ws_.Start({"t.png", "4"});
    if (!WaitFor([&] { return WaitsForALock(pid_) || !Running(pid_); }) || !Running(pid_)) {
      lock_->Release();
      const RunResult r = ws_.Wait(pid_);
      GTEST_SKIP() << "no waiter in /proc/locks; the run ended with " << r.status << ": " << r.out;
    }
  }

  Workspace ws_;
  std::unique_ptr<HeldLock> lock_;
  pid_t pid_ = -1;
};

// A run waits for the lock before it empties the sheet: another run's
// bytes stay while it waits.
TEST_F(LockedSheet, WaitsForTheRunThatHoldsIt) {
  EXPECT_EQ(ws_.Read("t_spinning.png"), Bytes({7, 7, 7}));
  lock_->Release();
  const RunResult r = ws_.Wait(pid_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadPNG(ws_.Read("t_spinning.png")).height, 64u);
}

// While the run waits, the texture's name is moved onto a hard link of the
// sheet: once it has the lock the run finds the sheet to be its texture,
// refuses, and leaves the file as it was.
TEST_F(LockedSheet, TextureMovedOntoTheSheetMeanwhileIsRefused) {
  fs::create_hard_link(ws_.Path("t_spinning.png"), ws_.Path("t.new"));
  fs::rename(ws_.Path("t.new"), ws_.Path("t.png"));
  lock_->Release();
  const RunResult r = ws_.Wait(pid_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "velkori: the sheet t_spinning.png would overwrite its texture t.png\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ws_.Read("t_spinning.png"), Bytes({7, 7, 7}));
  EXPECT_EQ(fs::hard_link_count(ws_.Path("t.png")), 2u);
}

// Two runs with different counts on one sheet, the second started while the
// first holds the sheet: both succeed, and the file is the second run's
// sheet, whole, with nothing of the first after it.
TEST(SheetLock, ConcurrentRunsFollowOneAnother) {
  Workspace ref;
  ref.Write("t.png", NoiseTexture(256, 256, 9));
  ASSERT_EQ(ref.Run({"t.png", "8"}).status, 0);
  const Bytes second = ref.Read("t_spinning.png");

  Workspace ws;
  ws.Write("t.png", NoiseTexture(256, 256, 9));
  const pid_t first = ws.Start({"t.png", "64"});
  ASSERT_TRUE(WaitFor([&] { return Locked(ws.Path("t_spinning.png")); }));
  const RunResult r2 = ws.Run({"t.png", "8"});
  const RunResult r1 = ws.Wait(first);
  EXPECT_EQ(r1.status, 0) << r1.out;
  EXPECT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(r1.err + r2.err, "");
  EXPECT_EQ(ws.Read("t_spinning.png"), second);
}

// ---------------------------------------------------------------- interrupts

class Interrupted : public ::testing::TestWithParam<int> {};

// Caught while the sheet is being written, the run ends by the signal and
// leaves the sheet empty. Four right-angle frames of noise take little to
// render and, on one processor, most of a second to compress and write.
TEST_P(Interrupted, WhileWritingLeavesTheSheetEmpty) {
  const int sig = GetParam();
  Workspace ws;
  ws.Write("t.png", NoiseTexture(1024, 1024, 11));
  const Affinity oneProcessor(1);
  ASSERT_TRUE(oneProcessor.ok());
  const pid_t pid = ws.Start({"t.png", "4"});
  const bool writing = WaitFor([&] {
    std::error_code ec;
    return fs::file_size(ws.Path("t_spinning.png"), ec) > 0 && !ec;
  });
  ASSERT_TRUE(writing);
  kill(pid, sig);
  const RunResult r = ws.Wait(pid);
  if (r.status == 0) {
    GTEST_SKIP() << "the run ended before the signal came";
  }
  EXPECT_EQ(r.status, 128 + sig);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ws.Read("t_spinning.png").empty());
}

// Caught while waiting for another run's lock, the run leaves that run's
// sheet alone.
TEST_P(Interrupted, WhileWaitingForTheLockLeavesTheSheetAlone) {
  const int sig = GetParam();
  Workspace ws;
  ws.Write("t.png", NoiseTexture(16, 16, 5));
  ws.Write("t_spinning.png", {7, 7, 7});
  const HeldLock lock(ws.Path("t_spinning.png"));
  ASSERT_TRUE(lock.ok());
  const pid_t pid = ws.Start({"t.png"});
  Sleep(200);
  kill(pid, sig);
  const RunResult r = ws.Wait(pid);
  EXPECT_EQ(r.status, 128 + sig);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ws.Read("t_spinning.png"), Bytes({7, 7, 7}));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace velkori::tooltest

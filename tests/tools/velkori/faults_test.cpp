// Faults on the way out: the disk fills up, or the file-size limit is
// reached, in the middle of the sheet. The tool must print "write PATH:
// reason" and exit with 1, and the file must hold exactly the bytes written
// before the failure: a prefix of the sheet that a roomy disk gets. Writes
// cut short at the edge of the free space are retried, and the retry is what
// meets the error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "common/limits.h"
#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

using testlimits::FileSizeLimit;

// A 64 x 64 texture of noise: its 16-frame sheet makes a file of some
// hundreds of kilobytes.
Bytes Texture() { return NoiseTexture(64, 64, 7); }

// The file a roomy disk gets.
Bytes FullSheet() {
  Workspace ws;
  ws.Write("t.png", Texture());
  const RunResult r = ws.Run({"t.png"});
  EXPECT_EQ(r.status, 0) << r.out;
  return ws.Read("t_spinning.png");
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A tmpfs of `bytes` mounted on `dir` in a mount namespace of this test
// process (so that nothing is left mounted if the test dies), or plainly
// when no namespace can be made; unmounted again at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
    if (geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    if (unshare(CLONE_NEWNS) == 0) {
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  // Makes the mounted disk read-only.
  bool MakeReadOnly() const {
    return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
  }
  ~SmallDisk() {
    if (mounted_) {
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

TEST(FullDisk, ReportsNoSpaceAndKeepsWhatWasWritten) {
  const Bytes full = FullSheet();
  ASSERT_GT(full.size(), 200000u);
  Workspace ws;
  std::filesystem::create_directory(ws.Path("disk"));
  // 16 pages: the texture takes a few, the sheet runs out of the rest.
  const SmallDisk disk(ws.Path("disk").string(), size_t{64} * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << "no small disk for this test: " << disk.why();
  }
  ws.Write("disk/t.png", Texture());
  ASSERT_EQ(ws.Read("disk/t.png"), Texture());
  const RunResult r = ws.Run({"disk/t.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "write disk/t_spinning.png: no space left on device\n");
  EXPECT_EQ(r.err, "");
  const Bytes part = ws.Read("disk/t_spinning.png");
  EXPECT_GT(part.size(), 8u);
  EXPECT_LT(part.size(), full.size());
  EXPECT_TRUE(IsPrefix(part, full)) << part.size() << " bytes that are not the sheet's first";
}

// The sheet cannot even be created: the texture is not opened.
TEST(ReadOnlyDisk, ReportsTheOutputThatCannotBeCreated) {
  Workspace ws;
  std::filesystem::create_directory(ws.Path("disk"));
  const SmallDisk disk(ws.Path("disk").string(), size_t{64} * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << "no small disk for this test: " << disk.why();
  }
  ws.Write("disk/t.png", Texture());
  ASSERT_TRUE(disk.MakeReadOnly());
  const RunResult r = ws.Run({"disk/t.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open disk/t_spinning.png: read-only file system\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(ws.Exists("disk/t_spinning.png"));
  EXPECT_EQ(ws.Read("disk/t.png"), Texture());
}

// The limit cuts one write short; the retry fails with EFBIG, which is
// reported like any failed write rather than the signal ending the tool.
TEST(FileSizeLimit, ReportsFileTooLargeAndKeepsTheFirstBytes) {
  const Bytes full = FullSheet();
  constexpr rlim_t kLimit = 100001;  // inside the image data, not on a chunk edge
  ASSERT_GT(full.size(), kLimit);
  Workspace ws;
  ws.Write("t.png", Texture());
  RunResult r;
  {
    const FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    r = ws.Run({"t.png"});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "write t_spinning.png: file too large\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ws.Read("t_spinning.png"), Bytes(full.begin(), full.begin() + kLimit));
}

// ---------------------------------------------------------------- memory after the first writes

struct AfterWritesCase {
  const char* label;
  uint32_t side;    // a side x side noise texture, 16 frames
  int writes;       // writes to the sheet before allocations fail
  size_t failFrom;  // the smallest allocation that fails; 0: all of them
};

void PrintTo(const AfterWritesCase& c, std::ostream* os) { *os << c.label; }

class MemoryAfterWrites : public ::testing::TestWithParam<AfterWritesCase> {};

// Memory runs out once part of the sheet is written, at the same point on
// every run (a preloaded library fails allocations from then on, on one
// processor): the run prints the out-of-memory line and, as after every
// failure but a failed write, leaves the sheet empty.
TEST_P(MemoryAfterWrites, LeavesTheSheetEmpty) {
#if !defined(VELKORI_FAIL_ALLOC_LIB)
  GTEST_SKIP() << "no library to preload in this build";
#else
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "the sanitizers' runtimes must come first among the libraries";
  }
  const AfterWritesCase& c = GetParam();
  Workspace ws;
  ws.Write("t.png", NoiseTexture(c.side, c.side, 7));
  const std::string mark = ws.Path("failing").string();
  const testlimits::Affinity oneProcessor(1);
  ASSERT_TRUE(oneProcessor.ok());
  setenv("VELKORI_TEST_WRITES", std::to_string(c.writes).c_str(), 1);
  setenv("VELKORI_TEST_MARK", mark.c_str(), 1);
  setenv("VELKORI_TEST_FAIL_FROM", std::to_string(c.failFrom).c_str(), 1);
  setenv("LD_PRELOAD", VELKORI_FAIL_ALLOC_LIB, 1);
  const RunResult r = ws.Run({"t.png"});
  unsetenv("LD_PRELOAD");
  unsetenv("VELKORI_TEST_MARK");
  unsetenv("VELKORI_TEST_FAIL_FROM");
  unsetenv("VELKORI_TEST_WRITES");
  ASSERT_TRUE(std::filesystem::exists(mark)) << "fewer than " << c.writes << " writes: " << r.out;
  if (r.status == 0) {
    GTEST_SKIP() << "the run allocated nothing after its first " << c.writes << " writes";
  }
  EXPECT_EQ(r.status, 1) << "an exit status of 128 + N is signal N";
  EXPECT_EQ(r.out, "velkori: out of memory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ws.Read("t_spinning.png").empty());
#endif
}

// The signature and header are the first write; then the image data is
// written as it is compressed. Blocks of a kilobyte and more run out first,
// and the failure comes back as an error; when even the smallest one fails,
// as an exception, or where none can be thrown, through the last resort.
INSTANTIATE_TEST_SUITE_P(Table, MemoryAfterWrites,
                         ::testing::Values(AfterWritesCase{"AfterTheHeader", 64, 1, 1024},
                                           AfterWritesCase{"InTheImageData", 128, 3, 1024},
                                           AfterWritesCase{"NothingLeftAfterTheHeader", 64, 1, 0},
                                           AfterWritesCase{"NothingLeftInTheImageData", 128, 3, 0}),
                         [](const ::testing::TestParamInfo<AfterWritesCase>& info) {
                           return std::string(info.param.label);
                         });

// A sheet that is a FIFO whose reader leaves after the signature: the next
// write fails with EPIPE and is reported, where a run that also held the
// FIFO open for reading would wait for ever with the pipe full.
TEST(FifoSheet, ReaderThatLeavesGivesBrokenPipe) {
  ASSERT_GT(FullSheet().size(), 200000u);  // far more than a pipe holds
  Workspace ws;
  ws.Write("t.png", Texture());
  ASSERT_EQ(mkfifo(ws.Path("t_spinning.png").c_str(), 0644), 0);
  // The run's open and this one wait for each other.
  const pid_t pid = ws.Start({"t.png"});
  const int reader = open(ws.Path("t_spinning.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  uint8_t head[8];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = read(reader, head + got, sizeof head - got);
    ASSERT_GT(n, 0) << "the run wrote no signature";
    got += static_cast<size_t>(n);
  }
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), std::begin(kSignature)));
  close(reader);
  // A run that waits for ever is stopped after half a minute and fails here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Running(pid) && std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  kill(pid, SIGKILL);
  const RunResult r = ws.Wait(pid);
  EXPECT_EQ(r.status, 1) << "an exit status of 128 + N is signal N";
  EXPECT_EQ(r.out, "write t_spinning.png: broken pipe\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace velkori::tooltest

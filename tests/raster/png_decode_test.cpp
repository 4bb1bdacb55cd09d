// The PNG decoder as a reader of streams: other chunks skipped, image data
// split anywhere, nothing read after IEND, read failures, Sources and file
// descriptors. Pictures are in png_pixels_test.cpp, failures in
// png_decode_failures_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "clone/clone.h"
#include "raster/png_decode_common.h"
#include "raster/raster.h"

// Pictures too large to allocate are part of the tests: under
// AddressSanitizer the allocation must fail with nullptr, as it does in libc.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime looks this name up.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace velkori::raster {
namespace {

using namespace decodetest;  // NOLINT(google-build-using-namespace)

// ------------------------------------------------ stream structure

TEST(DecodePNG, SkipsOtherChunksAndSplitsImageDataAnywhere) {
  // Compressed once as a whole and cut up afterwards, so the chunk borders fall inside the zlib
  // header, the deflate data and the closing checksum alike.
  const Bytes z = craft::Zlib(Gray2x2Raw());
  // The stream opens its image data with an empty IDAT, which must not be taken for the end of the
  // data. The chunk before it holds 70000 bytes, more than a 16-bit length could express, and has
  // to be skipped in full.
  Bytes png = Cat({craft::Signature(), craft::Ihdr({2, 2, 8, 0}), Chunk("gAMA", {0, 1, 0x86, 0xa0}),
                   Chunk("zzZZ", Bytes(70000, 7)), Chunk("IDAT", {})});
  for (uint8_t b : z) {  // one byte per IDAT, with empty ones between
    png = Cat({png, Chunk("IDAT", {b}), Chunk("IDAT", {})});
  }
  // Deliberately read past, where the PNG standard would refuse the stream: an
  // unknown critical chunk and a chunk type that is not four letters.
  png = Cat({png, Chunk("tEXt", {'a', 0, 'b'}), Chunk("ABCD", {1}),
             Chunk(std::string_view("a1#\0", 4), {9}), craft::Iend()});
  PicturePtr pic = MustDecode(png);
  ASSERT_NE(pic, nullptr);
  // The model is asserted before the pixels are read: with one byte per pixel the 2 by 2 picture
  // is exactly the four bytes compared below.
  ASSERT_EQ(pic->model, Model::Gray);
  EXPECT_EQ(Bytes(pic->pixels.Data(), pic->pixels.Data() + 4), (Bytes{1, 2, 3, 4}));
}

// A Source that hands out a few bytes per call and counts what it gave.
class TrickleSource : public Source {
 public:
  // Keeps its own copy of the bytes, so a temporary can be passed in. A negative failAt means that
  // reads don't fail; otherwise err is the errno value that the failing read leaves behind.
  TrickleSource(Bytes bytes, int64_t perCall, int64_t failAt = -1, int err = 0)
      : bytes_(std::move(bytes)), perCall_(perCall), failAt_(failAt), err_(err) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    // Once the position has reached failAt, later reads fail again in the same way. errno is set
    // because the decoder's message is expected to name the cause, such as "input/output error"
    // for EIO.
    if (failAt_ >= 0 && pos_ >= failAt_) {
      errno = err_;
      return -1;
    }
    // At the end of the bytes this comes to 0, which is how a source says that the stream is over.
    int64_t k = std::min({n, perCall_, static_cast<int64_t>(bytes_.size()) - pos_});
    if (failAt_ >= 0) {
      // Shortens the last good read so that the failure falls exactly on failAt. With 5 bytes per
      // call and failAt 9, large requests get 5 bytes, then 4, then the failure.
      k = std::min(k, failAt_ - pos_);
    }
    std::memcpy(buf, bytes_.data() + pos_, static_cast<size_t>(k));
    pos_ += k;
    return k;
  }
  int64_t consumed() const { return pos_; }

 private:
  Bytes bytes_;
  int64_t perCall_;
  int64_t failAt_;
  int err_;
  int64_t pos_ = 0;
};

TEST(DecodePNG, ReadsNothingAfterIEND) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  // The largest value puts no limit of its own on a read, so the decoder gets as much as it asks
  // for. If it asked for more than it needs, part of the 100 bytes behind IEND would show up in
  // consumed().
  for (int64_t perCall : {1, 3, 1 << 20}) {
    TrickleSource src(Cat({png, Bytes(100, 0xee)}), perCall);
    auto r = DecodePNG(src, "t.png");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(src.consumed(), static_cast<int64_t>(png.size())) << perCall << " per call";
  }
}

TEST(DecodePNG, ReadFailureAfterTheSignatureNamesThePath) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  // The offsets pick different places: 8 is the first byte after the signature, 9 lies in IHDR's
  // length, 20 in its data, 33 is the start of the next chunk, 40 is in that chunk's type, and the
  // last one is the final byte of IEND's checksum.
  for (int64_t at : {int64_t{8}, int64_t{9}, int64_t{20}, int64_t{33}, int64_t{40},
                     static_cast<int64_t>(png.size()) - 1}) {
    TrickleSource src(png, 5, at, EIO);
    auto r = DecodePNG(src, "dir/tex.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "read dir/tex.png: input/output error") << "failing at " << at;
  }
  TrickleSource early(png, 5, 4, EIO);  // inside the signature: not a PNG stream at all
  auto r = DecodePNG(early, "dir/tex.png");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "image: unknown format");
}

// ------------------------------------------------ the header callback

// Signature and IHDR.
constexpr int64_t kThroughIHDR = 8 + 25;

TEST(DecodePNG, OnHeaderSeesTheBoundsBeforeAnythingAfterIHDRIsRead) {
  // Two rows, each with a filter byte and three RGB pixels of 3 bytes: 2 * (1 + 9) = 20 bytes.
  const Bytes png = Png({3, 2, 8, 2}, Bytes(size_t{2} * (1 + 9), 0), {Chunk("gAMA", {0, 0, 0, 1})});
  CountingSource src(png);
  int calls = 0;
  DecodeOptions options;
  options.OnHeader = [&](const Rectangle& bounds) -> Result<void> {
    ++calls;
    EXPECT_EQ(bounds, Rect(0, 0, 3, 2));
    // Checked while the decoder is still inside its call: 33 bytes, which are 8 of signature and
    // 25 of IHDR (length 4, type 4, data 13, checksum 4). A caller can thus refuse a picture by
    // its size before the rest of the input is touched.
    EXPECT_EQ(src.given(), kThroughIHDR);
    return {};
  };
  const auto r = DecodePNG(src, "t.png", options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.value()->bounds, Rect(0, 0, 3, 2));
}

TEST(DecodePNG, OnHeaderErrorEndsTheDecodeWithIt) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  CountingSource src(png);
  DecodeOptions options;
  options.OnHeader = [](const Rectangle&) -> Result<void> {
    // Kind and text have nothing to do with PNG, so the checks below show that the decoder hands a
    // callback's error back as it is, without a prefix or the path.
    return Error{ErrorKind::TooLarge, "velkori: sheet too large: 16 frames of 2x2"};
  };
  const auto r = DecodePNG(src, "t.png", options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(r.error().text, "velkori: sheet too large: 16 frames of 2x2");
  EXPECT_EQ(src.given(), kThroughIHDR);
}

TEST(DecodePNG, OnHeaderIsNotCalledForAHeaderThatFails) {
  DecodeOptions options;
  bool called = false;
  options.OnHeader = [&](const Rectangle&) -> Result<void> {
    called = true;
    return {};
  };
  // A width of 0, a bit depth of 3, and a 2 in the fifth header field: each is refused before the
  // callback. The flag is never reset, so the one check after the loop covers the three of them.
  for (const Header& h : {Header{0, 2, 8, 0}, Header{2, 2, 3, 0}, Header{2, 2, 8, 0, 2}}) {
    const Bytes png = Png(h, Gray2x2Raw());
    CountingSource src(png);
    EXPECT_FALSE(DecodePNG(src, "t.png", options).ok());
  }
  EXPECT_FALSE(called);
}

// ------------------------------------------------ file descriptors

class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    // mkstemp replaces the X characters in place and creates the file, which is why it gets the
    // string's own buffer; afterwards path_ holds the real name.
    path_ = ::testing::TempDir() + "png_decode_XXXXXX";
    const int fd = mkstemp(path_.data());
    // EXPECT and not ASSERT, as a constructor can't be left by the return that ASSERT makes.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DecodePNGFile, StopsAtIEND) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  TempFile file(Cat({png, Bytes(1000, 0xab)}));
  const int fd = open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = DecodePNGFile(fd, file.path());
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Seeking by 0 from the current position moves nothing and reports the offset. It stands right
  // behind IEND, so whoever reads the descriptor next finds the 1000 bytes that follow.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(png.size()));
  close(fd);
}

TEST(DecodePNGFile, DirectoryIsNotAPNGStream) {
  // Opening a directory for reading succeeds; it is reading from it that fails. That happens
  // within the signature, so the result is an unknown format and not a read error.
  const int fd = open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto r = DecodePNGFile(fd, ::testing::TempDir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "image: unknown format");
  close(fd);
}

TEST(DecodePNGFile, UnexpectedEOFInAFile) {
  const Bytes png = Png({2, 2, 8, 0}, Gray2x2Raw());
  // The missing three bytes belong to IEND's checksum. The pixels are complete by then, yet the
  // decode must still fail.
  TempFile file(Bytes(png.begin(), png.end() - 3));
  const int fd = open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = DecodePNGFile(fd, file.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "unexpected EOF");
  close(fd);
}

// Atomic because the signal handler changes it while the test's own code reads and resets it.
std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1); }

// Signals that arrive while the decoder waits on a pipe interrupt its reads
// (the handler is installed without SA_RESTART); the reads are retried.
TEST(DecodePNGFile, RetriesInterruptedReads) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = CountInterruption;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Samples s{5, 5, 8, 3, std::vector<uint32_t>(75, 9)};
  const Bytes png = Png({5, 5, 8, 2}, craft::Scanlines(s, false));
  // The signal has to reach the thread that decodes. One sent to the process as a whole could be
  // delivered to the writer and interrupt nothing.
  const pthread_t reader = pthread_self();
  interruptions = 0;
  std::thread writer([&] {
    // In each round the first pause lets the decoder empty the pipe and block in a read, the
    // signal then interrupts that read, and the second pause gives it time to start again before
    // up to 16 more bytes arrive.
    for (size_t i = 0; i < png.size(); i += 16) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      const size_t n = std::min<size_t>(16, png.size() - i);
      EXPECT_EQ(write(fds[1], png.data() + i, n), static_cast<ssize_t>(n));
    }
    // A decoder that wanted more bytes than the stream holds would now see the end of the pipe
    // instead of waiting forever.
    close(fds[1]);
  });
  auto r = DecodePNGFile(fds[0], "pipe");
  // Joined before the first ASSERT on the result, because destroying a thread that is still
  // joinable ends the program. The read end stays open until then, so the writer can't run into a
  // broken pipe if decoding stops early.
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_EQ(PremulAt(*r.value(), 4, 4), (std::array<uint8_t, 4>{9, 9, 9, 255}));
}

// ------------------------------------------------ paths

// The descriptor the decoder has open on path, or -1.
int OpenDescriptorOn(const std::string& path) {
  // Tries the numbers 0 to 1023 and compares where each link under /proc/self/fd points. A number
  // that isn't open makes readlink fail and is passed over. readlink adds no terminating zero, so
  // the length it returns bounds the string.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      return fd;
    }
  }
  return -1;
}

// The same picture as through a descriptor; the file is open read-only and
// close-on-exec while it is read, and closed afterwards.
TEST(DecodePNGPath, DecodesTheFileAndClosesIt) {
  Samples s{5, 3, 8, 3, std::vector<uint32_t>(45, 7)};
  TempFile file(Png({5, 3, 8, 2}, craft::Scanlines(s, false)));
  char real[4096];
  // The links under /proc show resolved paths, so the name has to be resolved as well; a temporary
  // folder reached through a symbolic link would otherwise never match.
  ASSERT_NE(realpath(file.path().c_str(), real), nullptr);
  int flags = -1;
  int mode = -1;
  DecodeOptions options;
  // The callback is used as a window into the decode: it runs after IHDR has been read and before
  // the rest, when the file must be open.
  options.OnHeader = [&](const Rectangle&) -> Result<void> {
    const int fd = OpenDescriptorOn(real);
    if (fd >= 0) {
      flags = fcntl(fd, F_GETFD);
      mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    }
    return {};
  };
  auto r = DecodePNGFile(std::string_view(file.path()), options);
  ASSERT_TRUE(r.ok()) << r.error();
  // Needed besides the next check: -1 has all its bits set, so the close-on-exec test would pass
  // even if no descriptor had been found.
  EXPECT_NE(flags, -1) << "no descriptor open on the file while it was read";
  EXPECT_TRUE((flags & FD_CLOEXEC) != 0);
  EXPECT_EQ(mode, O_RDONLY);
  EXPECT_EQ(OpenDescriptorOn(real), -1) << "the file was left open";
  EXPECT_EQ(PremulAt(*r.value(), 4, 2), (std::array<uint8_t, 4>{7, 7, 7, 255}));
}

struct PathCase {
  const char* label;
  std::string path;
  ErrorKind kind;
  // The errno value behind a system failure, or 0 when the path could be opened and its contents
  // were at fault.
  int err;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.label; }

class DecodePNGPathFailure : public ::testing::TestWithParam<PathCase> {};

TEST_P(DecodePNGPathFailure, NamesThePath) {
  const PathCase& c = GetParam();
  auto r = DecodePNGFile(c.path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, c.kind) << r.error();
  EXPECT_EQ(r.error().err, c.err);
  EXPECT_EQ(r.error().text, c.text);
}

// The first three paths and the last fail before there is anything to read; "/" and "/dev/null" do
// open, so they fail as streams without a PNG signature. The last path holds a NUL, at which a C
// string would end and name the file "a" instead. Both of its strings need an explicit length for
// the same reason: 5 for "open ", 3 for the path and 18 for the rest make 26.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodePNGPathFailure,
    ::testing::Values(
        PathCase{"Missing", "no/such/t.png", ErrorKind::System, ENOENT,
                 "open no/such/t.png: no such file or directory"},
        PathCase{"Empty", "", ErrorKind::System, ENOENT, "open : no such file or directory"},
        PathCase{"ThroughAFile", "/dev/null/t.png", ErrorKind::System, ENOTDIR,
                 "open /dev/null/t.png: not a directory"},
        PathCase{"Directory", "/", ErrorKind::NotPNG, 0, "image: unknown format"},
        PathCase{"EmptyFile", "/dev/null", ErrorKind::NotPNG, 0, "image: unknown format"},
        PathCase{"HoldsANul", std::string("a\0b", 3), ErrorKind::System, EINVAL,
                 std::string("open a\0b: invalid argument", 26)}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velkori::raster

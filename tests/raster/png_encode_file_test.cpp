// EncodePNGFile: the one-call encode to a path. The file holds EncodePNG's
// bytes of the picture with straight alpha, reads back through the decoder
// (from memory and from the path), and every failure leaves it empty with
// its one line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/limits.h"
#include "common/noise.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;
using testnoise::Noise;

// The process id keeps test runs that share a temporary folder apart; within one run the name has
// to be unique. Nothing is created here.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/velkori_encfile_" + std::to_string(getpid()) + "_" + name;
}

// A missing file and an empty one both give no bytes, so a test that must tell them apart has to
// check for existence separately.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file removed when the test ends.
struct TempFile {
  // Sets the path without creating the file, so a test can begin with or without one there. The
  // destructor's unlink does no harm if the file never came to be.
  explicit TempFile(const std::string& name) : path(TempPath(name)) {}
  ~TempFile() { unlink(path.c_str()); }
  // A copy would remove the same file a second time, and possibly while the other object still
  // needs it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path;
};

template <class Image>
void FillNoise(Image& img, uint32_t seed, bool opaque) {
  // The generator starts from the given seed, so a picture has the same pixels in each run and a
  // failure can be repeated.
  Noise n(seed);
  for (int64_t y = img.bounds.min.y; y < img.bounds.max.y; ++y) {
    for (int64_t x = img.bounds.min.x; x < img.bounds.max.x; ++x) {
      const uint8_t a = opaque ? 255 : n.Next();
      // Premultiplied colour never exceeds its alpha.
      const auto c = [&] {
        const uint8_t v = n.Next();
        // Scales colour by alpha and rounds down: 200 with alpha 128 gives 25600 / 255 = 100.
        // Straight pictures take the value as drawn, even above their alpha.
        return img.model == Model::Premul ? static_cast<uint8_t>(v * a / 255) : v;
      };
      // The elements of a braced list are evaluated from left to right, so the three draws go to
      // red, green and blue in a fixed order.
      img.Set(x, y, {c(), c(), c(), a});
    }
  }
}

// The reference for the file tests: the stream EncodePNG writes into memory, with no file
// involved.
Bytes EncodeBytes(const StraightImage& img) {
  VectorSink sink;
  EXPECT_TRUE(EncodePNG(sink, img).ok());
  return sink.bytes;
}

// The straight pixels of a decoded 8-bit picture, row by row.
Bytes DecodedPixels(const Bytes& png) {
  const Result<PicturePtr> pic = DecodePNGBytes(png);
  EXPECT_TRUE(pic.ok()) << (pic.ok() ? "" : pic.error().text);
  Bytes px;
  if (!pic.ok()) {
    return px;
  }
  const Picture& p = *pic.value();
  // Either model can come back. For an opaque picture premultiplied and straight values are the
  // same, so the bytes collected below are straight ones in both cases.
  EXPECT_TRUE(p.model == Model::Straight || p.model == Model::Premul);
  const auto& rgba = static_cast<const RGBAImage&>(p);
  for (int64_t y = p.bounds.min.y; y < p.bounds.max.y; ++y) {
    for (int64_t x = p.bounds.min.x; x < p.bounds.max.x; ++x) {
      const auto v = rgba.At(x, y);
      px.insert(px.end(), v.begin(), v.end());
    }
  }
  return px;
}

// Walks the picture in the same order as DecodedPixels, so that the two results can be compared
// directly. Premultiplied pixels are converted one at a time, independently of the encoder.
template <class Image>
Bytes StraightPixels(const Image& img) {
  Bytes px;
  for (int64_t y = img.bounds.min.y; y < img.bounds.max.y; ++y) {
    for (int64_t x = img.bounds.min.x; x < img.bounds.max.x; ++x) {
      const auto v = img.model == Model::Premul ? Unpremultiply(img.At(x, y)) : img.At(x, y);
      px.insert(px.end(), v.begin(), v.end());
    }
  }
  return px;
}

struct PictureCase {
  const char* label;
  Rectangle bounds;
  bool premul;
  bool opaque;
};

class EncodePNGFileRoundTrip : public ::testing::TestWithParam<PictureCase> {};

// The file is EncodePNG's stream of the straight picture, and decodes to it.
TEST_P(EncodePNGFileRoundTrip, ReadsBackAsTheStraightPicture) {
  const PictureCase& c = GetParam();
  const TempFile file(std::string(c.label) + ".png");
  { std::ofstream(file.path) << std::string(100000, 'x'); }  // truncated, not appended to
  Bytes want;
  Bytes pixels;
  Result<void> r;
  if (c.premul) {
    const auto img = PremulImage::Make(c.bounds);
    FillNoise(*img, 3, c.opaque);
    const auto straight = StraightImage::Make(c.bounds);
    // Turns the premultiplied picture into a straight one by a separate step, so the expected
    // stream comes from the straight overload of EncodePNG and not from the call under test.
    CopyFrame(*straight, c.bounds, *img, c.bounds.min);
    want = EncodeBytes(*straight);
    pixels = StraightPixels(*img);
    r = EncodePNGFile(file.path, *img);
  } else {
    const auto img = StraightImage::Make(c.bounds);
    FillNoise(*img, 4, c.opaque);
    want = EncodeBytes(*img);
    pixels = StraightPixels(*img);
    r = EncodePNGFile(file.path, *img);
  }
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Bytes got = ReadFile(file.path);
  EXPECT_TRUE(got == want) << "not EncodePNG's bytes of the straight picture";
  EXPECT_TRUE(DecodedPixels(got) == pixels);
  const Result<PicturePtr> fromFile = DecodePNGFile(file.path);
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().text;
  // A PNG stream stores a size but no origin, so a picture that began at -7,5 comes back at 0,0
  // with its width and height unchanged.
  EXPECT_EQ(fromFile.value()->bounds, Rect(0, 0, c.bounds.Width(), c.bounds.Height()));
}

// The noise makes the pixel data hard to compress, so the 300 by 700 picture, 840000 bytes of
// pixels, gives by far the longest stream of the table.
INSTANTIATE_TEST_SUITE_P(
    Pictures, EncodePNGFileRoundTrip,
    ::testing::Values(PictureCase{"Straight", Rect(0, 0, 40, 30), false, false},
                      PictureCase{"StraightOpaque", Rect(0, 0, 33, 17), false, true},
                      PictureCase{"Premul", Rect(0, 0, 40, 30), true, false},
                      PictureCase{"PremulOpaque", Rect(0, 0, 25, 9), true, true},
                      PictureCase{"PremulAwayFromOrigin", Rect(-7, 5, 20, 31), true, false},
                      PictureCase{"PremulManySegments", Rect(0, 0, 300, 700), true, false}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return info.param.label; });

TEST(EncodePNGFile, CreatesTheFileWithTheUmasksMode) {
  const TempFile file("mode.png");
  // A mask of 027 removes write permission for the group and everything for others, which turns
  // 0666 into the 0640 expected below. The mask belongs to the whole process, so it is put back
  // before the first check can end the test.
  const mode_t old = umask(027);
  const auto img = StraightImage::Make(Rect(0, 0, 2, 2));
  const Result<void> r = EncodePNGFile(file.path, *img);
  umask(old);
  ASSERT_TRUE(r.ok()) << r.error().text;
  struct stat st {};
  ASSERT_EQ(stat(file.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ------------------------------------------------------------ failures

struct FailureCase {
  const char* label;
  // Empty when the test should make a temporary file of its own; just those cases are checked for
  // what is left behind.
  std::string path;
  Rectangle bounds;
  bool premul;
  ErrorKind kind;
  std::string text;  // PATH stands for the path
};

class EncodePNGFileFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EncodePNGFileFailure, SaysWhyAndLeavesNothing) {
  const FailureCase& c = GetParam();
  const std::string path = c.path.empty() ? TempPath(std::string(c.label) + ".png") : c.path;
  if (c.path.empty()) {
    // Gives the file some content first, so that finding it empty afterwards proves that the
    // failed call removed it.
    std::ofstream(path) << "an earlier file";
  }
  Result<void> r;
  if (c.premul) {
    r = EncodePNGFile(path, *PremulImage::Make(c.bounds));
  } else {
    r = EncodePNGFile(path, *StraightImage::Make(c.bounds));
  }
  // Existence and contents are recorded before the file is deleted, and it is deleted before the
  // first ASSERT, so a failing check leaves nothing on disk.
  const bool exists = access(path.c_str(), F_OK) == 0;
  const Bytes left = c.path.empty() ? ReadFile(path) : Bytes{};
  if (c.path.empty()) {
    unlink(path.c_str());
  }
  ASSERT_FALSE(r.ok());
  std::string want = c.text;
  // The temporary path contains the process id and can't be written into the table, so it is
  // filled in here.
  if (const size_t at = want.find("PATH"); at != std::string::npos) {
    want.replace(at, 4, path);
  }
  EXPECT_EQ(r.error().text, want);
  EXPECT_EQ(r.error().kind, c.kind);
  if (c.path.empty()) {
    EXPECT_TRUE(exists);
    EXPECT_TRUE(left.empty()) << "the file is left empty";
  }
}

const std::string kMissingDir = "/nonexistent-velkori-dir/sheet.png";

// /dev/full can be opened but refuses writes for lack of space, which moves the failure from the
// open step to the write step. The two empty pictures show that width comes first in the message:
// 0x5, then 5x0.
INSTANTIATE_TEST_SUITE_P(
    Failures, EncodePNGFileFailure,
    ::testing::Values(FailureCase{"MissingDirectory", kMissingDir, Rect(0, 0, 2, 2), false,
                                  ErrorKind::System, "open PATH: no such file or directory"},
                      FailureCase{"ADirectory", "/", Rect(0, 0, 2, 2), true, ErrorKind::System,
                                  "open PATH: is a directory"},
                      FailureCase{"FullDevice", "/dev/full", Rect(0, 0, 2, 2), false,
                                  ErrorKind::System, "write PATH: no space left on device"},
                      FailureCase{"EmptyStraight", "", Rect(0, 0, 0, 5), false,
                                  ErrorKind::Unsupported,
                                  "png: invalid format: invalid image size: 0x5"},
                      FailureCase{"EmptyPremul", "", Rect(0, 0, 5, 0), true, ErrorKind::Unsupported,
                                  "png: invalid format: invalid image size: 5x0"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

// A write cut short by the file-size limit fails with its line, and what
// was written before is taken back.
TEST(EncodePNGFile, AFailedWriteLeavesTheFileEmpty) {
  const TempFile file("limited.png");
  const auto img = StraightImage::Make(Rect(0, 0, 200, 200));
  FillNoise(*img, 9, false);
  Result<void> r;
  {
    // The picture holds 200 * 200 * 4 = 160000 bytes of noise, so its stream goes well beyond the
    // limit of 70000. The signal for crossing the limit has to be ignored, as its default action
    // would end the process before the write could return an error. The inner block lets the limit
    // object go before the results are checked.
    const testlimits::FileSizeLimit limit(70000, SIG_IGN);
    ASSERT_TRUE(limit.ok());
    r = EncodePNGFile(file.path, *img);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::System);
  EXPECT_EQ(r.error().text, "write " + file.path + ": file too large");
  EXPECT_TRUE(ReadFile(file.path).empty());
}

}  // namespace
}  // namespace velkori::raster

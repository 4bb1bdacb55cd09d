// The PNG decoder as a stream reader: the same bytes give the same picture or
// the same failure however the source cuts them into reads (and whether the
// image data is taken whole, from memory, or streamed, from another source),
// and a read that fails anywhere in a stream is reported as that read's
// failure. Run over the inputs kept for the fuzzers (small streams of every
// kind, valid and damaged) and the PngSuite images.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "raster/png_decode_compare.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

using namespace decodecompare;  // NOLINT(google-build-using-namespace)

const std::string kCorpus = std::string(VELKORI_SOURCE_DIR) + "/fuzz/corpus/decode";
const std::string kSuite = VELKORI_PNGSUITE_DIR;

void ExpectSameInPieces(const std::string& path) {
  const Bytes bytes = ReadFile(path);
  const auto whole = DecodePNGBytes(bytes);
  for (const std::vector<int64_t>& pattern :
       {std::vector<int64_t>{1}, {1, 2, 3, 5, 7}, {4096, 1}, {65535, 3}}) {
    CutSource src(bytes, pattern);
    const auto cut = DecodePNG(src, "<memory>");
    EXPECT_EQ(Difference(whole, cut), "") << path << ", reads of " << pattern[0] << "...";
  }
}

TEST(DecodeInPieces, KeptFuzzInputs) {
  const std::vector<std::string> files = PngFiles(kCorpus);
  ASSERT_FALSE(files.empty()) << "no inputs in " << kCorpus;
  for (const std::string& path : files) {
    ExpectSameInPieces(path);
  }
}

TEST(DecodeInPieces, PngSuite) {
  const std::vector<std::string> files = PngFiles(kSuite);
  if (files.empty()) {
    GTEST_SKIP() << "PngSuite not found at " << kSuite << "; skipped";
  }
  for (const std::string& path : files) {
    ExpectSameInPieces(path);
  }
}

// Every byte of a valid stream up to IEND's checksum is needed: a read that
// fails before it has them all is reported, wherever it falls (inside the
// signature the stream is not a PNG stream at all).
TEST(DecodeReadFailure, AtEveryByteOfValidStreams) {
  for (const char* name : {"seed-rgb8-key-split.png", "seed-p4-adam7.png", "seed-rgba8-text.png"}) {
    const Bytes bytes = ReadFile(kCorpus + "/" + name);
    ASSERT_GT(bytes.size(), 8u) << name;
    ASSERT_TRUE(DecodePNGBytes(bytes).ok()) << name;
    for (int64_t at = 0; at < static_cast<int64_t>(bytes.size()); ++at) {
      CutSource src(bytes, {3, 1, 64}, at, EIO);
      const auto r = DecodePNG(src, "art/t.png");
      ASSERT_FALSE(r.ok()) << name << " failing at " << at;
      EXPECT_EQ(r.error().text,
                at < 8 ? "image: unknown format" : "read art/t.png: input/output error")
          << name << " failing at " << at;
    }
  }
}

}  // namespace
}  // namespace velkori::raster

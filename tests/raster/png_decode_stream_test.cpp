// The PNG decoder as a stream reader: the same bytes give the same picture or
// the same failure however the source cuts them into reads, and a read that
// fails anywhere in a stream is reported as that read's failure. Run over the
// inputs kept for the fuzzers (small streams of every kind, valid and
// damaged) and the PngSuite images.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "raster/raster.h"

namespace velkori::raster {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kCorpus = std::string(VELKORI_SOURCE_DIR) + "/fuzz/corpus/decode";
const std::string kSuite = VELKORI_PNGSUITE_DIR;

// Hands out the bytes `pattern[i % size]` at a time (cycling), and fails
// with `err` once `failAt` bytes have been given.
class CutSource : public Source {
 public:
  CutSource(const Bytes& bytes, std::vector<int64_t> pattern, int64_t failAt = -1, int err = 0)
      : bytes_(bytes), pattern_(std::move(pattern)), failAt_(failAt), err_(err) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    if (failAt_ >= 0 && pos_ >= failAt_) {
      errno = err_;
      return -1;
    }
    int64_t k = std::min(
        {n, pattern_[calls_++ % pattern_.size()], static_cast<int64_t>(bytes_.size()) - pos_});
    if (failAt_ >= 0) {
      k = std::min(k, failAt_ - pos_);
    }
    std::memcpy(buf, bytes_.data() + pos_, static_cast<size_t>(k));
    pos_ += k;
    return k;
  }

 private:
  const Bytes& bytes_;
  std::vector<int64_t> pattern_;
  int64_t failAt_;
  int err_;
  int64_t pos_ = 0;
  size_t calls_ = 0;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The .png files of a folder, sorted, as full paths.
std::vector<std::string> PngFiles(const std::string& dir) {
  std::vector<std::string> paths;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) {
        std::string path = dir;
        path.append("/").append(n);
        paths.push_back(std::move(path));
      }
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// "" when both results are the same failure or the same picture.
std::string Difference(const Result<PicturePtr>& a, const Result<PicturePtr>& b) {
  if (a.ok() != b.ok()) {
    return a.ok() ? "picture, then " + b.error().text : a.error().text + ", then a picture";
  }
  if (!a.ok()) {
    return a.error().text == b.error().text ? "" : a.error().text + ", then " + b.error().text;
  }
  const Picture& p = *a.value();
  const Picture& q = *b.value();
  if (p.model != q.model || p.bounds != q.bounds || p.stride != q.stride ||
      p.palette != q.palette || p.pixels.Size() != q.pixels.Size()) {
    return "pictures of another shape";
  }
  return std::memcmp(p.pixels.Data(), q.pixels.Data(), static_cast<size_t>(p.pixels.Size())) == 0
             ? ""
             : "other pixels";
}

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

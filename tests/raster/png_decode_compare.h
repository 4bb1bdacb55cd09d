// Comparing decodes: sources that cut a stream into reads of given sizes and
// fail at a given byte, the files to decode, what tells two results apart,
// and decoding with the image data read ahead or streamed.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raster/png_decoder.h"
#include "raster/raster.h"

namespace velkori::raster::decodecompare {

using Bytes = std::vector<uint8_t>;

// Hands out the bytes `pattern[i % size]` at a time (cycling), and fails
// with `err` once `failAt` bytes have been given: from then on, or (once)
// only the first time, going on with the rest after it.
class CutSource : public Source {
 public:
  CutSource(const Bytes& bytes, std::vector<int64_t> pattern, int64_t failAt = -1, int err = 0,
            bool once = false)
      : bytes_(bytes), pattern_(std::move(pattern)), failAt_(failAt), err_(err), once_(once) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    if (failAt_ >= 0 && pos_ >= failAt_) {
      errno = err_;
      if (once_) {
        failAt_ = -1;
      }
      return -1;
    }
    int64_t k = std::min(
        {n, pattern_[calls_++ % pattern_.size()], static_cast<int64_t>(bytes_.size()) - pos_});
    if (failAt_ >= 0) {
      k = std::min(k, failAt_ - pos_);
    }
    if (k > 0) {
      std::memcpy(buf, bytes_.data() + pos_, static_cast<size_t>(k));
      pos_ += k;
    }
    return k;
  }

 private:
  const Bytes& bytes_;
  std::vector<int64_t> pattern_;
  int64_t failAt_;
  int err_;
  bool once_;
  int64_t pos_ = 0;
  size_t calls_ = 0;
};

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The .png files of a folder, sorted, as full paths.
inline std::vector<std::string> PngFiles(const std::string& dir) {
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
inline std::string Difference(const Result<PicturePtr>& a, const Result<PicturePtr>& b) {
  if (a.ok() != b.ok()) {
    return a.ok() ? "picture, then " + b.error().text : a.error().text + ", then a picture";
  }
  if (!a.ok()) {
    return a.error().kind == b.error().kind && a.error().text == b.error().text
               ? ""
               : a.error().text + ", then " + b.error().text;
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

// Decoding one way and the other: the image data read ahead and taken whole
// when it can be, as from memory or a file, or streamed.
struct Decoded {
  Result<PicturePtr> result;
  bool tookWhole = false;
};

// The image data read ahead from src, and taken whole when it can be.
inline Decoded DecodeAhead(Source& src) {
  const DecodeOptions options;
  auto decoder = std::make_unique<png::Decoder>(src, "t.png", options, true);
  Result<PicturePtr> r = decoder->run();
  return {std::move(r), decoder->tookWhole()};
}

// The same from memory, or streamed.
inline Decoded DecodeAhead(const Bytes& png) {
  CutSource src(png, {int64_t{1} << 30});
  return DecodeAhead(src);
}

inline Result<PicturePtr> DecodeStreaming(const Bytes& png) {
  CutSource src(png, {int64_t{1} << 30});
  return png::Decode(src, "t.png", {}, false);
}

inline std::string TextOf(const Result<PicturePtr>& r) { return r.ok() ? "" : r.error().text; }

}  // namespace velkori::raster::decodecompare

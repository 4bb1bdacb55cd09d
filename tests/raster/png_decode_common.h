// What the decoder tests share: a stream's failure text, a stream that must
// decode, whole small streams, and pixels read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "clone/clone.h"
#include "raster/png_decode_craft.h"
#include "raster/raster.h"

namespace velkori::raster::decodetest {

using craft::Bytes;
using craft::Cat;
using craft::Chunk;
using craft::Header;
using craft::Samples;

inline std::string ErrorText(const Bytes& png) {
  auto r = DecodePNGBytes(png);
  return r.ok() ? "(decoded)" : r.error().text;
}

inline PicturePtr MustDecode(const Bytes& png) {
  auto r = DecodePNGBytes(png);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? r.value() : nullptr;
}

// A whole stream: IHDR, the given chunks, one IDAT with the zlib stream of
// `raw`, IEND.
inline Bytes Png(const Header& h, const Bytes& raw, std::initializer_list<Bytes> beforeIdat = {}) {
  Bytes out = Cat({craft::Signature(), craft::Ihdr(h)});
  for (const Bytes& c : beforeIdat) {
    out.insert(out.end(), c.begin(), c.end());
  }
  return Cat({out, Chunk("IDAT", craft::Zlib(raw)), craft::Iend()});
}

inline std::array<uint8_t, 4> PremulAt(const Picture& pic, int64_t x, int64_t y) {
  return clone::AsRGBA(pic)->At(x, y);
}

inline Bytes PixelBytes(const Picture& pic, int64_t x, int64_t y) {
  const uint8_t* p = pic.pixels.Data() + pic.Offset(x, y);
  return Bytes(p, p + BytesPerPixel(pic.model));
}
// A 2 x 2 8-bit grey image's scanlines, and its IDAT chunk.
inline Bytes Gray2x2Raw() { return {0, 1, 2, 0, 3, 4}; }
inline Bytes Gray2x2Idat() { return Chunk("IDAT", craft::Zlib(Gray2x2Raw())); }

// A Source over bytes that counts what it hands out.
class CountingSource : public Source {
 public:
  explicit CountingSource(const Bytes& bytes) : bytes_(bytes) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    const int64_t k = std::min<int64_t>(n, static_cast<int64_t>(bytes_.size()) - given_);
    std::copy_n(bytes_.begin() + given_, k, buf);
    given_ += k;
    return k;
  }
  int64_t given() const { return given_; }

 private:
  const Bytes& bytes_;
  int64_t given_ = 0;
};

}  // namespace velkori::raster::decodetest

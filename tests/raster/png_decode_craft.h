// Building PNG streams byte by byte for the decoder tests: chunks with right
// or wrong checksums, scanlines packed at any bit depth, filtered with any of
// the five filters, plain or Adam7-interlaced, compressed with zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/png_bytes.h"

namespace velkori::raster::craft {

using testpng::Bytes;

inline Bytes Be32(uint32_t v) {
  Bytes out;
  testpng::PutU32(out, v);
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline Bytes Signature() { return {137, 80, 78, 71, 13, 10, 26, 10}; }

// One chunk: length, type, data, CRC-32 of type and data (flipped when
// badCrc).
inline Bytes Chunk(std::string_view type, const Bytes& data, bool badCrc = false) {
  Bytes out;
  testpng::PutChunk(out, type, data, badCrc);
  return out;
}

struct Header {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t depth = 8;
  uint8_t colorType = 0;
  uint8_t interlace = 0;
  uint8_t compression = 0;
  uint8_t filter = 0;
};

inline Bytes IhdrData(const Header& h) {
  return Cat({Be32(h.width),
              Be32(h.height),
              {h.depth, h.colorType, h.compression, h.filter, h.interlace}});
}
inline Bytes Ihdr(const Header& h) { return Chunk("IHDR", IhdrData(h)); }
inline Bytes Iend() { return Chunk("IEND", {}); }

inline Bytes Zlib(const Bytes& raw, int level = 6) { return testpng::Deflate(raw, level); }

inline int Channels(uint8_t colorType) {
  switch (colorType) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// An image as samples: channels per pixel, each below 2^depth, row-major.
struct Samples {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 8;
  int channels = 1;
  std::vector<uint32_t> v;

  uint32_t At(uint32_t x, uint32_t y, int c) const {
    return v[(size_t{y} * width + x) * channels + c];
  }
};

// The filtered form of row (prev is the row above, zeros for the first).
using testpng::FilterRow;

// The uncompressed image data: for every pass (one, or Adam7's seven) its
// scanlines, each a filter byte and the packed samples. Row r of a pass uses
// filter filterOf(r) (a number 0-4 taken modulo 5).
template <class FilterOf>
Bytes Scanlines(const Samples& s, bool interlaced, FilterOf filterOf) {
  struct P {
    uint32_t x0, y0, dx, dy;
  };
  const std::vector<P> passes =
      interlaced ? std::vector<P>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                 : std::vector<P>{{0, 0, 1, 1}};
  const size_t bitsPerPixel = size_t(s.depth) * s.channels;
  const size_t bpp = std::max<size_t>(1, bitsPerPixel / 8);
  Bytes out;
  int row = 0;
  for (const P& p : passes) {
    if (s.width <= p.x0 || s.height <= p.y0) {
      continue;
    }
    const uint32_t pw = (s.width - p.x0 + p.dx - 1) / p.dx;
    const uint32_t ph = (s.height - p.y0 + p.dy - 1) / p.dy;
    const size_t rowBytes = (pw * bitsPerPixel + 7) / 8;
    Bytes prev(rowBytes, 0);
    for (uint32_t j = 0; j < ph; ++j) {
      Bytes packed(rowBytes, 0);
      size_t bit = 0;
      for (uint32_t i = 0; i < pw; ++i) {
        for (int c = 0; c < s.channels; ++c) {
          const uint32_t v = s.At(p.x0 + i * p.dx, p.y0 + j * p.dy, c);
          if (s.depth == 16) {
            packed[bit / 8] = static_cast<uint8_t>(v >> 8);
            packed[bit / 8 + 1] = static_cast<uint8_t>(v);
          } else {
            packed[bit / 8] |= static_cast<uint8_t>(v << (8 - s.depth - bit % 8));
          }
          bit += s.depth;
        }
      }
      const int type = filterOf(row++) % 5;
      const Bytes filtered = FilterRow(type, packed, prev, bpp);
      out.push_back(static_cast<uint8_t>(type));
      out.insert(out.end(), filtered.begin(), filtered.end());
      prev = packed;
    }
  }
  return out;
}

inline Bytes Scanlines(const Samples& s, bool interlaced) {
  return Scanlines(s, interlaced, [](int) { return 0; });
}

}  // namespace velkori::raster::craft

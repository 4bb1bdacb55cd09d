// Small PNG writer and reader for the tool's end-to-end tests, written
// straight from the PNG standard on top of zlib so that the tests do not
// lean on the code under test.
//
// The writer makes non-interlaced streams of any colour type and bit depth
// with filter type None on every row. The reader accepts what the tool
// writes (8-bit colour types 2 and 6, non-interlaced) and keeps both the
// inflated stream, filter bytes included, and the unfiltered pixels.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/png_bytes.h"

namespace velkori::tooltest {

using testpng::Bytes;

inline constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Where the CRC of the IHDR chunk sits in a stream from WritePNG.
inline constexpr size_t kIHDRCrcOffset = 8 + 8 + 13;

using testpng::ChunkCrc;
using testpng::Deflate;
using testpng::GetU32;
using testpng::Inflate;
using testpng::Paeth;
using testpng::PutChunk;
using testpng::PutU32;

// A PNG stream of the given header whose rows are `rows` (packed samples,
// no filter bytes), each written with filter type None.
inline Bytes WritePNG(uint32_t width, uint32_t height, int colorType, int bitDepth,
                      const Bytes& rows) {
  Bytes ihdr;
  PutU32(ihdr, width);
  PutU32(ihdr, height);
  ihdr.push_back(static_cast<uint8_t>(bitDepth));
  ihdr.push_back(static_cast<uint8_t>(colorType));
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(0);
  const size_t rowBytes = height == 0 ? 0 : rows.size() / height;
  Bytes filtered;
  for (uint32_t y = 0; y < height; ++y) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), rows.begin() + static_cast<ptrdiff_t>(y * rowBytes),
                    rows.begin() + static_cast<ptrdiff_t>((y + 1) * rowBytes));
  }
  Bytes out(std::begin(kSignature), std::end(kSignature));
  PutChunk(out, "IHDR", ihdr);
  PutChunk(out, "IDAT", Deflate(filtered));
  PutChunk(out, "IEND", {});
  return out;
}

// 8-bit RGBA and RGB pictures, the pixels row by row.
inline Bytes WriteRGBA(uint32_t width, uint32_t height, const Bytes& pixels) {
  return WritePNG(width, height, 6, 8, pixels);
}
inline Bytes WriteRGB(uint32_t width, uint32_t height, const Bytes& pixels) {
  return WritePNG(width, height, 2, 8, pixels);
}

struct ReadPNGResult {
  std::string error;  // empty when the stream was read
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int interlace = 0;
  std::vector<std::string> chunks;  // chunk types in file order
  Bytes zlibHeader;                 // the first two bytes of the zlib stream
  Bytes stream;                     // the inflated image data, filter bytes included
  Bytes pixels;                     // the unfiltered rows, channels as stored
  int channels = 0;                 // 3 or 4
};

// Reads an 8-bit non-interlaced truecolour stream, with or without alpha,
// checking every CRC and the chunk layout.
inline ReadPNGResult ReadPNG(const Bytes& file) {
  ReadPNGResult r;
  if (file.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin())) {
    r.error = "no PNG signature";
    return r;
  }
  Bytes idat;
  size_t pos = 8;
  while (pos < file.size()) {
    if (file.size() - pos < 12) {
      r.error = "truncated chunk";
      return r;
    }
    const uint32_t len = GetU32(&file[pos]);
    if (file.size() - pos - 12 < len) {
      r.error = "truncated chunk";
      return r;
    }
    const std::string type(file.begin() + static_cast<ptrdiff_t>(pos + 4),
                           file.begin() + static_cast<ptrdiff_t>(pos + 8));
    const Bytes data(file.begin() + static_cast<ptrdiff_t>(pos + 8),
                     file.begin() + static_cast<ptrdiff_t>(pos + 8 + len));
    if (GetU32(&file[pos + 8 + len]) != ChunkCrc(type, data)) {
      r.error = "bad CRC in " + type;
      return r;
    }
    r.chunks.push_back(type);
    if (type == "IHDR") {
      if (len != 13) {
        r.error = "IHDR length";
        return r;
      }
      r.width = GetU32(&data[0]);
      r.height = GetU32(&data[4]);
      r.bitDepth = data[8];
      r.colorType = data[9];
      r.interlace = data[12];
      if (data[10] != 0 || data[11] != 0) {
        r.error = "compression or filter method";
        return r;
      }
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data.begin(), data.end());
    }
    pos += 12 + len;
    if (type == "IEND") {
      break;
    }
  }
  if (pos != file.size()) {
    r.error = "bytes after IEND";
    return r;
  }
  if (r.bitDepth != 8 || (r.colorType != 2 && r.colorType != 6) || r.interlace != 0) {
    r.error = "not an 8-bit non-interlaced truecolour stream";
    return r;
  }
  r.channels = r.colorType == 6 ? 4 : 3;
  r.zlibHeader.assign(idat.begin(), idat.begin() + std::min<ptrdiff_t>(2, idat.size()));
  if (!Inflate(idat, r.stream)) {
    r.error = "bad zlib stream";
    return r;
  }
  const size_t bpp = static_cast<size_t>(r.channels);
  const size_t rowBytes = bpp * r.width;
  if (r.stream.size() != (rowBytes + 1) * r.height) {
    r.error = "image data of " + std::to_string(r.stream.size()) + " bytes";
    return r;
  }
  r.pixels.assign(rowBytes * r.height, 0);
  for (size_t y = 0; y < r.height; ++y) {
    const uint8_t filter = r.stream[y * (rowBytes + 1)];
    const uint8_t* in = &r.stream[y * (rowBytes + 1) + 1];
    uint8_t* row = &r.pixels[y * rowBytes];
    const uint8_t* up = y == 0 ? nullptr : row - rowBytes;
    for (size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c = (up != nullptr && i >= bpp) ? up[i - bpp] : 0;
      if (filter > 4) {
        r.error = "filter type " + std::to_string(filter);
        return r;
      }
      const int pred = testpng::Predict(filter, a, b, c);
      row[i] = static_cast<uint8_t>(in[i] + pred);
    }
  }
  return r;
}

// The image data the encoder should produce for `raw` (rows of `rowBytes`
// bytes, `bpp` bytes per pixel): every row filtered with Up, Paeth, None,
// Sub and Average in turn, the first of the smallest sums of |signed byte|
// kept, behind its filter byte.
inline Bytes ExpectedImageData(const Bytes& raw, size_t rowBytes, size_t bpp) {
  Bytes out;
  const size_t height = rowBytes == 0 ? 0 : raw.size() / rowBytes;
  Bytes above(rowBytes, 0);
  for (size_t y = 0; y < height; ++y) {
    const auto first = raw.begin() + static_cast<std::ptrdiff_t>(y * rowBytes);
    Bytes row(first, first + static_cast<std::ptrdiff_t>(rowBytes));
    const Bytes line = testpng::BestFilterLine(row, above, bpp);
    out.insert(out.end(), line.begin(), line.end());
    above = std::move(row);
  }
  return out;
}

}  // namespace velkori::tooltest

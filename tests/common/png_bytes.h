// PNG building blocks for tests, written from the PNG standard on zlib so that
// the tests do not lean on the code under test: big-endian numbers, chunks
// with their CRC-32, zlib streams both ways, and the Paeth predictor.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace velkori::testpng {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The CRC-32 of a chunk's type and data.
inline uint32_t ChunkCrc(std::string_view type, const Bytes& data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  if (!data.empty()) {  // crc32 with a null buffer restarts
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  }
  return static_cast<uint32_t>(crc);
}

// Appends one chunk: length, type, data, CRC-32 (flipped when badCrc).
inline void PutChunk(Bytes& out, std::string_view type, const Bytes& data, bool badCrc = false) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  PutU32(out, ChunkCrc(type, data) ^ (badCrc ? 1u : 0u));
}

// raw as one zlib stream at the given level.
inline Bytes Deflate(const Bytes& raw, int level = 6) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

// Inflates one zlib stream into out; false when it is malformed, incomplete
// or followed by more bytes.
inline bool Inflate(const Bytes& in, Bytes& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return false;
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[1 << 15];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

// The PNG standard's predictor: left on a tie with the others, then up,
// then upper-left.
inline int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) {
    return a;
  }
  return pb <= pc ? b : c;
}

// What PNG filter `type` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) predicts
// from the left (a), upper (b) and upper-left (c) bytes.
inline int Predict(int type, int a, int b, int c) {
  switch (type) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return (a + b) / 2;
    case 4:
      return Paeth(a, b, c);
    default:
      return 0;
  }
}

// Row bytes filtered with PNG filter `type`; `above` is the row above, all
// zeros for the top row.
inline Bytes FilterRow(int type, const Bytes& row, const Bytes& above, size_t bpp) {
  Bytes out(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int c = i >= bpp ? above[i - bpp] : 0;
    out[i] = static_cast<uint8_t>(row[i] - Predict(type, a, above[i], c));
  }
  return out;
}

// The line an encoder choosing filters by the smallest sum of signed
// magnitudes writes for row: its filter byte, then the filtered bytes. Up is
// tried first and Paeth, None, Sub, Average take over only when strictly
// smaller.
inline Bytes BestFilterLine(const Bytes& row, const Bytes& above, size_t bpp) {
  int best = -1;
  uint64_t bestScore = 0;
  Bytes bestBytes;
  for (const int type : {2, 4, 0, 1, 3}) {
    Bytes f = FilterRow(type, row, above, bpp);
    uint64_t score = 0;
    for (const uint8_t b : f) {
      score += b < 128 ? b : 256 - b;
    }
    if (best < 0 || score < bestScore) {
      best = type;
      bestScore = score;
      bestBytes = std::move(f);
    }
  }
  Bytes line;
  line.reserve(bestBytes.size() + 1);
  line.push_back(static_cast<uint8_t>(best));
  line.insert(line.end(), bestBytes.begin(), bestBytes.end());
  return line;
}

}  // namespace velkori::testpng

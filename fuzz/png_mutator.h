// A libFuzzer mutator for PNG streams. Plain byte mutations almost always
// break a chunk's CRC-32 or the zlib stream's Adler-32, so the decoder would
// stop at its first check and nothing behind it would be explored. After
// libFuzzer's own mutation this puts both checksums right again most of the
// time (the rest still tests the checks themselves). Inputs are saved as
// mutated, so a saved input replays the same without the mutator.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velkori::fuzz {

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Where the data of one complete chunk lies in the stream.
struct ChunkSpan {
  size_t data;  // offset of the data
  size_t length;
  bool idat;
};

// The complete chunks after the 8-byte signature, in order.
inline std::vector<ChunkSpan> Chunks(const uint8_t* data, size_t size) {
  std::vector<ChunkSpan> chunks;
  size_t pos = 8;
  while (size >= 12 && pos <= size - 12) {
    const size_t length = Be32(data + pos);
    if (length > size - pos - 12) {
      break;
    }
    chunks.push_back({pos + 8, length, std::memcmp(data + pos + 4, "IDAT", 4) == 0});
    pos += 12 + length;
  }
  return chunks;
}

// Rewrites the Adler-32 at the end of the zlib stream carried by the first
// run of IDAT chunks, when the deflate data ends inside that run.
inline void FixAdler(uint8_t* data, const std::vector<ChunkSpan>& chunks) {
  std::vector<size_t> where;  // stream offset i -> file offset
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (!chunks[c].idat) {
      if (!where.empty()) {
        break;
      }
      continue;
    }
    for (size_t i = 0; i < chunks[c].length; ++i) {
      where.push_back(chunks[c].data + i);
    }
  }
  if (where.size() < 6) {
    return;
  }
  std::vector<uint8_t> stream(where.size());
  for (size_t i = 0; i < where.size(); ++i) {
    stream[i] = data[where[i]];
  }
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) {  // raw deflate: no header, no check
    return;
  }
  zs.next_in = stream.data() + 2;
  zs.avail_in = static_cast<uInt>(stream.size() - 2);
  uLong adler = adler32(0L, Z_NULL, 0);
  uint8_t out[1 << 14];
  int rc = Z_OK;
  while (rc == Z_OK && zs.total_out < (uLong{1} << 26)) {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    adler = adler32(adler, out, static_cast<uInt>(sizeof out - zs.avail_out));
  }
  const size_t end = 2 + zs.total_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || end + 4 > where.size()) {
    return;
  }
  uint8_t b[4];
  PutBe32(b, static_cast<uint32_t>(adler));
  for (size_t i = 0; i < 4; ++i) {
    data[where[end + i]] = b[i];
  }
}

// Puts the Adler-32 of the image data and the CRC-32 of every complete chunk
// right.
inline void FixChecksums(uint8_t* data, size_t size) {
  const std::vector<ChunkSpan> chunks = Chunks(data, size);
  FixAdler(data, chunks);
  for (const ChunkSpan& c : chunks) {
    const uLong crc = crc32(0L, data + c.data - 4, static_cast<uInt>(c.length + 4));
    PutBe32(data + c.data + c.length, static_cast<uint32_t>(crc));
  }
}

}  // namespace velkori::fuzz

#if defined(VELKORI_LIBFUZZER)
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (seed % 8 != 0) {
    velkori::fuzz::FixChecksums(data, size);
  }
  return size;
}
#endif

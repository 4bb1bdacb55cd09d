// PNG chunks as the writer lays them out: length, type, data, CRC-32 of type
// and data.
#include "raster/png_chunk_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "raster/png_format.h"

namespace velkori::raster::png {

namespace {

// Bytes of compressed data per IDAT chunk (the last one may hold fewer).
constexpr int64_t kChunkData = int64_t{256} * 1024;

// Frames the n data bytes at chunk + 8 as a chunk of the given type: length
// and type in the first 8 bytes, CRC-32 of type and data after the data.
// chunk must have room for n + 12 bytes.
void frameChunk(const char (&type)[5], uint8_t* chunk, int64_t n) {
  putBigEndian32(chunk, static_cast<uint32_t>(n));
  std::memcpy(chunk + 4, type, 4);
  const uint32_t crc = libdeflate_crc32(0, chunk + 4, static_cast<size_t>(n + 4));
  putBigEndian32(chunk + 8 + n, crc);
}

Result<void> writeChunk(Sink& out, const char (&type)[5], uint8_t* chunk, int64_t n) {
  frameChunk(type, chunk, n);
  return out.Write(chunk, n + 12);
}

}  // namespace

void putBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

Result<void> writeHead(Sink& out, int64_t w, int64_t h, ColourType colour) {
  uint8_t head[8 + 12 + 13] = {};
  std::memcpy(head, kSignature, 8);
  uint8_t* ihdr = head + 8 + 8;
  putBigEndian32(ihdr, static_cast<uint32_t>(w));
  putBigEndian32(ihdr + 4, static_cast<uint32_t>(h));
  ihdr[8] = 8;  // bit depth
  ihdr[9] = static_cast<uint8_t>(colour);
  // Compression, filter and interlace methods stay 0.
  frameChunk("IHDR", head + 8, 13);
  return out.Write(head, sizeof head);
}

Result<void> writeEnd(Sink& out) {
  uint8_t iend[12] = {};
  return writeChunk(out, "IEND", iend, 0);
}

Result<void> IdatWriter::Start() {
  chunk_ = Pixels::Zeroed(kChunkData + 12);
  if (chunk_.Data() == nullptr) {
    return OutOfMemoryError();
  }
  return {};
}

Result<void> IdatWriter::Append(const uint8_t* data, int64_t n) {
  while (n > 0) {
    const int64_t piece = std::min(n, kChunkData - used_);
    std::memcpy(chunk_.Data() + 8 + used_, data, static_cast<size_t>(piece));
    used_ += piece;
    data += piece;
    n -= piece;
    if (used_ == kChunkData) {
      if (auto r = writeChunk(out_, "IDAT", chunk_.Data(), kChunkData); !r) {
        return r;
      }
      used_ = 0;
    }
  }
  return {};
}

Result<void> IdatWriter::Finish() {
  if (used_ > 0) {
    return writeChunk(out_, "IDAT", chunk_.Data(), used_);
  }
  return {};
}

}  // namespace velkori::raster::png

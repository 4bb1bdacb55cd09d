// Whole raw deflate streams for the tests, made by libdeflate or zlib, and
// inflated back by zlib.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace velkori::testdeflate {

using Bytes = std::vector<uint8_t>;

// d as one raw deflate stream ending with a final block, from libdeflate at
// `level` (0-12).
inline Bytes libdeflateRaw(const Bytes& d, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, d.size()));
  out.resize(libdeflate_deflate_compress(c, d.data(), d.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// The same from zlib at `level` (0-9) with `strategy`.
inline Bytes zlibRaw(const Bytes& d, int level, int strategy) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&zs, d.size()) + 16);
  zs.next_in = const_cast<Bytef*>(d.data());
  zs.avail_in = static_cast<uInt>(d.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A raw deflate stream inflated, expecting it to end with its last byte and
// to hold no more than `expect` bytes (one more shows as a wrong size).
inline Bytes inflateRaw(const Bytes& stream, size_t expect) {
  Bytes out(expect + 1);
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0U) << "bytes after the final block";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace velkori::testdeflate

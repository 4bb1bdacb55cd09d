// PNG writing: 8-bit truecolour, with alpha only when some pixel needs it,
// non-interlaced, one zlib stream at level 6 cut into IDAT chunks.
//
// Rows are filtered and compressed one at a time, so besides the picture the
// encoder holds three row buffers and one chunk buffer.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "raster/raster.h"

namespace velkori::raster {

namespace {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Bytes of compressed data per IDAT chunk (the last one may hold fewer).
constexpr int64_t kChunkData = int64_t{256} * 1024;

// Largest piece handed to one write(2) or one deflate call (avail_in is 32-bit).
constexpr int64_t kMaxPiece = int64_t{1} << 30;

// PNG filter types.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The PNG standard's Paeth predictor; ties go to left, then up.
inline int paethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) {
    return a;
  }
  return pb <= pc ? b : c;
}

// The predictor of filter F from the left (a), upper (b) and upper-left (c)
// bytes.
template <Filter F>
inline int predict(int a, int b, int c) {
  if constexpr (F == kNone) {
    return 0;
  } else if constexpr (F == kSub) {
    return a;
  } else if constexpr (F == kUp) {
    return b;
  } else if constexpr (F == kAverage) {
    return (a + b) >> 1;
  } else {
    return paethPredictor(a, b, c);
  }
}

// Calls emit(i, filtered byte i) for every byte of the row. The first pixel
// has no left neighbour: its left and upper-left bytes count as zero.
template <Filter F, class Emit>
inline void filterRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, Emit&& emit) {
  const int64_t first = std::min<int64_t>(bpp, n);
  for (int64_t i = 0; i < first; ++i) {
    emit(i, static_cast<uint8_t>(row[i] - predict<F>(0, above[i], 0)));
  }
  for (int64_t i = first; i < n; ++i) {
    emit(i, static_cast<uint8_t>(row[i] - predict<F>(row[i - bpp], above[i], above[i - bpp])));
  }
}

// Sum of the filtered bytes taken as signed magnitudes: b below 128 counts b,
// the others 256 - b.
template <Filter F>
uint64_t scoreRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp) {
  uint64_t score = 0;
  filterRow<F>(row, above, n, bpp,
               [&score](int64_t, uint8_t b) { score += b < 128 ? b : 256u - b; });
  return score;
}

// The filter for one row of n bytes given the row above it (zeros above the
// top row). Up is the first choice; Paeth, None, Sub and Average in that
// order replace it only with a strictly smaller score.
Filter chooseFilter(const uint8_t* row, const uint8_t* above, int64_t n, int bpp) {
  Filter best = kUp;
  uint64_t bestScore = scoreRow<kUp>(row, above, n, bpp);
  const auto consider = [&](Filter f, uint64_t score) {
    if (score < bestScore) {
      best = f;
      bestScore = score;
    }
  };
  consider(kPaeth, scoreRow<kPaeth>(row, above, n, bpp));
  consider(kNone, scoreRow<kNone>(row, above, n, bpp));
  consider(kSub, scoreRow<kSub>(row, above, n, bpp));
  consider(kAverage, scoreRow<kAverage>(row, above, n, bpp));
  return best;
}

template <Filter F>
void applyFilterAs(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out) {
  filterRow<F>(row, above, n, bpp, [out](int64_t i, uint8_t b) { out[i] = b; });
}

void applyFilter(Filter f, const uint8_t* row, const uint8_t* above, int64_t n, int bpp,
                 uint8_t* out) {
  switch (f) {
    case kNone:
      std::memcpy(out, row, static_cast<size_t>(n));
      return;
    case kSub:
      applyFilterAs<kSub>(row, above, n, bpp, out);
      return;
    case kUp:
      applyFilterAs<kUp>(row, above, n, bpp, out);
      return;
    case kAverage:
      applyFilterAs<kAverage>(row, above, n, bpp, out);
      return;
    case kPaeth:
      applyFilterAs<kPaeth>(row, above, n, bpp, out);
      return;
  }
}

void putBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Frames the n data bytes at chunk + 8 as a chunk of the given type: length
// and type in the first 8 bytes, CRC-32 of type and data after the data.
// chunk must have room for n + 12 bytes.
void frameChunk(const char (&type)[5], uint8_t* chunk, int64_t n) {
  putBigEndian32(chunk, static_cast<uint32_t>(n));
  std::memcpy(chunk + 4, type, 4);
  const uLong crc = crc32(0L, chunk + 4, static_cast<uInt>(n + 4));
  putBigEndian32(chunk + 8 + n, static_cast<uint32_t>(crc));
}

Result<void> writeChunk(Sink& out, const char (&type)[5], uint8_t* chunk, int64_t n) {
  frameChunk(type, chunk, n);
  return out.Write(chunk, n + 12);
}

// One zlib stream written as consecutive IDAT chunks of kChunkData bytes.
class IdatWriter {
 public:
  explicit IdatWriter(Sink& out) : out_(out) {}
  IdatWriter(const IdatWriter&) = delete;
  IdatWriter& operator=(const IdatWriter&) = delete;
  ~IdatWriter() {
    if (started_) {
      deflateEnd(&zs_);
    }
  }

  Result<void> Start() {
    chunk_ = Pixels::Zeroed(kChunkData + 12);
    if (chunk_.Data() == nullptr) {
      return Error{"png: out of memory"};
    }
    const int ret = deflateInit(&zs_, 6);
    if (ret != Z_OK) {
      return zlibError(ret);
    }
    started_ = true;
    resetOutput();
    return {};
  }

  // Compresses n more bytes of image data.
  Result<void> Feed(const uint8_t* data, int64_t n) {
    while (n > 0) {
      const int64_t piece = std::min(n, kMaxPiece);
      zs_.next_in = const_cast<Bytef*>(data);  // zlib does not write through next_in
      zs_.avail_in = static_cast<uInt>(piece);
      while (zs_.avail_in > 0) {
        if (auto r = step(Z_NO_FLUSH); !r) {
          return r;
        }
      }
      data += piece;
      n -= piece;
    }
    return {};
  }

  // Ends the stream (Adler-32 included) and writes what is left of it.
  Result<void> Finish() {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    while (!ended_) {
      if (auto r = step(Z_FINISH); !r) {
        return r;
      }
    }
    const int64_t pending = kChunkData - zs_.avail_out;
    if (pending > 0) {
      return writeChunk(out_, "IDAT", chunk_.Data(), pending);
    }
    return {};
  }

 private:
  static Error zlibError(int ret) { return Error{std::string("zlib: ") + zError(ret)}; }

  void resetOutput() {
    zs_.next_out = chunk_.Data() + 8;
    zs_.avail_out = static_cast<uInt>(kChunkData);
  }

  // One deflate call; a full chunk buffer is written out.
  Result<void> step(int flush) {
    const int ret = deflate(&zs_, flush);
    if (ret == Z_STREAM_END) {
      ended_ = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return zlibError(ret);
    }
    if (zs_.avail_out == 0) {
      if (auto r = writeChunk(out_, "IDAT", chunk_.Data(), kChunkData); !r) {
        return r;
      }
      resetOutput();
    }
    return {};
  }

  Sink& out_;
  z_stream zs_{};
  Pixels chunk_;
  bool started_ = false;
  bool ended_ = false;
};

// Whether every alpha byte of the w x h pixels is 255.
bool opaque(const StraightImage& img, int64_t w, int64_t h) {
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* p = img.pixels.Data() + y * img.stride;
    for (int64_t x = 0; x < w; ++x) {
      if (p[x * 4 + 3] != 255) {
        return false;
      }
    }
  }
  return true;
}

// Whether rows of 4 * w bytes, stride apart, h of them, lie inside the
// picture's bytes.
bool rowsFit(const StraightImage& img, int64_t w, int64_t h) {
  int64_t last = 0;
  int64_t end = 0;
  return img.stride >= 4 * w && img.pixels.Data() != nullptr &&
         !__builtin_mul_overflow(h - 1, img.stride, &last) &&
         !__builtin_add_overflow(last, 4 * w, &end) && end <= img.pixels.Size();
}

std::string decimal(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) {
    return std::to_string(static_cast<int64_t>(v));
  }
  const bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  for (; u > 0; u /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

Result<void> FileSink::Write(const uint8_t* buf, int64_t n) {
  while (n > 0) {
    const ssize_t got = ::write(fd_, buf, static_cast<size_t>(std::min(n, kMaxPiece)));
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      return OsError("write", path_, err);
    }
    if (got == 0) {
      // No progress and no error number: report it rather than spin.
      return OsError("write", path_, EIO);
    }
    buf += got;
    n -= got;
  }
  return {};
}

Result<void> EncodePNG(Sink& out, const StraightImage& img) {
  // Widths and heights are taken in 128 bits so that no bounds can overflow
  // them; a valid size fits 32 bits.
  const __int128 wide = static_cast<__int128>(img.bounds.max.x) - img.bounds.min.x;
  const __int128 tall = static_cast<__int128>(img.bounds.max.y) - img.bounds.min.y;
  constexpr __int128 kLimit = __int128{1} << 32;
  if (wide <= 0 || tall <= 0 || wide >= kLimit || tall >= kLimit) {
    return Error{"png: invalid format: invalid image size: " + decimal(wide) + "x" + decimal(tall)};
  }
  const auto w = static_cast<int64_t>(wide);
  const auto h = static_cast<int64_t>(tall);
  if (!rowsFit(img, w, h)) {
    return Error{"png: invalid format: picture bytes do not cover its bounds"};
  }

  const bool alpha = !opaque(img, w, h);
  const int bpp = alpha ? 4 : 3;
  const int64_t rowBytes = w * bpp;

  // Row buffers: the row above (zeros above the top row; for colour type 6
  // the picture's own rows are used after that), the current row as RGB
  // (colour type 2 only), and the filter byte followed by the filtered row.
  Pixels aboveRgb = Pixels::Zeroed(rowBytes);
  Pixels rgb = Pixels::Zeroed(alpha ? 0 : rowBytes);
  Pixels filtered = Pixels::Zeroed(rowBytes + 1);
  if (aboveRgb.Data() == nullptr || filtered.Data() == nullptr ||
      (!alpha && rgb.Data() == nullptr)) {
    return Error{"png: out of memory"};
  }

  IdatWriter idat(out);
  if (auto r = idat.Start(); !r) {
    return r;
  }

  // Signature and IHDR go out in one write.
  uint8_t head[8 + 12 + 13] = {};
  std::memcpy(head, kSignature, 8);
  uint8_t* ihdr = head + 8 + 8;
  putBigEndian32(ihdr, static_cast<uint32_t>(w));
  putBigEndian32(ihdr + 4, static_cast<uint32_t>(h));
  ihdr[8] = 8;              // bit depth
  ihdr[9] = alpha ? 6 : 2;  // colour type
  // Compression, filter and interlace methods stay 0.
  frameChunk("IHDR", head + 8, 13);
  if (auto r = out.Write(head, sizeof head); !r) {
    return r;
  }

  const uint8_t* above = aboveRgb.Data();
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = img.pixels.Data() + y * img.stride;
    const uint8_t* row = src;
    if (!alpha) {
      for (int64_t x = 0; x < w; ++x) {
        std::memcpy(rgb.Data() + x * 3, src + x * 4, 3);
      }
      row = rgb.Data();
    }
    const Filter f = chooseFilter(row, above, rowBytes, bpp);
    filtered[0] = f;
    applyFilter(f, row, above, rowBytes, bpp, filtered.Data() + 1);
    if (auto r = idat.Feed(filtered.Data(), rowBytes + 1); !r) {
      return r;
    }
    if (alpha) {
      above = row;
    } else {
      std::swap(rgb, aboveRgb);
      above = aboveRgb.Data();
    }
  }
  if (auto r = idat.Finish(); !r) {
    return r;
  }

  uint8_t iend[12] = {};
  return writeChunk(out, "IEND", iend, 0);
}

}  // namespace velkori::raster

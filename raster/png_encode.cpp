// PNG writing: 8-bit truecolour, with alpha only when some pixel needs it,
// non-interlaced, one zlib stream at level 6 cut into IDAT chunks.
//
// The image data (each row's filter byte and filtered bytes, top to bottom)
// is cut into segments of whole rows; how many rows a segment holds follows
// from the row length alone, so the cut, and with it every byte of the file,
// is the same on every machine. Each segment is filtered and deflated on its
// own, on the pool: raw deflate at level 6, primed with the last 32 KiB of
// the image data before it as a preset dictionary, ended with a sync flush
// (the last one finished), so that the segments laid end to end after the
// header 0x78 0x9C form one zlib stream; the Adler-32 values of the segments
// are combined in order. Segments are written out in order as they complete
// while later ones are compressed, and a segment starts only within a
// window of slots after the first one not yet written, so besides the
// picture the encoder holds at most that many compressed segments, one
// segment's filtered rows per thread and one chunk buffer.
#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "parallel/parallel.h"
#include "raster/png_format.h"
#include "raster/png_rows.h"
#include "raster/raster.h"

namespace velkori::raster {

namespace {

// Bytes of compressed data per IDAT chunk (the last one may hold fewer).
constexpr int64_t kChunkData = int64_t{256} * 1024;

// Largest piece handed to one write(2) or one deflate call (avail_in is 32-bit).
constexpr int64_t kMaxPiece = int64_t{1} << 30;

// PNG filter types.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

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
    return png::Paeth(a, b, c);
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

#if defined(__SSE2__)
// Sixteen bytes at a time: x is the row, a the byte to its left, b the byte
// above, c the byte above-left. The filtered bytes are those of the scalar
// formulas above, byte for byte.
struct Lanes {
  __m128i x, a, b, c;
};

inline Lanes loadLanes(const uint8_t* row, const uint8_t* above, int64_t i, int bpp) {
  const auto at = [](const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  return {at(row + i), at(row + i - bpp), at(above + i), at(above + i - bpp)};
}

// floor((a + b) / 2): pavgb rounds up, so take back the carried-in half.
inline __m128i averagePredictor(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The Paeth predictor on eight 16-bit lanes; ties go to a, then b.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const auto abs16 = [](__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
  };
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i cOverB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(cOverB, c), _mm_andnot_si128(cOverB, b));
  return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

inline __m128i paethPredictor16(const Lanes& l) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = paeth16(_mm_unpacklo_epi8(l.a, zero), _mm_unpacklo_epi8(l.b, zero),
                             _mm_unpacklo_epi8(l.c, zero));
  const __m128i hi = paeth16(_mm_unpackhi_epi8(l.a, zero), _mm_unpackhi_epi8(l.b, zero),
                             _mm_unpackhi_epi8(l.c, zero));
  return _mm_packus_epi16(lo, hi);
}

template <Filter F>
inline __m128i filtered16(const Lanes& l) {
  if constexpr (F == kNone) {
    return l.x;
  } else if constexpr (F == kSub) {
    return _mm_sub_epi8(l.x, l.a);
  } else if constexpr (F == kUp) {
    return _mm_sub_epi8(l.x, l.b);
  } else if constexpr (F == kAverage) {
    return _mm_sub_epi8(l.x, averagePredictor(l.a, l.b));
  } else {
    return _mm_sub_epi8(l.x, paethPredictor16(l));
  }
}

// The signed magnitudes of sixteen filtered bytes, summed in two 64-bit lanes:
// min(b, 256 - b) is b below 128 and 256 - b from 128 on.
inline __m128i magnitudeSum(__m128i f) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(f, _mm_sub_epi8(zero, f)), zero);
}

inline uint64_t lanesTotal(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}
#endif

inline uint32_t magnitude(uint8_t b) { return b < 128 ? b : 256u - b; }

// The scores of all five filters for one row, in the order Up, Paeth, None,
// Sub, Average.
std::array<uint64_t, 5> scoreAll(const uint8_t* row, const uint8_t* above, int64_t n, int bpp) {
  std::array<uint64_t, 5> score{};
  const int64_t first = std::min<int64_t>(bpp, n);
  const auto scalar = [&](int64_t i, int a, int b, int c) {
    const int x = row[i];
    score[0] += magnitude(static_cast<uint8_t>(x - b));
    score[1] += magnitude(static_cast<uint8_t>(x - png::Paeth(a, b, c)));
    score[2] += magnitude(static_cast<uint8_t>(x));
    score[3] += magnitude(static_cast<uint8_t>(x - a));
    score[4] += magnitude(static_cast<uint8_t>(x - ((a + b) >> 1)));
  };
  for (int64_t i = 0; i < first; ++i) {
    scalar(i, 0, above[i], 0);
  }
  int64_t i = first;
#if defined(__SSE2__)
  __m128i up = _mm_setzero_si128();
  __m128i paeth = _mm_setzero_si128();
  __m128i none = _mm_setzero_si128();
  __m128i sub = _mm_setzero_si128();
  __m128i average = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const Lanes l = loadLanes(row, above, i, bpp);
    up = _mm_add_epi64(up, magnitudeSum(filtered16<kUp>(l)));
    paeth = _mm_add_epi64(paeth, magnitudeSum(filtered16<kPaeth>(l)));
    none = _mm_add_epi64(none, magnitudeSum(filtered16<kNone>(l)));
    sub = _mm_add_epi64(sub, magnitudeSum(filtered16<kSub>(l)));
    average = _mm_add_epi64(average, magnitudeSum(filtered16<kAverage>(l)));
  }
  score[0] += lanesTotal(up);
  score[1] += lanesTotal(paeth);
  score[2] += lanesTotal(none);
  score[3] += lanesTotal(sub);
  score[4] += lanesTotal(average);
#endif
  for (; i < n; ++i) {
    scalar(i, row[i - bpp], above[i], above[i - bpp]);
  }
  return score;
}

// The filter for one row of n bytes given the row above it (zeros above the
// top row). Up is the first choice; Paeth, None, Sub and Average in that
// order replace it only with a strictly smaller score.
Filter chooseFilter(const uint8_t* row, const uint8_t* above, int64_t n, int bpp) {
  const std::array<uint64_t, 5> score = scoreAll(row, above, n, bpp);
  constexpr Filter kOrder[5] = {kUp, kPaeth, kNone, kSub, kAverage};
  Filter best = kUp;
  uint64_t bestScore = score[0];
  for (int k = 1; k < 5; ++k) {
    if (score[k] < bestScore) {
      best = kOrder[k];
      bestScore = score[k];
    }
  }
  return best;
}

template <Filter F>
void applyFilterAs(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out) {
#if defined(__SSE2__)
  // The first pixel as the scalar formulas give it, then sixteen bytes at a
  // time, then the tail.
  const int64_t first = std::min<int64_t>(bpp, n);
  filterRow<F>(row, above, first, bpp, [out](int64_t i, uint8_t b) { out[i] = b; });
  int64_t i = first;
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     filtered16<F>(loadLanes(row, above, i, bpp)));
  }
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - predict<F>(row[i - bpp], above[i], above[i - bpp]));
  }
#else
  filterRow<F>(row, above, n, bpp, [out](int64_t i, uint8_t b) { out[i] = b; });
#endif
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

// Bytes of compressed data written as consecutive IDAT chunks of kChunkData
// bytes (the last one may hold fewer).
class IdatWriter {
 public:
  explicit IdatWriter(Sink& out) : out_(out) {}

  Result<void> Start() {
    chunk_ = Pixels::Zeroed(kChunkData + 12);
    if (chunk_.Data() == nullptr) {
      return OutOfMemoryError();
    }
    return {};
  }

  Result<void> Append(const uint8_t* data, int64_t n) {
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

  // Writes what is left in the chunk buffer.
  Result<void> Finish() {
    if (used_ > 0) {
      return writeChunk(out_, "IDAT", chunk_.Data(), used_);
    }
    return {};
  }

 private:
  Sink& out_;
  Pixels chunk_;
  int64_t used_ = 0;
};

// Filtered bytes per segment, as a target: a segment holds as many whole rows
// as fit, and at least one.
constexpr int64_t kSegmentBytes = int64_t{64} * 1024;

// Input bytes handed to one deflate call. Every segment is fed in pieces of
// this size, whichever thread compresses it, so a segment compressed ahead
// of time is the same bytes as one compressed by Encode; work done ahead
// checks between pieces whether it is still wanted.
constexpr int64_t kDeflatePiece = int64_t{64} * 1024;

// Compressed bytes that work done ahead may hold before Encode takes them.
constexpr int64_t kAheadBytes = int64_t{64} * 1024 * 1024;

// The deflate window: what a preset dictionary can hold.
constexpr int64_t kWindowBytes = int64_t{32} * 1024;

// Filtered bytes of the segments in flight at once, as a bound for the memory
// their compressed bytes take (at least two segments are in flight).
constexpr int64_t kInFlightBytes = int64_t{8} * 1024 * 1024;

Error zlibError(int ret) {
  if (ret == Z_MEM_ERROR) {
    return OutOfMemoryError();
  }
  return Error{ErrorKind::Zlib, std::string("zlib: ") + zError(ret)};
}

// A raw deflate stream at level 6 kept by each thread and reset per segment,
// so that its buffers are allocated once per thread.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) {
      deflateEnd(&zs_);
    }
  }

  // Z_OK, or zlib's error.
  int Reset() {
    if (!ready_) {
      const int ret = deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      ready_ = ret == Z_OK;
      return ret;
    }
    return deflateReset(&zs_);
  }

  z_stream& Stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

// What the rows of the picture are, for filtering.
struct Rows {
  const StraightImage* img;
  int64_t w;
  int64_t h;
  bool alpha;
  int bpp;
  int64_t rowBytes;   // filtered bytes of a row, without the filter byte
  int64_t lineBytes;  // rowBytes + 1: one row of the image data
  int64_t rowsPerSegment;
  int64_t segments;
};

// One compressed segment.
struct Segment {
  std::vector<uint8_t> out;
  uint32_t adler = 1;
  int64_t inputBytes = 0;
  int ret = Z_OK;
};

// Per-thread buffers for filtering: the image data of a segment with the
// rows before it that its dictionary comes from, and, for colour type 2, the
// RGB bytes of the current row and of the row above.
struct Scratch {
  std::vector<uint8_t> data;
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> aboveRgb;
  std::vector<uint8_t> zeros;
};

thread_local Deflater tlDeflater;
thread_local Scratch tlScratch;

// Row y as the bytes that the PNG row holds: the picture's own bytes for
// colour type 6, its RGB bytes copied into rgb for colour type 2.
const uint8_t* sampleRow(const Rows& rows, int64_t y, std::vector<uint8_t>& rgb) {
  const uint8_t* src = rows.img->pixels.Data() + y * rows.img->stride;
  if (rows.alpha) {
    return src;
  }
  uint8_t* d = rgb.data();
  for (int64_t x = 0; x < rows.w; ++x) {
    d[x * 3] = src[x * 4];
    d[x * 3 + 1] = src[x * 4 + 1];
    d[x * 3 + 2] = src[x * 4 + 2];
  }
  return d;
}

// The image data of rows [y0, y1) into out, lineBytes per row.
void filterRows(const Rows& rows, int64_t y0, int64_t y1, uint8_t* out, Scratch& scratch) {
  scratch.zeros.resize(static_cast<size_t>(rows.rowBytes));
  if (!rows.alpha) {
    scratch.rgb.resize(static_cast<size_t>(rows.rowBytes));
    scratch.aboveRgb.resize(static_cast<size_t>(rows.rowBytes));
  }
  const uint8_t* above = y0 == 0 ? scratch.zeros.data() : sampleRow(rows, y0 - 1, scratch.aboveRgb);
  for (int64_t y = y0; y < y1; ++y) {
    const uint8_t* row = sampleRow(rows, y, scratch.rgb);
    png::FilterRow(row, above, rows.rowBytes, rows.bpp, out + (y - y0) * rows.lineBytes);
    if (rows.alpha) {
      above = row;
    } else {
      std::swap(scratch.rgb, scratch.aboveRgb);
      above = scratch.aboveRgb.data();
    }
  }
}

// Result of a segment whose compression was called off.
constexpr int kCalledOff = Z_ERRNO;

// Feeds n bytes to deflate with the given flush for the last piece, growing
// out as needed; zlib's result (Z_OK or Z_STREAM_END on success), or
// kCalledOff when *cancel was found set between two pieces.
int deflateInto(z_stream& zs, const uint8_t* data, int64_t n, int flush, std::vector<uint8_t>& out,
                const std::atomic<bool>* cancel) {
  size_t used = 0;
  out.resize(static_cast<size_t>(deflateBound(&zs, static_cast<uLong>(n))) + 64);
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return kCalledOff;
    }
    const int64_t piece = std::min(n, kDeflatePiece);
    const bool last = piece == n;
    zs.next_in = const_cast<Bytef*>(data);  // zlib does not write through next_in
    zs.avail_in = static_cast<uInt>(piece);
    const int mode = last ? flush : Z_NO_FLUSH;
    for (;;) {
      if (used == out.size()) {
        out.resize(out.size() * 2);
      }
      const size_t room = std::min<size_t>(out.size() - used, static_cast<size_t>(kMaxPiece));
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(room);
      const int ret = deflate(&zs, mode);
      used += room - zs.avail_out;
      if (ret == Z_STREAM_END) {
        out.resize(used);
        return ret;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return ret;
      }
      // Done with this piece once zlib leaves output room unused.
      if (zs.avail_out != 0 && zs.avail_in == 0 && mode != Z_FINISH) {
        break;
      }
    }
    data += piece;
    n -= piece;
    if (last) {
      out.resize(used);
      return Z_OK;
    }
  }
}

// Filters and compresses segment s into seg; seg.ret is kCalledOff when
// *cancel (if given) was set before it was done.
void compressSegment(const Rows& rows, int64_t s, Segment& seg,
                     const std::atomic<bool>* cancel = nullptr) {
  Scratch& scratch = tlScratch;
  const int64_t y0 = s * rows.rowsPerSegment;
  const int64_t y1 = std::min(rows.h, y0 + rows.rowsPerSegment);
  // The rows before y0 whose image data holds the last kWindowBytes before it.
  const int64_t back = std::min(y0, (kWindowBytes + rows.lineBytes - 1) / rows.lineBytes);
  const int64_t p0 = y0 - back;
  scratch.data.resize(static_cast<size_t>((y1 - p0) * rows.lineBytes));
  filterRows(rows, p0, y1, scratch.data.data(), scratch);

  const uint8_t* input = scratch.data.data() + back * rows.lineBytes;
  seg.inputBytes = (y1 - y0) * rows.lineBytes;
  seg.adler = static_cast<uint32_t>(adler32_z(1, input, static_cast<size_t>(seg.inputBytes)));

  Deflater& d = tlDeflater;
  seg.ret = d.Reset();
  if (seg.ret != Z_OK) {
    return;
  }
  const int64_t dictBytes = std::min(back * rows.lineBytes, kWindowBytes);
  if (dictBytes > 0) {
    seg.ret = deflateSetDictionary(&d.Stream(), input - dictBytes, static_cast<uInt>(dictBytes));
    if (seg.ret != Z_OK) {
      return;
    }
  }
  const bool last = s == rows.segments - 1;
  const int ret = deflateInto(d.Stream(), input, seg.inputBytes, last ? Z_FINISH : Z_SYNC_FLUSH,
                              seg.out, cancel);
  seg.ret = (ret == Z_STREAM_END || (!last && ret == Z_OK)) ? Z_OK : ret;
  if (seg.ret == Z_OK && last && ret != Z_STREAM_END) {
    seg.ret = Z_STREAM_ERROR;
  }
}

// Whether every alpha byte of the rows [y0, y1) is 255.
bool opaqueRows(const StraightImage& img, int64_t w, int64_t y0, int64_t y1) {
  for (int64_t y = y0; y < y1; ++y) {
    const uint8_t* p = img.pixels.Data() + y * img.stride;
    uint8_t all = 255;
    for (int64_t x = 0; x < w; ++x) {
      all &= p[x * 4 + 3];
    }
    if (all != 255) {
      return false;
    }
  }
  return true;
}

// Whether every alpha byte of rows [from, h) of the w-pixel rows is 255,
// looked at in blocks of rows on the pool.
bool opaque(const StraightImage& img, int64_t w, int64_t from, int64_t h) {
  const int64_t rowsPerBlock = std::max<int64_t>(1, kSegmentBytes / (4 * w));
  const int64_t blocks = (h - from + rowsPerBlock - 1) / rowsPerBlock;
  std::atomic<bool> translucent{false};
  parallel::Each(blocks, [&](int64_t i) {
    if (translucent.load(std::memory_order_relaxed)) {
      return;
    }
    const int64_t y0 = from + i * rowsPerBlock;
    if (!opaqueRows(img, w, y0, std::min(h, y0 + rowsPerBlock))) {
      translucent.store(true, std::memory_order_relaxed);
    }
  });
  return !translucent.load(std::memory_order_relaxed);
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

// The rows of a w x h picture as the image data holds them, with alpha or
// without, and their cut into segments.
Rows makeRows(const StraightImage& img, int64_t w, int64_t h, bool alpha) {
  Rows rows{};
  rows.img = &img;
  rows.w = w;
  rows.h = h;
  rows.alpha = alpha;
  rows.bpp = rows.alpha ? 4 : 3;
  rows.rowBytes = w * rows.bpp;
  rows.lineBytes = rows.rowBytes + 1;
  rows.rowsPerSegment = std::max<int64_t>(1, kSegmentBytes / rows.lineBytes);
  rows.segments = (h + rows.rowsPerSegment - 1) / rows.rowsPerSegment;
  return rows;
}

// The first row after segment s.
int64_t segmentEnd(const Rows& rows, int64_t s) {
  return std::min(rows.h, (s + 1) * rows.rowsPerSegment);
}

}  // namespace

// Segments compressed ahead of Encode, on the spare threads, while the rows
// below them are still being made. Shared by the encoder and the tasks
// working for it, so that it lives as long as the last of them.
//
// Only lock-free state is shared with the spare threads: one of them may be
// stopped at any instruction for as long as other threads want every
// processor, and nothing may wait for it then.
struct EarlyEncoding {
  std::shared_ptr<const StraightImage> img;
  int64_t w = 0;
  int64_t h = 0;
  bool valid = false;                // the picture passes EncodePNG's checks
  int64_t scanned = 0;               // rows [0, scanned) found opaque (encoder's thread only)
  bool encoded = false;              // Encode has taken the work ahead (encoder's thread only)
  Rows rows{};                       // with alpha; fixed before `started` is set
  std::atomic<bool> started{false};  // some pixel is translucent: work may begin
  std::atomic<bool> stop{false};     // Encode has begun or the encoder is gone
  std::atomic<int64_t> ready{0};     // rows [0, ready) are final
  std::atomic<int64_t> next{0};      // the next segment to claim
  std::atomic<int64_t> held{0};      // compressed bytes done and not yet taken
  std::atomic<int64_t> loops{0};     // tasks running or handed over
  std::unique_ptr<std::atomic<bool>[]> done;  // segment s is in results[s]
  std::vector<Segment> results;

  // Moves segment s into `into` if it was compressed ahead; false if not.
  bool Take(int64_t s, Segment& into) {
    if (!started.load(std::memory_order_acquire) ||
        !done[static_cast<size_t>(s)].load(std::memory_order_acquire)) {
      return false;
    }
    into = std::move(results[static_cast<size_t>(s)]);
    held.fetch_sub(static_cast<int64_t>(into.out.size()));
    return true;
  }

  // Whether segment `next` may be claimed now.
  bool Claimable(int64_t s) const {
    return !stop.load() && s < rows.segments && segmentEnd(rows, s) <= ready.load() &&
           held.load() < kAheadBytes;
  }
};

namespace {

// One spare-thread task: claims and compresses segments in order while
// there are any it may take, then ends.
void compressAhead(const std::shared_ptr<EarlyEncoding>& e) {
  for (;;) {
    for (int64_t s = e->next.load(); e->Claimable(s); s = e->next.load()) {
      if (!e->next.compare_exchange_strong(s, s + 1)) {
        continue;
      }
      Segment seg;
      try {
        compressSegment(e->rows, s, seg, &e->stop);
      } catch (...) {
        seg.ret = kCalledOff;  // Encode will do it
      }
      if (seg.ret != Z_OK) {
        // A segment that fails here fails again in Encode, which reports it.
        continue;
      }
      // Kept until Encode: only the bytes deflate produced, not the room
      // it was given.
      seg.out.shrink_to_fit();
      e->held.fetch_add(static_cast<int64_t>(seg.out.size()));
      e->results[static_cast<size_t>(s)] = std::move(seg);
      e->done[static_cast<size_t>(s)].store(true, std::memory_order_release);
    }
    // Leaving: a task handed over after this sees the count without this
    // one, and this one looks again after leaving, so new rows are never
    // left with no task.
    e->loops.fetch_sub(1);
    if (!e->Claimable(e->next.load())) {
      return;
    }
    e->loops.fetch_add(1);
  }
}

// Everything after the size checks. Allocation failures on the pool come
// back as std::bad_alloc. `early` holds segments compressed ahead of time
// (null for none); `opaqueRowsKnown` rows at the top are known to be opaque.
Result<void> encodeRows(Sink& out, const StraightImage& img, int64_t w, int64_t h,
                        EarlyEncoding* early, int64_t opaqueRowsKnown) {
  const bool started = early != nullptr && early->started.load(std::memory_order_acquire);
  const Rows rows =
      makeRows(img, w, h, started || !opaque(img, w, std::min(opaqueRowsKnown, h), h));

  IdatWriter idat(out);
  if (auto r = idat.Start(); !r) {
    return r;
  }

  // Signature and IHDR go out in one write.
  uint8_t head[8 + 12 + 13] = {};
  std::memcpy(head, png::kSignature, 8);
  uint8_t* ihdr = head + 8 + 8;
  putBigEndian32(ihdr, static_cast<uint32_t>(w));
  putBigEndian32(ihdr + 4, static_cast<uint32_t>(h));
  ihdr[8] = 8;                   // bit depth
  ihdr[9] = rows.alpha ? 6 : 2;  // colour type
  // Compression, filter and interlace methods stay 0.
  frameChunk("IHDR", head + 8, 13);
  if (auto r = out.Write(head, sizeof head); !r) {
    return r;
  }

  // The zlib header: deflate with a 32 KiB window, default level, no
  // dictionary of its own.
  constexpr uint8_t kZlibHeader[2] = {0x78, 0x9C};
  if (auto r = idat.Append(kZlibHeader, 2); !r) {
    return r;
  }

  // Segments are taken in order by the threads of Each and compressed into
  // a ring of slots; a segment may start only while its slot is free, that
  // is, fewer than `window` segments after the first one not yet written.
  // The thread that completes the first unwritten segment writes it, and
  // every completed one after it, in order.
  const int64_t segmentBytes = rows.rowsPerSegment * rows.lineBytes;
  const int64_t window =
      std::clamp<int64_t>(kInFlightBytes / segmentBytes, 2, 2 * parallel::Procs() + 2);
  std::vector<Segment> slots(static_cast<size_t>(std::min(window, rows.segments)));
  const auto ring = static_cast<int64_t>(slots.size());
  std::vector<uint8_t> done(slots.size(), 0);
  std::mutex mu;
  std::condition_variable room;
  int64_t nextWrite = 0;
  bool failed = false;
  Result<void> status;
  uLong adler = adler32(0, nullptr, 0);
  const auto fail = [&](Result<void> why) {
    if (!failed) {
      failed = true;
      status = std::move(why);
    }
    room.notify_all();
  };
  // The run of segments at the top that were compressed ahead goes out
  // first, from this thread; the pool takes the rest.
  for (Segment ahead; started && nextWrite < rows.segments && early->Take(nextWrite, ahead);
       ++nextWrite) {
    if (auto r = idat.Append(ahead.out.data(), static_cast<int64_t>(ahead.out.size())); !r) {
      return r;
    }
    adler = adler32_combine(adler, ahead.adler, static_cast<z_off_t>(ahead.inputBytes));
  }
  const int64_t first = nextWrite;
  parallel::Each(rows.segments - first, [&](int64_t i) {
    const int64_t s = first + i;
    const auto slot = static_cast<size_t>(s % ring);
    {
      std::unique_lock<std::mutex> lock(mu);
      room.wait(lock, [&] { return failed || s < nextWrite + ring; });
      if (failed) {
        return;
      }
    }
    Segment& seg = slots[slot];
    try {
      if (!started || !early->Take(s, seg)) {
        compressSegment(rows, s, seg);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mu);
      fail(OutOfMemoryError());
      throw;
    }
    const std::lock_guard<std::mutex> lock(mu);
    if (seg.ret != Z_OK) {
      fail(zlibError(seg.ret));
      return;
    }
    done[slot] = 1;
    while (!failed && done[static_cast<size_t>(nextWrite % ring)] != 0) {
      Segment& next = slots[static_cast<size_t>(nextWrite % ring)];
      if (auto r = idat.Append(next.out.data(), static_cast<int64_t>(next.out.size())); !r) {
        fail(r);
        return;
      }
      adler = adler32_combine(adler, next.adler, static_cast<z_off_t>(next.inputBytes));
      done[static_cast<size_t>(nextWrite % ring)] = 0;
      ++nextWrite;
    }
    room.notify_all();
  });
  if (!status) {
    return status;
  }
  uint8_t trailer[4];
  putBigEndian32(trailer, static_cast<uint32_t>(adler));
  if (auto r = idat.Append(trailer, 4); !r) {
    return r;
  }
  if (auto r = idat.Finish(); !r) {
    return r;
  }
  uint8_t iend[12] = {};
  return writeChunk(out, "IEND", iend, 0);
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

namespace {

// EncodePNG's checks of the picture: the size as w and h, or the failure.
Result<void> checkPicture(const StraightImage& img, int64_t& w, int64_t& h) {
  // Widths and heights are taken in 128 bits so that no bounds can overflow
  // them; a valid size fits 32 bits.
  const __int128 wide = static_cast<__int128>(img.bounds.max.x) - img.bounds.min.x;
  const __int128 tall = static_cast<__int128>(img.bounds.max.y) - img.bounds.min.y;
  constexpr __int128 kLimit = __int128{1} << 32;
  if (wide <= 0 || tall <= 0 || wide >= kLimit || tall >= kLimit) {
    const ErrorKind kind =
        wide >= kLimit || tall >= kLimit ? ErrorKind::TooLarge : ErrorKind::Unsupported;
    return Error{kind,
                 "png: invalid format: invalid image size: " + decimal(wide) + "x" + decimal(tall)};
  }
  w = static_cast<int64_t>(wide);
  h = static_cast<int64_t>(tall);
  if (!rowsFit(img, w, h)) {
    return Error{ErrorKind::Internal, "png: invalid format: picture bytes do not cover its bounds"};
  }
  return {};
}

Result<void> encodeChecked(Sink& out, const StraightImage& img, EarlyEncoding* early,
                           int64_t opaqueRowsKnown) {
  int64_t w = 0;
  int64_t h = 0;
  if (auto r = checkPicture(img, w, h); !r) {
    return r;
  }
  try {
    return encodeRows(out, img, w, h, early, opaqueRowsKnown);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

}  // namespace

Result<void> EncodePNG(Sink& out, const StraightImage& img) {
  return encodeChecked(out, img, nullptr, 0);
}

PNGEncoder::PNGEncoder(std::shared_ptr<const StraightImage> img) {
  try {
    state_ = std::make_shared<EarlyEncoding>();
  } catch (const std::bad_alloc&) {
    return;  // no work ahead; Encode still encodes
  }
  state_->img = std::move(img);
  state_->valid = state_->img != nullptr && checkPicture(*state_->img, state_->w, state_->h);
}

PNGEncoder::~PNGEncoder() {
  if (state_) {
    state_->stop.store(true);
  }
}

void PNGEncoder::RowsDone(int64_t rows) noexcept {
  EarlyEncoding* e = state_.get();
  if (e == nullptr || !e->valid || e->stop.load() || parallel::Procs() <= 1) {
    return;
  }
  rows = std::min(rows, e->h);
  if (rows <= e->ready.load()) {
    return;
  }
  try {
    if (!e->started.load(std::memory_order_relaxed)) {
      // Work can begin once the colour type is known, that is, once some
      // pixel is found translucent; until then the new rows are looked at.
      if (opaqueRows(*e->img, e->w, e->scanned, rows)) {
        e->scanned = rows;
        return;
      }
      Rows r = makeRows(*e->img, e->w, e->h, true);
      auto done = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(r.segments));
      e->results.resize(static_cast<size_t>(r.segments));
      e->done = std::move(done);
      e->rows = r;
      e->started.store(true, std::memory_order_release);
    }
    e->ready.store(rows);
    // One task per processor while there are that many segments to take.
    const int64_t waiting = [&] {
      int64_t n = 0;
      for (int64_t s = e->next.load(); n < parallel::Procs() && e->Claimable(s); ++s) {
        ++n;
      }
      return n;
    }();
    for (int64_t running = e->loops.load(); running < waiting; ++running) {
      e->loops.fetch_add(1);
      std::shared_ptr<EarlyEncoding> share = state_;
      if (!parallel::Spare([share] { compressAhead(share); })) {
        e->loops.fetch_sub(1);
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    // No work ahead then; Encode does it all.
  }
}

int64_t PNGEncoder::SegmentsAhead() const {
  const EarlyEncoding* e = state_.get();
  if (e == nullptr || !e->started.load(std::memory_order_acquire)) {
    return 0;
  }
  int64_t n = 0;
  for (int64_t s = 0; s < e->rows.segments; ++s) {
    n += e->done[static_cast<size_t>(s)].load(std::memory_order_acquire) ? 1 : 0;
  }
  return n;
}

Result<void> PNGEncoder::Encode(Sink& out) {
  EarlyEncoding* e = state_.get();
  if (e == nullptr) {
    return OutOfMemoryError();
  }
  e->stop.store(true);
  if (e->img == nullptr) {
    return Error{ErrorKind::Internal, "png: invalid format: no picture"};
  }
  // The work ahead is handed over once; a later call encodes afresh.
  EarlyEncoding* ahead = e->encoded ? nullptr : e;
  e->encoded = true;
  return encodeChecked(out, *e->img, ahead, ahead != nullptr ? e->scanned : 0);
}

namespace png {

uint8_t FilterRow(const uint8_t* row, const uint8_t* above, int64_t n, int bpp, uint8_t* out) {
  const Filter f = chooseFilter(row, above, n, bpp);
  out[0] = f;
  applyFilter(f, row, above, n, bpp, out + 1);
  return f;
}

}  // namespace png

}  // namespace velkori::raster

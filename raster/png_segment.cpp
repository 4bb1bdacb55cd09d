// The image data of one segment, filtered and compressed.
#include "raster/png_segment.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "raster/png_filter.h"

namespace velkori::raster::png {

namespace {

// Filtered bytes per segment, as a target: a segment holds as many whole rows
// as fit, and at least one. Small pictures take the smallest segments, so
// that the work ahead has many of them; larger ones take a
// kSegmentsAtLeast-th of their image data, up to the largest segments, so
// that priming each segment with a dictionary and ending it with a flush
// cost little against its data.
constexpr int64_t kSmallestSegment = int64_t{64} * 1024;
constexpr int64_t kLargestSegment = int64_t{256} * 1024;
constexpr int64_t kSegmentsAtLeast = 512;

// The deflate window: what a preset dictionary can hold.
constexpr int64_t kWindowBytes = int64_t{32} * 1024;

// Input bytes handed to one deflate call. Every segment is fed in pieces of
// this size, whoever compresses it, so that the bytes never depend on who
// did; a call that may be called off checks between pieces.
constexpr int64_t kDeflatePiece = int64_t{64} * 1024;

// Largest output room handed to one deflate call (avail_out is 32-bit).
constexpr int64_t kMaxRoom = int64_t{1} << 30;

// deflateInto's result when the segment was called off.
constexpr int kCalledOff = Z_ERRNO;

// zlib's failure; zlib's lack of memory is thrown as everyone else's.
Error zlibError(int ret) {
  if (ret == Z_MEM_ERROR) {
    throw std::bad_alloc();
  }
  return Error{ErrorKind::Zlib, std::string("zlib: ") + zError(ret)};
}

// Row y as the bytes that the PNG row holds: the picture's own bytes for
// colour type 6, its RGB bytes copied into rgb for colour type 2.
const uint8_t* sampleRow(const Layout& layout, int64_t y, std::vector<uint8_t>& rgb) {
  const uint8_t* src = layout.img->pixels.Data() + y * layout.img->stride;
  if (layout.colour == ColourType::kTruecolourAlpha) {
    return src;
  }
  uint8_t* d = rgb.data();
  for (int64_t x = 0; x < layout.w; ++x) {
    d[x * 3] = src[x * 4];
    d[x * 3 + 1] = src[x * 4 + 1];
    d[x * 3 + 2] = src[x * 4 + 2];
  }
  return d;
}

// The image data of rows [y0, y1) into out, lineBytes per row.
void filterRows(const Layout& layout, int64_t y0, int64_t y1, uint8_t* out,
                std::vector<uint8_t>& zeros, std::vector<uint8_t>& rgb,
                std::vector<uint8_t>& aboveRgb) {
  const bool copied = layout.colour != ColourType::kTruecolourAlpha;
  zeros.resize(static_cast<size_t>(layout.rowBytes));
  if (copied) {
    rgb.resize(static_cast<size_t>(layout.rowBytes));
    aboveRgb.resize(static_cast<size_t>(layout.rowBytes));
  }
  const uint8_t* above = y0 == 0 ? zeros.data() : sampleRow(layout, y0 - 1, aboveRgb);
  for (int64_t y = y0; y < y1; ++y) {
    const uint8_t* row = sampleRow(layout, y, rgb);
    filterRow(row, above, layout.rowBytes, layout.bpp, out + (y - y0) * layout.lineBytes);
    if (copied) {
      std::swap(rgb, aboveRgb);
      above = aboveRgb.data();
    } else {
      above = row;
    }
  }
}

// Feeds n bytes to deflate in pieces, with `flush` after the last, into out
// from its start, growing it as needed; sets `used` to the bytes written.
// zlib's result (Z_OK or Z_STREAM_END on success), or kCalledOff when
// *cancel was found set between two pieces.
int deflateInto(z_stream& zs, const uint8_t* data, int64_t n, int flush, std::vector<uint8_t>& out,
                size_t& used, const std::atomic<bool>* cancel) {
  used = 0;
  out.resize(
      std::max(out.size(), static_cast<size_t>(deflateBound(&zs, static_cast<uLong>(n))) + 64));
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
      const size_t room = std::min<size_t>(out.size() - used, static_cast<size_t>(kMaxRoom));
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(room);
      const int ret = deflate(&zs, mode);
      used += room - zs.avail_out;
      if (ret == Z_STREAM_END || (ret != Z_OK && ret != Z_BUF_ERROR)) {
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
      return Z_OK;
    }
  }
}

}  // namespace

int64_t Layout::SegmentEnd(int64_t s) const { return std::min(h, (s + 1) * rowsPerSegment); }

Layout layoutFor(const StraightImage& img, int64_t w, int64_t h, bool translucent) {
  Layout layout;
  layout.img = &img;
  layout.w = w;
  layout.h = h;
  layout.colour = translucent ? ColourType::kTruecolourAlpha : ColourType::kTruecolour;
  layout.bpp = translucent ? 4 : 3;
  layout.rowBytes = w * layout.bpp;
  layout.lineBytes = layout.rowBytes + 1;
  const int64_t share = h / kSegmentsAtLeast;  // rows
  const int64_t target = share > kLargestSegment / layout.lineBytes
                             ? kLargestSegment
                             : std::max(kSmallestSegment, share * layout.lineBytes);
  layout.rowsPerSegment = std::max<int64_t>(1, target / layout.lineBytes);
  layout.segments = (h + layout.rowsPerSegment - 1) / layout.rowsPerSegment;
  return layout;
}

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

Compressor::~Compressor() {
  if (ready_) {
    deflateEnd(&zs_);
  }
}

Result<Segment> compressSegment(const Layout& layout, int64_t s, Compressor& with,
                                const std::atomic<bool>* cancel) {
  const int64_t y0 = s * layout.rowsPerSegment;
  const int64_t y1 = layout.SegmentEnd(s);
  // The rows before y0 whose image data holds the last kWindowBytes before it.
  const int64_t back = std::min(y0, (kWindowBytes + layout.lineBytes - 1) / layout.lineBytes);
  with.data_.resize(static_cast<size_t>((y1 - y0 + back) * layout.lineBytes));
  filterRows(layout, y0 - back, y1, with.data_.data(), with.zeros_, with.rgb_, with.aboveRgb_);

  Segment seg;
  const uint8_t* input = with.data_.data() + back * layout.lineBytes;
  seg.dataBytes = (y1 - y0) * layout.lineBytes;
  seg.adler = static_cast<uint32_t>(adler32_z(1, input, static_cast<size_t>(seg.dataBytes)));

  int ret = with.ready_ ? deflateReset(&with.zs_)
                        : deflateInit2(&with.zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  with.ready_ = with.ready_ || ret == Z_OK;
  const int64_t dictBytes = std::min(back * layout.lineBytes, kWindowBytes);
  if (ret == Z_OK && dictBytes > 0) {
    ret = deflateSetDictionary(&with.zs_, input - dictBytes, static_cast<uInt>(dictBytes));
  }
  if (ret != Z_OK) {
    return zlibError(ret);
  }
  const bool last = s == layout.segments - 1;
  size_t used = 0;
  ret = deflateInto(with.zs_, input, seg.dataBytes, last ? Z_FINISH : Z_SYNC_FLUSH, with.deflated_,
                    used, cancel);
  if (ret == kCalledOff) {
    return Error{ErrorKind::Internal, "png: segment called off"};
  }
  if (ret != Z_STREAM_END && (last || ret != Z_OK)) {
    return zlibError(ret == Z_OK ? Z_STREAM_ERROR : ret);
  }
  seg.deflated.assign(with.deflated_.begin(),
                      with.deflated_.begin() + static_cast<ptrdiff_t>(used));
  return seg;
}

}  // namespace velkori::raster::png

// The image data of one segment, filtered and compressed.
#include "raster/png_segment.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "raster/png_filter.h"

namespace velkori::raster::png {

namespace {

// Filtered bytes per segment, as a target: a segment holds as many whole rows
// as fit, and at least one. Each segment is deflated without the data before
// it, which costs some size (0.4 % on a 64 MiB sheet at 1 MiB, 1.2 % at
// 512 KiB and 1.8 % at 256 KiB on the most compressible sheets); segments
// much larger would leave fewer segments than processors and larger buffers
// per thread.
constexpr int64_t kSegmentBytes = int64_t{1024} * 1024;

// The compression level: zlib's default.
constexpr int kLevel = 6;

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
  layout.rowsPerSegment = std::max<int64_t>(1, kSegmentBytes / layout.lineBytes);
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

Compressor::~Compressor() { libdeflate_free_compressor(deflater_); }

Result<Segment> compressSegment(const Layout& layout, int64_t s, Compressor& with,
                                const std::atomic<bool>* cancel) {
  const int64_t y0 = s * layout.rowsPerSegment;
  const int64_t y1 = layout.SegmentEnd(s);
  Segment seg;
  seg.dataBytes = (y1 - y0) * layout.lineBytes;
  with.data_.resize(static_cast<size_t>(seg.dataBytes));
  uint8_t* data = with.data_.data();
  filterRows(layout, y0, y1, data, with.zeros_, with.rgb_, with.aboveRgb_);
  seg.adler = libdeflate_adler32(1, data, static_cast<size_t>(seg.dataBytes));

  if (with.deflater_ == nullptr) {
    with.deflater_ = libdeflate_alloc_compressor(kLevel);
    if (with.deflater_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  const auto calledOff = [&] {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
  };
  if (calledOff()) {
    return Error{ErrorKind::Internal, "png: segment called off"};
  }
  const size_t bound =
      libdeflate_deflate_compress_bound(with.deflater_, static_cast<size_t>(seg.dataBytes));
  with.out_.resize(std::max(with.out_.size(), bound + static_cast<size_t>(kOpenStreamExtra)));
  uint8_t* out = with.out_.data();
  auto used = static_cast<int64_t>(libdeflate_deflate_compress(
      with.deflater_, data, static_cast<size_t>(seg.dataBytes), out, bound));
  if (used == 0) {
    return Error{ErrorKind::Zlib, "zlib: deflate found no room for its output"};
  }
  if (s != layout.segments - 1) {
    if (calledOff()) {
      return Error{ErrorKind::Internal, "png: segment called off"};
    }
    const Result<int64_t> opened = openStream(out, used, data, seg.dataBytes, with.walker_);
    if (!opened) {
      return opened.error();
    }
    used = opened.value();
  }
  seg.deflated.assign(out, out + used);
  return seg;
}

}  // namespace velkori::raster::png

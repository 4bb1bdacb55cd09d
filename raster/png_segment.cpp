// The image data of one segment, filtered and compressed.
#include "raster/png_segment.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "parallel/parallel.h"
#include "raster/deflate_join.h"
#include "raster/png_filter.h"

namespace velkori::raster::png {

namespace {

// Filtered bytes per segment, as a target: a sixteenth of the image data,
// at least 512 KiB and at most 1 MiB; a segment holds as many whole rows as
// fit, and at least one. Each segment is deflated without the data before
// it, which costs some size (0.4 % on a 64 MiB sheet at 1 MiB, 1.2 % at
// 512 KiB and 1.8 % at 256 KiB on the most compressible sheets), so big
// sheets take the largest segments. A sheet of a few MiB is cut finer: its
// last segment, final only with the last frames, is what the whole sheet
// waits for, and at 512 KiB it takes half as long. Below 512 KiB the cuts
// cost more than 1 % on sheets of 1 to 4 MiB.
constexpr int64_t kLeastSegmentBytes = int64_t{512} * 1024;
constexpr int64_t kMostSegmentBytes = int64_t{1024} * 1024;
constexpr int64_t kSegmentsWanted = 16;

// The compression level: zlib's default, and one more for image data of
// kSmallBytes at most (a single segment), whose deflate takes little beside
// the rest of the run: on the sheets of 100 real icons the level-6 streams
// were up to 2.2 % larger than zlib's, at level 7 none is larger by 1 %,
// for 0.1 % more processor time on 100 drawn textures and 5 % on the icons.
constexpr int kLevel = 6;
constexpr int kSmallLevel = 7;
constexpr int64_t kSmallBytes = int64_t{256} * 1024;

// A compressor, a block walker and the buffers of one compression, for one
// thread at a time.
struct Compressor {
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    libdeflate_free_compressor(deflater);
    libdeflate_free_compressor(smallDeflater);
  }

  libdeflate_compressor* deflater = nullptr;       // at kLevel
  libdeflate_compressor* smallDeflater = nullptr;  // at kSmallLevel
  BlockWalker walker;
  std::vector<uint8_t> data;  // the segment's image data
  // Its deflate bytes, copied out at their final size. Left uninitialised,
  // so that only the pages the compressed bytes reach are ever touched.
  std::unique_ptr<uint8_t[]> out;
  size_t outSize = 0;
  std::vector<uint8_t> zeros;     // the row above the top row
  std::vector<uint8_t> rgb;       // colour type 2: the current row's RGB bytes
  std::vector<uint8_t> aboveRgb;  // colour type 2: the row above's
};

// The compressors not in use, one slot per processor, shared by the pool's
// threads and the spare ones. Lock-free, since a spare thread may be stopped
// anywhere: taking one swaps a slot to null, giving one back fills an empty
// slot, and one that finds no empty slot is freed. So at most one
// compressor per compression running at the moment, and a processor's
// worth of idle ones, are ever alive. Never destroyed, like the threads.
class Cache {
 public:
  Cache()
      : size_(static_cast<size_t>(parallel::Procs())), slots_(new std::atomic<Compressor*>[size_]) {
    for (size_t i = 0; i < size_; ++i) {
      slots_[i].store(nullptr, std::memory_order_relaxed);
    }
  }

  std::unique_ptr<Compressor> Take() {
    for (size_t i = 0; i < size_; ++i) {
      if (slots_[i].load(std::memory_order_relaxed) != nullptr) {
        if (Compressor* c = slots_[i].exchange(nullptr, std::memory_order_acquire)) {
          return std::unique_ptr<Compressor>(c);
        }
      }
    }
    return std::make_unique<Compressor>();
  }

  void GiveBack(std::unique_ptr<Compressor> c) noexcept {
    for (size_t i = 0; i < size_; ++i) {
      Compressor* empty = nullptr;
      if (slots_[i].compare_exchange_strong(empty, c.get(), std::memory_order_release,
                                            std::memory_order_relaxed)) {
        (void)c.release();
        return;
      }
    }
  }

 private:
  const size_t size_;
  std::atomic<Compressor*>* const slots_;
};

Cache& cache() {
  static Cache* const instance = new Cache();
  return *instance;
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
  const int64_t target =
      std::clamp(h * layout.lineBytes / kSegmentsWanted, kLeastSegmentBytes, kMostSegmentBytes);
  layout.rowsPerSegment = std::max<int64_t>(1, target / layout.lineBytes);
  layout.level = h * layout.lineBytes <= kSmallBytes ? kSmallLevel : kLevel;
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

namespace {

Result<Segment> compressWith(const Layout& layout, int64_t s, Compressor& with,
                             const std::atomic<bool>* cancel) {
  const int64_t y0 = s * layout.rowsPerSegment;
  const int64_t y1 = layout.SegmentEnd(s);
  Segment seg;
  seg.dataBytes = (y1 - y0) * layout.lineBytes;
  with.data.resize(static_cast<size_t>(seg.dataBytes));
  uint8_t* data = with.data.data();
  filterRows(layout, y0, y1, data, with.zeros, with.rgb, with.aboveRgb);
  seg.adler = libdeflate_adler32(1, data, static_cast<size_t>(seg.dataBytes));

  libdeflate_compressor*& deflater =
      layout.level == kSmallLevel ? with.smallDeflater : with.deflater;
  if (deflater == nullptr) {
    deflater = libdeflate_alloc_compressor(layout.level);
    if (deflater == nullptr) {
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
      libdeflate_deflate_compress_bound(deflater, static_cast<size_t>(seg.dataBytes));
  const size_t room = bound + static_cast<size_t>(kOpenStreamExtra);
  if (with.outSize < room) {
    with.out.reset();
    with.out.reset(new uint8_t[room]);
    with.outSize = room;
  }
  uint8_t* out = with.out.get();
  auto used = static_cast<int64_t>(
      libdeflate_deflate_compress(deflater, data, static_cast<size_t>(seg.dataBytes), out, bound));
  if (used == 0) {
    return Error{ErrorKind::Zlib, "zlib: deflate found no room for its output"};
  }
  if (s != layout.segments - 1) {
    if (calledOff()) {
      return Error{ErrorKind::Internal, "png: segment called off"};
    }
    const Result<int64_t> opened = openStream(out, used, seg.dataBytes, with.walker);
    if (!opened) {
      return opened.error();
    }
    used = opened.value();
  }
  seg.deflated.assign(out, out + used);
  return seg;
}

}  // namespace

Result<Segment> compressSegment(const Layout& layout, int64_t s, const std::atomic<bool>* cancel) {
  std::unique_ptr<Compressor> with = cache().Take();
  Result<Segment> seg = compressWith(layout, s, *with, cancel);
  cache().GiveBack(std::move(with));
  return seg;
}

}  // namespace velkori::raster::png

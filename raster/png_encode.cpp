// PNG writing: 8-bit truecolour, with alpha only when some pixel needs it,
// non-interlaced, one zlib stream at level 6 cut into IDAT chunks.
//
// The parts: the row filter (png_filter), the chunks (png_chunk_writer), the
// image data's cut into segments and the compression of one segment
// (png_segment), the in-order writing of the segments compressed on the pool
// (png_ordered) and the segments compressed ahead on the spare threads while
// the picture is still being made (png_ahead).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "parallel/parallel.h"
#include "raster/png_ahead.h"
#include "raster/png_chunk_writer.h"
#include "raster/png_ordered.h"
#include "raster/png_segment.h"
#include "raster/raster.h"
#include "raster/text.h"

namespace velkori::raster {

namespace {

// Rows looked at together for translucency, in bytes.
constexpr int64_t kScanBytes = int64_t{64} * 1024;

// Whether rows of 4 * w bytes, stride apart, h of them, lie inside the
// picture's bytes.
bool rowsFit(const RGBAImage& img, int64_t w, int64_t h) {
  int64_t last = 0;
  int64_t end = 0;
  return img.stride >= 4 * w && img.pixels.Data() != nullptr &&
         !__builtin_mul_overflow(h - 1, img.stride, &last) &&
         !__builtin_add_overflow(last, 4 * w, &end) && end <= img.pixels.Size();
}

// EncodePNG's checks of the picture: the size as w and h, or the failure.
Result<void> checkPicture(const RGBAImage& img, int64_t& w, int64_t& h) {
  // Widths and heights are taken in 128 bits so that no bounds can overflow
  // them; a valid size fits 32 bits.
  const __int128 wide = static_cast<__int128>(img.bounds.max.x) - img.bounds.min.x;
  const __int128 tall = static_cast<__int128>(img.bounds.max.y) - img.bounds.min.y;
  constexpr __int128 kLimit = __int128{1} << 32;
  if (wide <= 0 || tall <= 0 || wide >= kLimit || tall >= kLimit) {
    const ErrorKind kind =
        wide >= kLimit || tall >= kLimit ? ErrorKind::TooLarge : ErrorKind::Unsupported;
    return Error{kind, "png: invalid format: invalid image size: " + exactDecimal(wide) + "x" +
                           exactDecimal(tall)};
  }
  w = static_cast<int64_t>(wide);
  h = static_cast<int64_t>(tall);
  if (!rowsFit(img, w, h)) {
    return Error{ErrorKind::Internal, "png: invalid format: picture bytes do not cover its bounds"};
  }
  return {};
}

// Whether some alpha byte of rows [from, h) is below 255, looked at in
// blocks of rows on the pool.
bool translucentBelow(const StraightImage& img, int64_t w, int64_t from, int64_t h) {
  const int64_t rowsPerBlock = std::max<int64_t>(1, kScanBytes / (4 * w));
  const int64_t blocks = (h - from + rowsPerBlock - 1) / rowsPerBlock;
  std::atomic<bool> translucent{false};
  parallel::Each(blocks, [&](int64_t i) {
    if (translucent.load(std::memory_order_relaxed)) {
      return;
    }
    const int64_t y0 = from + i * rowsPerBlock;
    if (!png::opaqueRows(img, w, y0, std::min(h, y0 + rowsPerBlock))) {
      translucent.store(true, std::memory_order_relaxed);
    }
  });
  return translucent.load(std::memory_order_relaxed);
}

// The file for a layout: signature and IHDR, the zlib stream in IDAT
// chunks, IEND.
Result<void> writeFile(Sink& out, const png::Layout& layout, png::AheadStore* ahead, bool release) {
  png::IdatWriter idat(out);
  if (auto r = idat.Start(); !r) {
    return r;
  }
  if (auto r = png::writeHead(out, layout.w, layout.h, layout.colour); !r) {
    return r;
  }
  // The zlib header: deflate with a 32 KiB window, default level, no
  // dictionary of its own.
  constexpr uint8_t kZlibHeader[2] = {0x78, 0x9C};
  if (auto r = idat.Append(kZlibHeader, 2); !r) {
    return r;
  }
  const Result<uint32_t> adler = png::writeSegments(idat, layout, ahead, release);
  if (!adler) {
    return adler.error();
  }
  uint8_t trailer[4];
  png::putBigEndian32(trailer, adler.value());
  if (auto r = idat.Append(trailer, 4); !r) {
    return r;
  }
  if (auto r = idat.Finish(); !r) {
    return r;
  }
  return png::writeEnd(out);
}

// EncodePNG, taking what `ahead` (null for none) did while the picture was
// being made; with `release`, giving the rows' pages back as they are written.
Result<void> encode(Sink& out, const StraightImage& img, png::AheadStore* ahead,
                    bool release = false) {
  int64_t w = 0;
  int64_t h = 0;
  if (auto r = checkPicture(img, w, h); !r) {
    return r;
  }
  try {
    // The colour type: with alpha exactly when some alpha byte is below 255.
    const bool translucent = ahead != nullptr && ahead->Translucent();
    const int64_t knownOpaque = ahead != nullptr ? std::min(ahead->OpaqueRows(), h) : 0;
    const png::Layout layout =
        png::layoutFor(img, w, h, translucent || translucentBelow(img, w, knownOpaque, h));
    return writeFile(out, layout, ahead, release);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

}  // namespace

Result<void> EncodePNG(Sink& out, const StraightImage& img) { return encode(out, img, nullptr); }

// ------------------------------------------------------------ one call

namespace {

// img encoded into the open file: a premultiplied picture through a
// straight copy, made once its size has passed EncodePNG's checks.
Result<void> encodeInto(int fd, const std::string& path, const RGBAImage& img) {
  FileSink sink(fd, path);
  if (img.model == Model::Straight) {
    return EncodePNG(sink, static_cast<const StraightImage&>(img));
  }
  int64_t w = 0;
  int64_t h = 0;
  if (auto r = checkPicture(img, w, h); !r) {
    return r;
  }
  const std::shared_ptr<StraightImage> straight = StraightImage::TryMake(img.bounds);
  if (straight == nullptr) {
    return OutOfMemoryError();
  }
  try {
    CopyFrame(*straight, img.bounds, static_cast<const PremulImage&>(img), img.bounds.min);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
  return EncodePNG(sink, *straight);
}

}  // namespace

Result<void> EncodePNGFile(std::string_view path, const RGBAImage& img) {
  std::string name;
  try {
    name.assign(path);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return OsError("open", path, errno);
  }
  Result<void> done = encodeInto(fd, name, img);
  // A failed call leaves the file empty; its first failure is the one reported.
  const int emptied = done ? 0 : ftruncate(fd, 0);
  (void)emptied;
  if (close(fd) != 0 && done) {
    done = OsError("write", path, errno);
  }
  return done;
}

// ------------------------------------------------------------ PNGEncoder

struct PNGEncoder::State {
  std::shared_ptr<const StraightImage> img;
  // Until the first Encode, when the picture passes EncodePNG's checks and
  // there is a processor to spare.
  std::shared_ptr<png::AheadStore> ahead;
};

PNGEncoder::PNGEncoder(std::shared_ptr<const StraightImage> img) {
  try {
    state_ = std::make_unique<State>();
    state_->img = std::move(img);
    int64_t w = 0;
    int64_t h = 0;
    if (state_->img != nullptr && checkPicture(*state_->img, w, h) && parallel::Procs() > 1) {
      state_->ahead = std::make_shared<png::AheadStore>(state_->img, w, h);
    }
  } catch (const std::bad_alloc&) {
    // No work ahead; Encode still encodes, or reports the lack of memory.
  }
}

PNGEncoder::~PNGEncoder() {
  if (state_ != nullptr && state_->ahead != nullptr) {
    state_->ahead->Stop();
  }
}

void PNGEncoder::RowsDone(int64_t rows) noexcept {
  if (state_ != nullptr && state_->ahead != nullptr) {
    state_->ahead->RowsDone(rows);
  }
}

int64_t PNGEncoder::SegmentsAhead() const {
  return state_ != nullptr && state_->ahead != nullptr ? state_->ahead->SegmentsDone() : 0;
}

Result<void> PNGEncoder::Encode(Sink& out, Afterwards afterwards) {
  if (state_ == nullptr) {
    return OutOfMemoryError();
  }
  // The work ahead is handed over once: a later call encodes afresh.
  const std::shared_ptr<png::AheadStore> ahead = std::move(state_->ahead);
  if (ahead != nullptr) {
    ahead->Close();
  }
  if (state_->img == nullptr) {
    return Error{ErrorKind::Internal, "png: invalid format: no picture"};
  }
  return encode(out, *state_->img, ahead.get(), afterwards == Afterwards::kReleased);
}

}  // namespace velkori::raster

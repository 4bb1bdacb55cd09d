// The image data taken whole: the IDAT run read ahead into memory and, when
// zlib's inflate would accept it and it inflates to exactly the size of the
// image data, inflated by libdeflate in one call into one buffer, which the
// rows are then taken from. Anything else hands the run back to the streaming
// path byte for byte, which then fails or succeeds as it always does.
#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "parallel/parallel.h"
#include "raster/deflate_walk.h"
#include "raster/pages.h"
#include "raster/png_decoder.h"

namespace velkori::raster::png {
namespace {

// The compressed bytes read ahead at most, for `filtered` bytes of image
// data: as many, a sixteenth more and 64 KiB, which every stream of stored
// blocks fits in, and every stream that a deflater chose its blocks for.
// Beyond, the image data is not taken whole: it would hold too much memory
// beside the picture and the inflated bytes.
int64_t aheadLimit(int64_t filtered) { return filtered + filtered / 16 + (int64_t{64} << 10); }

// A zlib header that inflate accepts: its check bits right, deflate with a
// window of at most 32 KiB, no preset dictionary.
bool soundHeader(const uint8_t* z) {
  const unsigned cmf = z[0];
  const unsigned flg = z[1];
  return (cmf * 256 + flg) % 31 == 0 && (cmf & 15) == 8 && (cmf >> 4) <= 7 && (flg & 32) == 0;
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// From this many bytes of image data on, the walk and the inflate run side by
// side, while other threads fault in the pages that the inflate and the rows
// will write: on a fresh buffer the faults cost more than the inflate. On
// 1 MiB (a 512 x 512 texture) handing the work out cost as much as it saved.
constexpr int64_t kSideBySide = int64_t{2} << 20;
// Threads that fault pages in, each a part of the two buffers: beyond a few,
// they mostly wait for each other on the kernel's page lists.
constexpr int64_t kFaultShares = 4;

// Faults in share k of `shares` of the whole pages of a[0, an) followed by
// b[0, bn), as if written, without changing a byte. A page that cannot be had
// now is left to be faulted in when written.
void faultIn(uint8_t* a, int64_t an, uint8_t* b, int64_t bn, int64_t k, int64_t shares) {
  const int64_t total = an + bn;
  const int64_t from = total * k / shares;
  const int64_t to = total * (k + 1) / shares;
  // The part of [from, to) that lies in buf[0, n), buf at offset `at` of the
  // two.
  const auto range = [&](uint8_t* buf, int64_t n, int64_t at) {
    const int64_t lo = std::max(from, at) - at;
    const int64_t hi = std::min(to, at + n) - at;
    const WholePages pages(buf == nullptr ? nullptr : buf + lo, hi - lo);
    if (pages.count > 0) {
      (void)madvise(pages.first, static_cast<size_t>(pages.Bytes()), MADV_POPULATE_WRITE);
    }
  };
  range(a, an, 0);
  range(b, bn, an);
}

}  // namespace

// Reads the whole run ahead and inflates it; when it cannot be taken whole,
// the decoder reads the run again from what was read ahead.
void Decoder::takeWhole(const ChunkHeader& first) {
  const int64_t size = filteredSize();
  ahead_.emplace(src_);
  ChunkHeader next;
  if (ahead_->ReadRun(first, aheadLimit(size), next)) {
    wholeData_ = InflateWhole(ahead_->Data(), ahead_->Size(), size, picture_->pixels.Data(),
                              picture_->pixels.Size());
  }
  if (wholeData_.Data() != nullptr) {
    ahead_.reset();
    stage_ = wholeData_.Data();
    stagePos_ = 0;
    stageEnd_ = size;
    zlibEnded_ = true;
    idatDone_ = true;
    pending_ = next;
    return;
  }
  in_ = &*ahead_;
}

Pixels InflateWhole(const uint8_t* z, int64_t n, int64_t size, uint8_t* rows, int64_t rowBytes) {
  // Two header bytes, the deflate stream, four bytes of Adler-32.
  if (n < 6 || !soundHeader(z)) {
    return {};
  }
  const std::unique_ptr<BlockWalker> walker(new (std::nothrow) BlockWalker);
  // A block of pixels, so that once the rows are taken from it its pages,
  // already faulted in, serve the next picture of about its size (the
  // texture's premultiplied copy).
  Pixels out = Pixels::ForOverwrite(size);
  const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater(
      libdeflate_alloc_decompressor());
  if (walker == nullptr || out.Data() == nullptr || inflater == nullptr) {
    return {};
  }
  bool walked = false;
  const auto walk = [&] {
    const Result<StreamBounds> w = walker->Walk(z + 2, n - 2);
    walked = w && w.value().inflated == size && (w.value().end + 7) / 8 == n - 6;
  };
  bool inflated = false;
  const auto inflate = [&] {
    size_t in = 0;
    size_t made = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress_ex(inflater.get(), z, static_cast<size_t>(n), out.Data(),
                                      static_cast<size_t>(size), &in, &made);
    inflated = r == LIBDEFLATE_SUCCESS && in == static_cast<size_t>(n) &&
               made == static_cast<size_t>(size);
  };
  if (size < kSideBySide || parallel::Procs() < 2) {
    walk();
    if (walked) {
      inflate();
    }
  } else {
    // libdeflate reads any stream safely into a buffer of its size; what it
    // made counts only once the walk took the stream too.
    parallel::Each(2 + kFaultShares, [&](int64_t k) {
      if (k == 0) {
        walk();
      } else if (k == 1) {
        inflate();
      } else {
        faultIn(out.Data(), size, rows, rowBytes, k - 2, kFaultShares);
      }
    });
  }
  return walked && inflated ? std::move(out) : Pixels{};
}

// ---------------------------------------------------------------- reading ahead

bool ReadAhead::ReadRun(const ChunkHeader& first, int64_t limit, ChunkHeader& next) {
  for (ChunkHeader h = first;;) {
    if (!room(h.length, limit)) {
      return false;
    }
    try {
      joints_.emplace_back();
    } catch (const std::bad_alloc&) {
      return false;
    }
    Joint& j = joints_.back();
    const int64_t got = readSome(data_.get() + size_, h.length);
    // libdeflate's CRC-32 is zlib's, in fewer instructions. Handed no
    // address it starts afresh, so an empty chunk keeps its type's.
    uint32_t crc = static_cast<uint32_t>(typeCrc(h.type));
    if (got > 0) {
      crc = libdeflate_crc32(crc, data_.get() + size_, static_cast<size_t>(got));
    }
    size_ += got;
    j.dataEnd = size_;
    if (got < h.length) {
      return false;
    }
    j.afterSize = readSome(j.after, 4);
    if (j.afterSize < 4 || be32(j.after) != crc) {
      return false;
    }
    j.afterSize += readSome(j.after + 4, 8);
    if (j.afterSize < 12) {
      return false;
    }
    next = {be32(j.after + 4), be32(j.after + 8)};
    if (next.length > kMaxChunkLength) {
      return false;
    }
    if (next.type != kIDAT) {
      return true;
    }
    h = next;
  }
}

// n bytes from the stream, fewer when it ends or a read fails, which is kept
// as the ending.
int64_t ReadAhead::readSome(uint8_t* buf, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    const int64_t k = rest_.Read(buf + got, n - got);
    if (k <= 0) {
      err_ = errno;
      ending_ = k == 0 ? Ending::kEnd : Ending::kFailed;
      break;
    }
    got += k;
  }
  return got;
}

// Room for n more data bytes, as long as they stay within limit: twice the
// room there was, so that a run of many small chunks is copied only a few
// times, or just enough when that cannot be had.
bool ReadAhead::room(int64_t n, int64_t limit) {
  if (n > limit - size_) {
    return false;
  }
  if (n <= capacity_ - size_) {
    return true;
  }
  for (const int64_t want : {std::min(limit, std::max(size_ + n, 2 * capacity_)), size_ + n}) {
    auto* grown = static_cast<uint8_t*>(std::realloc(data_.get(), static_cast<size_t>(want)));
    if (grown != nullptr) {
      (void)data_.release();
      data_.reset(grown);
      capacity_ = want;
      return true;
    }
  }
  return false;
}

int64_t ReadAhead::Read(uint8_t* buf, int64_t n) {
  while (joint_ < joints_.size()) {
    const Joint& j = joints_[joint_];
    if (given_ < j.dataEnd) {
      const int64_t k = std::min(n, j.dataEnd - given_);
      std::memcpy(buf, data_.get() + given_, static_cast<size_t>(k));
      given_ += k;
      return k;
    }
    if (afterGiven_ < j.afterSize) {
      const int64_t k = std::min(n, j.afterSize - afterGiven_);
      std::memcpy(buf, j.after + afterGiven_, static_cast<size_t>(k));
      afterGiven_ += k;
      return k;
    }
    ++joint_;
    afterGiven_ = 0;
  }
  switch (ending_) {
    case Ending::kEnd:
      return 0;
    case Ending::kFailed:
      errno = err_;
      return -1;
    case Ending::kRest:
      break;
  }
  return rest_.Read(buf, n);
}

}  // namespace velkori::raster::png

// The PNG image data: the run of IDAT chunks inflated a little at a time,
// each row unfiltered against the row above it, and the rows of the seven
// Adam7 passes or of the whole image handed to convertRow (png_pixels.cpp).
#include <algorithm>
#include <cstring>
#include <span>

#include "raster/png_decoder.h"
#include "raster/png_format.h"
#include "raster/text.h"

namespace velkori::raster::png {
namespace {

constexpr Pass kWholeImage = {0, 0, 1, 1};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

int64_t passSize(int64_t size, int start, int step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// The rows of a pass: their number, their pixels and their bytes after the
// filter byte. Sides below 2^31 and at most 64 bits a pixel keep row sizes
// far from overflow.
struct PassRows {
  int64_t count = 0;
  int64_t pixels = 0;
  int64_t bytes = 0;
};

PassRows passRows(const Pass& p, int64_t width, int64_t height, int64_t bitsPerPixel) {
  const int64_t pw = passSize(width, p.x0, p.dx);
  const int64_t ph = passSize(height, p.y0, p.dy);
  if (pw == 0 || ph == 0) {
    return {};
  }
  const int64_t bits = pw * bitsPerPixel;
  return {ph, pw, bits / 8 + (bits % 8 != 0 ? 1 : 0)};
}

Error zlibTruncated() { return Error{ErrorKind::Zlib, "zlib: unexpected end of stream"}; }
Error zlibText(std::string text) { return Error{ErrorKind::Zlib, "zlib: " + std::move(text)}; }

// The error of a failed inflate call. zlib's messages are matched to map
// them onto this decoder's texts: they are zlib's, not this package's, errors.
Error zlibError(int rc, const char* msg) {
  if (rc == Z_NEED_DICT) {
    return zlibText("invalid header");  // PNG allows no preset dictionary
  }
  if (rc == Z_MEM_ERROR) {
    return OutOfMemoryError();
  }
  std::string m = msg != nullptr ? msg : "error " + std::to_string(rc);
  if (m == "incorrect header check" || m == "unknown compression method" ||
      m == "invalid window size") {
    return zlibText("invalid header");
  }
  if (m == "incorrect data check") {
    return zlibText("invalid checksum");
  }
  return zlibText(lowerAscii(std::move(m)));
}

// Average and Paeth on a row: the first bpp bytes have no left neighbour.
void unfilterAverage(uint8_t* row, const uint8_t* prev, int64_t n, int64_t bpp) {
  if (prev == nullptr) {
    for (int64_t i = bpp; i < n; ++i) {
      row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
    }
    return;
  }
  for (int64_t i = 0; i < std::min(bpp, n); ++i) {
    row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
  }
  for (int64_t i = bpp; i < n; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
  }
}

// With a zero row above, Paeth predicts the left byte.
void unfilterPaeth(uint8_t* row, const uint8_t* prev, int64_t n, int64_t bpp) {
  if (prev == nullptr) {
    for (int64_t i = bpp; i < n; ++i) {
      row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
    }
    return;
  }
  for (int64_t i = 0; i < std::min(bpp, n); ++i) {
    row[i] = static_cast<uint8_t>(row[i] + prev[i]);
  }
  for (int64_t i = bpp; i < n; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - bpp], prev[i], prev[i - bpp]));
  }
}

// Undoes the filter of one row of n bytes in place; prev is the unfiltered
// row above, nullptr for the first row of a pass (which counts as zeros).
void unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, int64_t n, int64_t bpp) {
  switch (type) {
    case 1:  // Sub
      for (int64_t i = bpp; i < n; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      }
      break;
    case 2:  // Up
      if (prev != nullptr) {
        for (int64_t i = 0; i < n; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        }
      }
      break;
    case 3:
      unfilterAverage(row, prev, n, bpp);
      break;
    case 4:
      unfilterPaeth(row, prev, n, bpp);
      break;
    default:  // None
      break;
  }
}

}  // namespace

Result<void> Decoder::decodeImage(const ChunkHeader& first) {
  chooseLayout();
  if (auto r = makePicture(); !r) {
    return r.error();
  }
  if (const int rc = inflateInit(&zs_); rc != Z_OK) {
    return zlibError(rc, zs_.msg);
  }
  zlibOpen_ = true;
  beginChunk(first);
  // Taken whole, the image data is all on the stage, where the passes below
  // take their rows from; else they inflate it as they go.
  if (whole_) {
    takeWhole(first);
  }
  uint8_t* cur = cur_.Data();
  uint8_t* prev = prev_.Data();
  if (interlaced_) {
    for (const Pass& p : kAdam7) {
      if (auto r = decodePass(p, cur, prev); !r) {
        return r.error();
      }
    }
  } else {
    if (auto r = decodePass(kWholeImage, cur, prev); !r) {
      return r.error();
    }
  }
  return finishImageData();
}

// The bytes of the image data once inflated: every row of every pass with
// its filter byte. The picture could be had, and it holds as many bytes but
// for a few a row at most, so the sum fits.
int64_t Decoder::filteredSize() const {
  int64_t size = 0;
  for (const Pass& p : interlaced_ ? std::span<const Pass>(kAdam7) : std::span(&kWholeImage, 1)) {
    const PassRows rows = passRows(p, width_, height_, bitsPerPixel_);
    size += rows.count * (1 + rows.bytes);
  }
  return size;
}

Result<void> Decoder::decodePass(const Pass& p, uint8_t* cur, uint8_t* prev) {
  const PassRows rows = passRows(p, width_, height_, bitsPerPixel_);
  const int64_t pw = rows.pixels;
  const int64_t ph = rows.count;
  const int64_t rowBytes = rows.bytes;
  if (ph == 0) {
    return {};
  }
  const int64_t filterBpp = std::max<int64_t>(1, bitsPerPixel_ / 8);
  Picture& pic = *picture_;
  const uint8_t* above = nullptr;  // the first row of a pass has zeros above it
  for (int64_t j = 0; j < ph; ++j) {
    uint8_t filter = 0;
    if (auto r = inflated(&filter, 1); !r) {
      return r.error();
    }
    if (filter > 4) {
      return invalid("bad filter type");
    }
    if (auto r = inflated(cur, rowBytes); !r) {
      return r.error();
    }
    unfilter(filter, cur, above, rowBytes, filterBpp);
    const int64_t y = p.y0 + j * p.dy;
    convertRow(cur, pw, pic.pixels.Data() + y * pic.stride + int64_t{p.x0} * outBpp_,
               int64_t{p.dx} * outBpp_);
    above = cur;
    std::swap(cur, prev);
  }
  return {};
}

// Makes compressed bytes available to inflate: the next piece of the current
// IDAT chunk or, when it is used up, of the next one. At the end of the run
// the following chunk's header is kept in pending_.
Result<void> Decoder::refill() {
  while (!idatDone_) {
    if (chunkLeft_ > 0) {
      const int64_t n = std::min(chunkLeft_, kInputPiece);
      if (auto r = readData(input_.data(), n); !r) {
        return r.error();
      }
      zs_.next_in = input_.data();
      zs_.avail_in = static_cast<uInt>(n);
      return {};
    }
    if (auto r = endChunk(); !r) {
      return r.error();
    }
    auto next = readHeader();
    if (!next.ok()) {
      return next.error();
    }
    if (next.value().type != kIDAT) {
      pending_ = next.value();
      idatDone_ = true;
      break;
    }
    beginChunk(next.value());
  }
  return {};
}

// Inflates at least one byte and at most cap into dst.
Result<int64_t> Decoder::produce(uint8_t* dst, int64_t cap) {
  cap = std::min(cap, kMaxInflateCall);
  for (;;) {
    if (zlibEnded_) {
      ranShort_ = true;
      return notEnoughPixelData();
    }
    if (zs_.avail_in == 0 && !idatDone_) {
      if (auto r = refill(); !r) {
        return r.error();
      }
    }
    zs_.next_out = dst;
    zs_.avail_out = static_cast<uInt>(cap);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const int64_t got = cap - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      zlibEnded_ = true;
    } else if (rc == Z_BUF_ERROR) {
      if (zs_.avail_in == 0 && idatDone_) {
        ranShort_ = true;
        return notEnoughPixelData();
      }
    } else if (rc != Z_OK) {
      return zlibError(rc, zs_.msg);
    }
    if (got > 0) {
      return got;
    }
  }
}

// Exactly n inflated bytes into dst, through the stage for short reads.
Result<void> Decoder::inflated(uint8_t* dst, int64_t n) {
  while (n > 0) {
    if (stagePos_ < stageEnd_) {
      const int64_t k = std::min(n, stageEnd_ - stagePos_);
      std::memcpy(dst, stage_ + stagePos_, static_cast<size_t>(k));
      stagePos_ += k;
      dst += k;
      n -= k;
    } else if (n >= kStage) {
      auto got = produce(dst, n);
      if (!got.ok()) {
        return got.error();
      }
      dst += got.value();
      n -= got.value();
    } else {
      auto got = produce(stage_, kStage);
      if (!got.ok()) {
        return got.error();
      }
      stagePos_ = 0;
      stageEnd_ = got.value();
    }
  }
  return {};
}

// After the last row: the zlib stream must end (its Adler-32 checked) with
// no further pixel bytes, and the IDAT run must hold nothing after it.
Result<void> Decoder::finishImageData() {
  const Error tooMuch = invalid("too much pixel data");
  if (stagePos_ < stageEnd_) {
    return tooMuch;
  }
  while (!zlibEnded_) {
    if (zs_.avail_in == 0 && !idatDone_) {
      if (auto r = refill(); !r) {
        return r.error();
      }
    }
    uint8_t extra[1];
    zs_.next_out = extra;
    zs_.avail_out = 1;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (zs_.avail_out == 0) {
      return tooMuch;
    }
    if (rc == Z_STREAM_END) {
      zlibEnded_ = true;
    } else if (rc == Z_BUF_ERROR) {
      if (zs_.avail_in == 0 && idatDone_) {
        ranShort_ = true;
        return zlibTruncated();
      }
    } else if (rc != Z_OK) {
      return zlibError(rc, zs_.msg);
    }
  }
  while (zs_.avail_in == 0 && !idatDone_) {
    if (auto r = refill(); !r) {
      return r.error();
    }
  }
  if (zs_.avail_in > 0) {
    return tooMuch;
  }
  return {};
}

}  // namespace velkori::raster::png

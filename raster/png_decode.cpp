// PNG decoding over zlib's inflate.
//
// The decode streams: chunks are read in bounded pieces, the IDAT data is
// inflated a little at a time and unfiltered row by row with two rows of
// scratch, each row going straight into the picture. Nothing is read after
// IEND's checksum. When the picture cannot be allocated the stream is still
// decoded (without pixels), so a small file that claims a huge size fails with
// its decoding error; only a complete stream reports the allocation failure.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "raster/png_format.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

constexpr uint32_t kMaxChunkLength = 0x7fffffff;
constexpr int64_t kMaxSide = 0x7fffffff;
constexpr int64_t kInputPiece = int64_t{64} << 10;  // compressed bytes read per Source call
constexpr int64_t kStage = int64_t{32} << 10;       // inflated bytes staged for short reads
constexpr int64_t kMaxInflateCall = 1 << 30;        // fits inflate's uInt counters

constexpr uint32_t Tag(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}
constexpr uint32_t kIHDR = Tag("IHDR");
constexpr uint32_t kPLTE = Tag("PLTE");
constexpr uint32_t kTRNS = Tag("tRNS");
constexpr uint32_t kIDAT = Tag("IDAT");
constexpr uint32_t kIEND = Tag("IEND");

enum ColorType : uint8_t {
  kGray = 0,
  kTruecolor = 2,
  kIndexed = 3,
  kGrayAlpha = 4,
  kTruecolorAlpha = 6
};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

Error Invalid(std::string_view why) {
  return Error{ErrorKind::Malformed, "png: invalid format: " + std::string(why)};
}
Error Unsupported(std::string_view why) {
  return Error{ErrorKind::Unsupported, "png: unsupported feature: " + std::string(why)};
}
Error NotEnoughPixelData() { return Invalid("not enough pixel data"); }
Error OutOfOrder() { return Invalid("chunk out of order"); }
Error ZlibTruncated() { return Error{ErrorKind::Zlib, "zlib: unexpected end of stream"}; }
Error ZlibText(std::string text) { return Error{ErrorKind::Zlib, "zlib: " + std::move(text)}; }

// The error of a failed inflate call. zlib's messages are matched to map
// them onto this decoder's texts: they are zlib's, not this package's, errors.
Error ZlibError(int rc, const char* msg) {
  if (rc == Z_NEED_DICT) {
    return ZlibText("invalid header");  // PNG allows no preset dictionary
  }
  if (rc == Z_MEM_ERROR) {
    return OutOfMemoryError();
  }
  std::string m = msg != nullptr ? msg : "error " + std::to_string(rc);
  if (m == "incorrect header check" || m == "unknown compression method" ||
      m == "invalid window size") {
    return ZlibText("invalid header");
  }
  if (m == "incorrect data check") {
    return ZlibText("invalid checksum");
  }
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return ZlibText(std::move(m));
}

// One Adam7 pass, or the whole image: pixels (x0 + i * dx, y0 + j * dy).
struct Pass {
  int x0, y0, dx, dy;
};
constexpr Pass kWholeImage = {0, 0, 1, 1};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

int64_t PassSize(int64_t size, int start, int step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// The sample of `depth` bits (1, 2 or 4) at index i of a packed row.
inline uint8_t PackedSample(const uint8_t* row, int64_t i, int depth) {
  const int64_t bit = i * depth;
  const int shift = 8 - depth - static_cast<int>(bit & 7);
  return static_cast<uint8_t>((row[bit >> 3] >> shift) & ((1 << depth) - 1));
}

// Undoes the filter of one row of n bytes in place; prev is the unfiltered
// row above, nullptr for the first row of a pass (which counts as zeros).
void Unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, int64_t n, int64_t bpp) {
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
    case 3:  // Average
      if (prev != nullptr) {
        for (int64_t i = 0; i < std::min(bpp, n); ++i) {
          row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
        }
        for (int64_t i = bpp; i < n; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
        }
      } else {
        for (int64_t i = bpp; i < n; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
        }
      }
      break;
    case 4:  // Paeth; with a zero row above it predicts the left byte
      if (prev != nullptr) {
        for (int64_t i = 0; i < std::min(bpp, n); ++i) {
          row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        }
        for (int64_t i = bpp; i < n; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + png::Paeth(row[i - bpp], prev[i], prev[i - bpp]));
        }
      } else {
        for (int64_t i = bpp; i < n; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
        }
      }
      break;
    default:  // None
      break;
  }
}

// How the samples of a row become the picture's pixel bytes.
enum class Layout {
  kCopy,       // the row's bytes are the pixel bytes (8 bpp and up, no colour key)
  kPacked,     // 1, 2 or 4 bits per pixel: grey scaled to 8 bits, indices as they are
  kGrayKey,    // grey of 1 to 8 bits with tRNS -> Straight
  kGray16Key,  // grey 16 with tRNS -> RGBA16
  kRGB,        // truecolour 8 without tRNS -> Premul, alpha 255
  kRGBKey,     // truecolour 8 with tRNS -> Straight
  kRGB16Key,   // truecolour 16 with tRNS -> RGBA16
};

// A Source over a byte span.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    const int64_t k = std::min<int64_t>(n, static_cast<int64_t>(bytes_.size() - pos_));
    if (k > 0) {
      std::memcpy(buf, bytes_.data() + pos_, static_cast<size_t>(k));
      pos_ += static_cast<size_t>(k);
    }
    return k;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// A Source over a file descriptor, reading exactly what is asked for.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, kMaxInflateCall));
    for (;;) {
      const ssize_t got = ::read(fd_, buf, want);
      if (got >= 0 || errno != EINTR) {
        return got;
      }
    }
  }

 private:
  int fd_;
};

struct ChunkHeader {
  uint32_t length = 0;
  uint32_t type = 0;
};

class Decoder {
 public:
  Decoder(Source& src, std::string_view name) : src_(src), name_(name) {}
  ~Decoder() {
    if (zlibOpen_) {
      inflateEnd(&zs_);
    }
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result<PicturePtr> Run();

 private:
  // Reading the stream.
  Result<void> ReadFull(uint8_t* buf, int64_t n);
  Result<ChunkHeader> ReadHeader();
  void BeginChunk(const ChunkHeader& h);
  Result<void> ReadData(uint8_t* buf, int64_t n);  // n <= what the chunk has left
  Result<void> EndChunk();                         // the rest of the data, then the CRC

  // Chunks before the image data.
  Result<void> ParseIHDR(const ChunkHeader& h);
  Result<void> ParsePLTE(const ChunkHeader& h);
  Result<void> ParseTRNS(const ChunkHeader& h);

  // The image data.
  Result<void> DecodeImage(const ChunkHeader& first);
  Result<void> DecodePass(const Pass& p, Picture* pic, uint8_t* cur, uint8_t* prev);
  void ConvertRow(const uint8_t* row, int64_t count, uint8_t* dst, int64_t step) const;
  Result<void> Refill();
  Result<int64_t> Produce(uint8_t* dst, int64_t cap);
  Result<void> Inflated(uint8_t* dst, int64_t n);
  Result<void> SkipInflated(int64_t n);
  Result<void> FinishImageData();

  Source& src_;
  std::string_view name_;
  std::vector<uint8_t> input_ = std::vector<uint8_t>(kInputPiece);

  // The chunk being read.
  uint32_t chunkType_ = 0;
  int64_t chunkLeft_ = 0;
  uLong crc_ = 0;

  // IHDR.
  int64_t width_ = 0;
  int64_t height_ = 0;
  int depth_ = 0;
  uint8_t colorType_ = 0;
  bool interlaced_ = false;
  int64_t bitsPerPixel_ = 0;

  // PLTE and tRNS.
  bool havePLTE_ = false;
  bool haveTRNS_ = false;
  std::vector<Color> palette_;
  uint8_t key_[6] = {};  // the tRNS colour key of grey and truecolour images

  // The image.
  Model model_ = Model::Premul;
  Layout layout_ = Layout::kCopy;
  int outBpp_ = 4;
  std::shared_ptr<Picture> picture_;
  std::optional<Error> allocError_;
  std::optional<Error> shortData_;  // the IDAT run ended before the image data did
  bool ranShort_ = false;           // the failure of DecodeImage is the data's end

  // The zlib stream over the consecutive IDAT chunks.
  z_stream zs_{};
  bool zlibOpen_ = false;
  bool zlibEnded_ = false;
  bool idatDone_ = false;  // the IDAT run is over; pending_ holds the next header
  std::optional<ChunkHeader> pending_;
  uint8_t stage_[kStage];
  int64_t stagePos_ = 0;
  int64_t stageEnd_ = 0;
};

Result<void> Decoder::ReadFull(uint8_t* buf, int64_t n) {
  while (n > 0) {
    const int64_t got = src_.Read(buf, n);
    if (got < 0) {
      return OsError("read", name_, errno);
    }
    if (got == 0) {
      return Error{ErrorKind::UnexpectedEnd, "unexpected EOF"};
    }
    buf += got;
    n -= got;
  }
  return {};
}

Result<ChunkHeader> Decoder::ReadHeader() {
  uint8_t b[8];
  if (auto r = ReadFull(b, 8); !r) {
    return r.error();
  }
  ChunkHeader h{Be32(b), Be32(b + 4)};
  if (h.length > kMaxChunkLength) {
    return Invalid("bad chunk length: " + std::to_string(h.length));
  }
  return h;
}

void Decoder::BeginChunk(const ChunkHeader& h) {
  chunkType_ = h.type;
  chunkLeft_ = h.length;
  const uint8_t t[4] = {static_cast<uint8_t>(h.type >> 24), static_cast<uint8_t>(h.type >> 16),
                        static_cast<uint8_t>(h.type >> 8), static_cast<uint8_t>(h.type)};
  crc_ = crc32(crc32(0, nullptr, 0), t, 4);
}

Result<void> Decoder::ReadData(uint8_t* buf, int64_t n) {
  if (auto r = ReadFull(buf, n); !r) {
    return r.error();
  }
  crc_ = crc32(crc_, buf, static_cast<uInt>(n));
  chunkLeft_ -= n;
  return {};
}

Result<void> Decoder::EndChunk() {
  while (chunkLeft_ > 0) {
    if (auto r = ReadData(input_.data(), std::min(chunkLeft_, kInputPiece)); !r) {
      return r.error();
    }
  }
  uint8_t b[4];
  if (auto r = ReadFull(b, 4); !r) {
    return r.error();
  }
  if (Be32(b) != crc_) {
    return Invalid("invalid checksum");
  }
  return {};
}

Result<PicturePtr> Decoder::Run() {
  uint8_t sig[8];
  if (!ReadFull(sig, 8).ok() || std::memcmp(sig, png::kSignature, 8) != 0) {
    return Error{ErrorKind::NotPNG, "image: unknown format"};
  }
  auto first = ReadHeader();
  if (!first.ok()) {
    return first.error();
  }
  if (first.value().type != kIHDR) {
    return OutOfOrder();
  }
  if (auto r = ParseIHDR(first.value()); !r) {
    return r.error();
  }

  bool sawIDAT = false;
  for (;;) {
    ChunkHeader h;
    if (pending_) {
      h = *pending_;
      pending_.reset();
    } else {
      auto next = ReadHeader();
      if (!next.ok()) {
        return next.error();
      }
      h = next.value();
    }
    switch (h.type) {
      case kIHDR:
        return OutOfOrder();
      case kPLTE:
        if (sawIDAT) {
          return OutOfOrder();
        }
        if (auto r = ParsePLTE(h); !r) {
          return r.error();
        }
        break;
      case kTRNS:
        if (sawIDAT) {
          return OutOfOrder();
        }
        if (auto r = ParseTRNS(h); !r) {
          return r.error();
        }
        break;
      case kIDAT:
        // DecodeImage reads the whole run of consecutive IDAT chunks, so an
        // IDAT seen here after it has run is separated from the first ones.
        if (sawIDAT) {
          return OutOfOrder();
        }
        if (colorType_ == kIndexed && !havePLTE_) {
          return Invalid("missing PLTE");
        }
        sawIDAT = true;
        if (auto r = DecodeImage(h); !r) {
          // Image data cut short by the end of the IDAT run is reported at
          // IEND, unless a later IDAT shows that the run was split.
          if (!idatDone_ || !ranShort_) {
            return r.error();
          }
          shortData_ = r.error();
        }
        break;
      case kIEND:
        if (h.length != 0) {
          return Invalid("bad IEND length");
        }
        BeginChunk(h);
        if (auto r = EndChunk(); !r) {
          return r.error();
        }
        if (!sawIDAT) {
          return colorType_ == kIndexed && !havePLTE_ ? Invalid("missing PLTE")
                                                      : NotEnoughPixelData();
        }
        if (shortData_) {
          return *shortData_;
        }
        if (allocError_) {
          return *allocError_;
        }
        return PicturePtr(std::move(picture_));
      default:  // skipped, but its checksum still counts
        BeginChunk(h);
        if (auto r = EndChunk(); !r) {
          return r.error();
        }
        break;
    }
  }
}

Result<void> Decoder::ParseIHDR(const ChunkHeader& h) {
  if (h.length != 13) {
    return Invalid("bad IHDR length");
  }
  uint8_t d[13];
  BeginChunk(h);
  if (auto r = ReadData(d, 13); !r) {
    return r.error();
  }
  if (auto r = EndChunk(); !r) {
    return r.error();
  }
  width_ = Be32(d);
  height_ = Be32(d + 4);
  depth_ = d[8];
  colorType_ = d[9];
  if (width_ < 1 || width_ > kMaxSide || height_ < 1 || height_ > kMaxSide) {
    return Invalid("invalid image size: " + std::to_string(width_) + "x" + std::to_string(height_));
  }
  int channels = 0;
  bool depthOk = false;
  switch (colorType_) {
    case kGray:
      channels = 1;
      depthOk = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8 || depth_ == 16;
      break;
    case kIndexed:
      channels = 1;
      depthOk = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8;
      break;
    case kTruecolor:
    case kGrayAlpha:
    case kTruecolorAlpha:
      channels = colorType_ == kTruecolor ? 3 : colorType_ == kGrayAlpha ? 2 : 4;
      depthOk = depth_ == 8 || depth_ == 16;
      break;
    default:
      break;
  }
  if (!depthOk) {
    return Unsupported("bit depth " + std::to_string(depth_) + ", colour type " +
                       std::to_string(colorType_));
  }
  if (d[10] != 0) {
    return Unsupported("compression method");
  }
  if (d[11] != 0) {
    return Unsupported("filter method");
  }
  if (d[12] > 1) {
    return Unsupported("interlace method");
  }
  interlaced_ = d[12] == 1;
  bitsPerPixel_ = int64_t{channels} * depth_;
  return {};
}

Result<void> Decoder::ParsePLTE(const ChunkHeader& h) {
  if (havePLTE_ || haveTRNS_) {
    return OutOfOrder();
  }
  if (colorType_ == kGray || colorType_ == kGrayAlpha) {
    return Invalid("PLTE in a greyscale image");
  }
  const int64_t entries = h.length / 3;
  const int64_t most = colorType_ == kIndexed ? int64_t{1} << depth_ : 256;
  if (h.length % 3 != 0 || entries < 1 || entries > most) {
    return Invalid("bad PLTE length");
  }
  uint8_t d[768];
  BeginChunk(h);
  if (auto r = ReadData(d, h.length); !r) {
    return r.error();
  }
  if (auto r = EndChunk(); !r) {
    return r.error();
  }
  havePLTE_ = true;
  if (colorType_ == kIndexed) {  // a suggested palette of a truecolour image is ignored
    palette_.resize(static_cast<size_t>(entries));
    for (int64_t i = 0; i < entries; ++i) {
      palette_[i] = {d[3 * i], d[3 * i + 1], d[3 * i + 2], 255};
    }
  }
  return {};
}

Result<void> Decoder::ParseTRNS(const ChunkHeader& h) {
  if (haveTRNS_ || (colorType_ == kIndexed && !havePLTE_)) {
    return OutOfOrder();
  }
  if (colorType_ == kGrayAlpha || colorType_ == kTruecolorAlpha) {
    return Invalid("tRNS in an image with alpha");
  }
  const uint32_t want = colorType_ == kGray ? 2 : colorType_ == kTruecolor ? 6 : 0;
  if (want != 0 ? h.length != want : h.length > 256) {
    return Invalid("bad tRNS length");
  }
  uint8_t d[256];
  BeginChunk(h);
  if (auto r = ReadData(d, h.length); !r) {
    return r.error();
  }
  if (auto r = EndChunk(); !r) {
    return r.error();
  }
  haveTRNS_ = true;
  if (colorType_ == kIndexed) {
    // Entries past the palette become black with the given alpha.
    if (palette_.size() < h.length) {
      palette_.resize(h.length, Color{0, 0, 0, 255});
    }
    for (uint32_t i = 0; i < h.length; ++i) {
      palette_[i][3] = d[i];
    }
  } else {
    std::memcpy(key_, d, want);
  }
  return {};
}

Result<void> Decoder::DecodeImage(const ChunkHeader& first) {
  const bool key = haveTRNS_;
  switch (colorType_) {
    case kGray:
      if (depth_ == 16) {
        model_ = key ? Model::RGBA16 : Model::Gray16;
        layout_ = key ? Layout::kGray16Key : Layout::kCopy;
      } else {
        model_ = key ? Model::Straight : Model::Gray;
        layout_ = key ? Layout::kGrayKey : depth_ == 8 ? Layout::kCopy : Layout::kPacked;
      }
      break;
    case kTruecolor:
      if (depth_ == 16) {
        model_ = key ? Model::RGBA16 : Model::RGB16;
        layout_ = key ? Layout::kRGB16Key : Layout::kCopy;
      } else {
        model_ = key ? Model::Straight : Model::Premul;
        layout_ = key ? Layout::kRGBKey : Layout::kRGB;
      }
      break;
    case kIndexed:
      model_ = Model::Paletted;
      layout_ = depth_ == 8 ? Layout::kCopy : Layout::kPacked;
      break;
    case kGrayAlpha:
      model_ = depth_ == 16 ? Model::GrayAlpha16 : Model::GrayAlpha;
      layout_ = Layout::kCopy;
      break;
    default:
      model_ = depth_ == 16 ? Model::RGBA16 : Model::Straight;
      layout_ = Layout::kCopy;
      break;
  }
  outBpp_ = BytesPerPixel(model_);

  // The longest row of any pass is the longest row of the image. Sides below
  // 2^31 and at most 64 bits a pixel keep row sizes far from overflow.
  const int64_t maxRowBits = width_ * bitsPerPixel_;
  const int64_t maxRowBytes = maxRowBits / 8 + (maxRowBits % 8 != 0 ? 1 : 0);

  auto made = MakePicture(model_, Rect(0, 0, width_, height_));
  Pixels cur;
  Pixels prev;
  if (made.ok()) {
    picture_ = std::move(made.value());
    if (model_ == Model::Paletted) {
      picture_->palette = palette_;
    }
    // calloc, like the picture: untouched scratch costs no memory.
    cur = Pixels::Zeroed(maxRowBytes);
    prev = Pixels::Zeroed(maxRowBytes);
    if (cur.Data() == nullptr || prev.Data() == nullptr) {
      picture_.reset();
      allocError_ =
          Error{ErrorKind::TooLarge, "velkori: picture too large: " + std::to_string(width_) + "x" +
                                         std::to_string(height_)};
    }
  } else {
    allocError_ = made.error();
  }

  if (const int rc = inflateInit(&zs_); rc != Z_OK) {
    return ZlibError(rc, zs_.msg);
  }
  zlibOpen_ = true;
  BeginChunk(first);

  if (interlaced_) {
    for (const Pass& p : kAdam7) {
      if (auto r = DecodePass(p, picture_.get(), cur.Data(), prev.Data()); !r) {
        return r.error();
      }
    }
  } else {
    if (auto r = DecodePass(kWholeImage, picture_.get(), cur.Data(), prev.Data()); !r) {
      return r.error();
    }
  }
  return FinishImageData();
}

Result<void> Decoder::DecodePass(const Pass& p, Picture* pic, uint8_t* cur, uint8_t* prev) {
  const int64_t pw = PassSize(width_, p.x0, p.dx);
  const int64_t ph = PassSize(height_, p.y0, p.dy);
  if (pw == 0 || ph == 0) {
    return {};
  }
  const int64_t bits = pw * bitsPerPixel_;
  const int64_t rowBytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  const int64_t filterBpp = std::max<int64_t>(1, bitsPerPixel_ / 8);
  const uint8_t* above = nullptr;  // the first row of a pass has zeros above it
  for (int64_t j = 0; j < ph; ++j) {
    uint8_t filter = 0;
    if (auto r = Inflated(&filter, 1); !r) {
      return r.error();
    }
    if (filter > 4) {
      return Invalid("bad filter type");
    }
    if (pic == nullptr) {
      if (auto r = SkipInflated(rowBytes); !r) {
        return r.error();
      }
      continue;
    }
    if (auto r = Inflated(cur, rowBytes); !r) {
      return r.error();
    }
    Unfilter(filter, cur, above, rowBytes, filterBpp);
    const int64_t y = p.y0 + j * p.dy;
    ConvertRow(cur, pw, pic->pixels.Data() + y * pic->stride + int64_t{p.x0} * outBpp_,
               int64_t{p.dx} * outBpp_);
    above = cur;
    std::swap(cur, prev);
  }
  return {};
}

void Decoder::ConvertRow(const uint8_t* row, int64_t count, uint8_t* dst, int64_t step) const {
  switch (layout_) {
    case Layout::kCopy: {
      const int64_t bpp = outBpp_;
      if (step == bpp) {
        std::memcpy(dst, row, static_cast<size_t>(count * bpp));
      } else {
        for (int64_t i = 0; i < count; ++i, dst += step, row += bpp) {
          std::memcpy(dst, row, static_cast<size_t>(bpp));
        }
      }
      break;
    }
    case Layout::kPacked: {
      // Grey is scaled to 8 bits (x255, x85, x17); palette indices are not.
      const int scale = colorType_ == kIndexed ? 1 : 255 / ((1 << depth_) - 1);
      for (int64_t i = 0; i < count; ++i, dst += step) {
        dst[0] = static_cast<uint8_t>(PackedSample(row, i, depth_) * scale);
      }
      break;
    }
    case Layout::kGrayKey: {
      // The key is the low byte of the tRNS value, scaled like the samples
      // in 8-bit arithmetic.
      const int scale = 255 / ((1 << depth_) - 1);
      const auto keyGray = static_cast<uint8_t>(key_[1] * scale);
      for (int64_t i = 0; i < count; ++i, dst += step) {
        const auto v =
            static_cast<uint8_t>((depth_ == 8 ? row[i] : PackedSample(row, i, depth_)) * scale);
        dst[0] = dst[1] = dst[2] = v;
        dst[3] = v == keyGray ? 0 : 255;
      }
      break;
    }
    case Layout::kGray16Key:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 2) {
        const uint8_t a = row[0] == key_[0] && row[1] == key_[1] ? 0 : 255;
        dst[0] = dst[2] = dst[4] = row[0];
        dst[1] = dst[3] = dst[5] = row[1];
        dst[6] = dst[7] = a;
      }
      break;
    case Layout::kRGB:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 3) {
        dst[0] = row[0];
        dst[1] = row[1];
        dst[2] = row[2];
        dst[3] = 255;
      }
      break;
    case Layout::kRGBKey:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 3) {
        dst[0] = row[0];
        dst[1] = row[1];
        dst[2] = row[2];
        dst[3] = row[0] == key_[1] && row[1] == key_[3] && row[2] == key_[5] ? 0 : 255;
      }
      break;
    case Layout::kRGB16Key:
      for (int64_t i = 0; i < count; ++i, dst += step, row += 6) {
        std::memcpy(dst, row, 6);
        const uint8_t a = std::memcmp(row, key_, 6) == 0 ? 0 : 255;
        dst[6] = dst[7] = a;
      }
      break;
  }
}

// Makes compressed bytes available to inflate: the next piece of the current
// IDAT chunk or, when it is used up, of the next one. At the end of the run
// the following chunk's header is kept in pending_.
Result<void> Decoder::Refill() {
  while (!idatDone_) {
    if (chunkLeft_ > 0) {
      const int64_t n = std::min(chunkLeft_, kInputPiece);
      if (auto r = ReadData(input_.data(), n); !r) {
        return r.error();
      }
      zs_.next_in = input_.data();
      zs_.avail_in = static_cast<uInt>(n);
      return {};
    }
    if (auto r = EndChunk(); !r) {
      return r.error();
    }
    auto next = ReadHeader();
    if (!next.ok()) {
      return next.error();
    }
    if (next.value().type != kIDAT) {
      pending_ = next.value();
      idatDone_ = true;
      break;
    }
    BeginChunk(next.value());
  }
  return {};
}

// Inflates at least one byte and at most cap into dst.
Result<int64_t> Decoder::Produce(uint8_t* dst, int64_t cap) {
  cap = std::min(cap, kMaxInflateCall);
  for (;;) {
    if (zlibEnded_) {
      ranShort_ = true;
      return NotEnoughPixelData();
    }
    if (zs_.avail_in == 0 && !idatDone_) {
      if (auto r = Refill(); !r) {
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
        return NotEnoughPixelData();
      }
    } else if (rc != Z_OK) {
      return ZlibError(rc, zs_.msg);
    }
    if (got > 0) {
      return got;
    }
  }
}

// Exactly n inflated bytes into dst, through the stage for short reads.
Result<void> Decoder::Inflated(uint8_t* dst, int64_t n) {
  while (n > 0) {
    if (stagePos_ < stageEnd_) {
      const int64_t k = std::min(n, stageEnd_ - stagePos_);
      std::memcpy(dst, stage_ + stagePos_, static_cast<size_t>(k));
      stagePos_ += k;
      dst += k;
      n -= k;
    } else if (n >= kStage) {
      auto got = Produce(dst, n);
      if (!got.ok()) {
        return got.error();
      }
      dst += got.value();
      n -= got.value();
    } else {
      auto got = Produce(stage_, kStage);
      if (!got.ok()) {
        return got.error();
      }
      stagePos_ = 0;
      stageEnd_ = got.value();
    }
  }
  return {};
}

Result<void> Decoder::SkipInflated(int64_t n) {
  while (n > 0) {
    if (stagePos_ == stageEnd_) {
      auto got = Produce(stage_, kStage);
      if (!got.ok()) {
        return got.error();
      }
      stagePos_ = 0;
      stageEnd_ = got.value();
    }
    const int64_t k = std::min(n, stageEnd_ - stagePos_);
    stagePos_ += k;
    n -= k;
  }
  return {};
}

// After the last row: the zlib stream must end (its Adler-32 checked) with
// no further pixel bytes, and the IDAT run must hold nothing after it.
Result<void> Decoder::FinishImageData() {
  const Error tooMuch = Invalid("too much pixel data");
  if (stagePos_ < stageEnd_) {
    return tooMuch;
  }
  while (!zlibEnded_) {
    if (zs_.avail_in == 0 && !idatDone_) {
      if (auto r = Refill(); !r) {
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
        return ZlibTruncated();
      }
    } else if (rc != Z_OK) {
      return ZlibError(rc, zs_.msg);
    }
  }
  while (zs_.avail_in == 0 && !idatDone_) {
    if (auto r = Refill(); !r) {
      return r.error();
    }
  }
  if (zs_.avail_in > 0) {
    return tooMuch;
  }
  return {};
}

}  // namespace

Result<PicturePtr> DecodePNG(Source& src, std::string_view name) {
  // The decoder's own buffers and the palette come from the heap.
  try {
    auto decoder = std::make_unique<Decoder>(src, name);
    return decoder->Run();
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

Result<PicturePtr> DecodePNGFile(int fd, std::string_view name) {
  FdSource src(fd);
  return DecodePNG(src, name);
}

Result<PicturePtr> DecodePNGBytes(std::span<const uint8_t> bytes) {
  MemorySource src(bytes);
  return DecodePNG(src, "<memory>");
}

}  // namespace velkori::raster

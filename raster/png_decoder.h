// Internal to the raster package: the PNG decoder's state and phases, shared
// by png_chunks.cpp (the chunk stream and the header checks), png_inflate.cpp
// (inflating, unfiltering and de-interlacing the image data), png_whole.cpp
// (the image data read ahead and inflated in one go), png_pixels.cpp (the
// picture and the conversion of rows into it) and png_decode.cpp (the entry
// points).
//
// The decode streams: chunks are read in bounded pieces, the IDAT data is
// inflated a little at a time and unfiltered row by row with two rows of
// scratch, each row going straight into the picture. Nothing is read after
// IEND's checksum. The picture is made before the image data is inflated, and
// a picture that cannot be had ends the decode there.
//
// From a source that can be read ahead (memory, a regular file) the IDAT run
// is first read whole and, when it is sound, inflated in one go into one
// buffer of the image data's exact size, which the rows are then taken from.
// Whenever it is not taken whole, the bytes read ahead are handed to the
// streaming path again as they came, followed by the failure that stopped the
// reading, if any: whatever the stream holds, the result is the streaming
// path's.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raster/raster.h"

namespace velkori::raster::png {

constexpr uint32_t kMaxChunkLength = 0x7fffffff;
constexpr int64_t kMaxSide = 0x7fffffff;
constexpr int64_t kInputPiece = int64_t{64} << 10;  // compressed bytes read per Source call
constexpr int64_t kStage = int64_t{32} << 10;       // inflated bytes staged for short reads
constexpr int64_t kMaxInflateCall = 1 << 30;        // fits inflate's uInt counters

constexpr uint32_t tag(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}
constexpr uint32_t kIHDR = tag("IHDR");
constexpr uint32_t kPLTE = tag("PLTE");
constexpr uint32_t kTRNS = tag("tRNS");
constexpr uint32_t kIDAT = tag("IDAT");
constexpr uint32_t kIEND = tag("IEND");

enum ColorType : uint8_t {
  kGray = 0,
  kTruecolor = 2,
  kIndexed = 3,
  kGrayAlpha = 4,
  kTruecolorAlpha = 6
};

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline Error invalid(std::string_view why) {
  return Error{ErrorKind::Malformed, "png: invalid format: " + std::string(why)};
}
inline Error unsupported(std::string_view why) {
  return Error{ErrorKind::Unsupported, "png: unsupported feature: " + std::string(why)};
}
inline Error notEnoughPixelData() { return invalid("not enough pixel data"); }
inline Error outOfOrder() { return invalid("chunk out of order"); }

// One Adam7 pass, or the whole image: pixels (x0 + i * dx, y0 + j * dy).
struct Pass {
  int x0, y0, dx, dy;
};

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

struct ChunkHeader {
  uint32_t length = 0;
  uint32_t type = 0;
};

// The CRC-32 of a chunk's type, which its checksum begins with.
inline uLong typeCrc(uint32_t type) {
  const uint8_t t[4] = {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                        static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  return crc32(crc32(0, nullptr, 0), t, 4);
}

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeBytes>;

// The IDAT run as read ahead (png_whole.cpp): the chunks' data back to back,
// what lies after each chunk's data (its CRC and the next chunk's header),
// and how the reading ended. As a Source it hands those bytes out again in
// the order they were read, then that ending: the end of the stream, the
// failed read's errno, or the rest of the stream from `rest`.
class ReadAhead : public Source {
 public:
  explicit ReadAhead(Source& rest) : rest_(rest) {}
  int64_t Read(uint8_t* buf, int64_t n) override;

  // Reads the run that begins with the chunk whose header is `first`, up to
  // and with the header of the chunk after it, holding at most `limit` data
  // bytes. True when it has the whole run, the CRCs all right, and the header
  // after it belongs to another chunk (in `next`). False when it stopped
  // before: a read failed or the stream ended, a CRC or a length is wrong,
  // the data would pass `limit`, or memory ran out; what it read is kept.
  bool ReadRun(const ChunkHeader& first, int64_t limit, ChunkHeader& next);
  const uint8_t* Data() const { return data_.get(); }
  int64_t Size() const { return size_; }

 private:
  // What follows a chunk's data in the stream.
  struct Joint {
    int64_t dataEnd = 0;     // where the chunk's data ends in data_
    uint8_t after[12] = {};  // its CRC, then the next chunk's header
    int64_t afterSize = 0;
  };
  enum class Ending { kRest, kEnd, kFailed };

  int64_t readSome(uint8_t* buf, int64_t n);
  bool room(int64_t n, int64_t limit);

  Source& rest_;
  HeapBytes data_;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  std::vector<Joint> joints_;
  Ending ending_ = Ending::kRest;
  int err_ = 0;
  // Handing out again: the joint being given, and how far into it.
  size_t joint_ = 0;
  int64_t given_ = 0;
  int64_t afterGiven_ = 0;
};

// One decode of one stream. Each phase is a group of methods, defined in the
// file named beside it.
class Decoder {
 public:
  // Whole reads the image data ahead from src, which must allow it.
  Decoder(Source& src, std::string_view name, const DecodeOptions& options, bool whole)
      : src_(src), name_(name), options_(options), whole_(whole) {}
  ~Decoder() {
    if (zlibOpen_) {
      inflateEnd(&zs_);
    }
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result<PicturePtr> run();
  // Whether the image data was taken whole rather than streamed.
  bool tookWhole() const { return wholeData_.Data() != nullptr; }

 private:
  // png_chunks.cpp: reading the stream.
  Result<void> readFull(uint8_t* buf, int64_t n);
  Result<ChunkHeader> readHeader();
  Result<ChunkHeader> nextHeader();
  void beginChunk(const ChunkHeader& h);
  Result<void> readData(uint8_t* buf, int64_t n);  // n <= what the chunk has left
  Result<void> endChunk();                         // the rest of the data, then the CRC
  Result<void> readWhole(const ChunkHeader& h, uint8_t* buf);

  // png_chunks.cpp: the chunks.
  Result<void> readSignatureAndIHDR();
  Result<void> parseIHDR(const ChunkHeader& h);
  Result<void> checkIHDR(const uint8_t (&d)[13]);
  Result<void> parsePLTE(const ChunkHeader& h);
  Result<void> parseTRNS(const ChunkHeader& h);
  Result<void> takeIDAT(const ChunkHeader& h);
  Result<PicturePtr> takeIEND(const ChunkHeader& h);

  // png_inflate.cpp: the image data.
  Result<void> decodeImage(const ChunkHeader& first);
  Result<void> decodePass(const Pass& p, uint8_t* cur, uint8_t* prev);
  Result<void> refill();
  Result<int64_t> produce(uint8_t* dst, int64_t cap);
  Result<void> inflated(uint8_t* dst, int64_t n);
  Result<void> finishImageData();
  int64_t filteredSize() const;

  // png_whole.cpp: the image data in one go.
  void takeWhole(const ChunkHeader& first);

  // png_pixels.cpp: the picture.
  void chooseLayout();
  Result<void> makePicture();
  void convertRow(const uint8_t* row, int64_t count, uint8_t* dst, int64_t step) const;
  void convertGrayRow(const uint8_t* row, int64_t count, uint8_t* dst, int64_t step) const;

  Source& src_;
  Source* in_ = &src_;  // src_, or the run read ahead and then src_
  std::string_view name_;
  const DecodeOptions& options_;
  bool whole_ = false;
  std::optional<ReadAhead> ahead_;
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
  bool sawIDAT_ = false;
  Model model_ = Model::Premul;
  Layout layout_ = Layout::kCopy;
  int outBpp_ = 4;
  std::shared_ptr<Picture> picture_;
  Pixels cur_;                      // the row being unfiltered
  Pixels prev_;                     // the row above it
  std::optional<Error> shortData_;  // the IDAT run ended before the image data did
  bool ranShort_ = false;           // the failure of decodeImage is the data's end

  // The zlib stream over the consecutive IDAT chunks.
  z_stream zs_{};
  bool zlibOpen_ = false;
  bool zlibEnded_ = false;
  bool idatDone_ = false;  // the IDAT run is over; pending_ holds the next header
  std::optional<ChunkHeader> pending_;
  uint8_t stageBytes_[kStage];
  uint8_t* stage_ = stageBytes_;  // stageBytes_, or the whole image data in wholeData_
  Pixels wholeData_;
  int64_t stagePos_ = 0;
  int64_t stageEnd_ = 0;
};

// The zlib stream z[0, n) inflated by libdeflate into a block of `size`
// bytes, when zlib's inflate would take the same stream and inflate it to
// exactly that many bytes, its Adler-32 right and nothing after it; else an
// empty block (Data() null), and nothing of the stream written anywhere. libdeflate takes some
// streams that inflate refuses (lengths coded as 286 or 287, more than 286
// length codes or 30 distance codes, the unused half of a code of one bit),
// so the stream is also walked as inflate reads it, which refuses what
// inflate refuses and counts the bytes it stands for (png_whole.cpp). On
// large image data the walk and the inflate run at once, while other threads
// fault in the pages of the buffer and of rows[0, rowBytes), the picture
// that the rows will be written to.
Pixels InflateWhole(const uint8_t* z, int64_t n, int64_t size, uint8_t* rows = nullptr,
                    int64_t rowBytes = 0);

// A decode; whole as for Decoder. Running out of memory is a failure.
Result<PicturePtr> Decode(Source& src, std::string_view name, const DecodeOptions& options,
                          bool whole);

}  // namespace velkori::raster::png

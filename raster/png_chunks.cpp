// The PNG chunk stream: chunks and their checksums, the order they come in,
// and the checks of IHDR, PLTE and tRNS. The image data is handed to
// decodeImage (png_inflate.cpp).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "raster/png_decoder.h"
#include "raster/png_format.h"

namespace velkori::raster::png {

// Loops because one Read may return fewer bytes than asked for. A negative result becomes an OS
// error built from errno, and 0 before n bytes have come is an unexpected end. With n == 0 nothing
// is read and the call succeeds, which empty chunks rely on.
Result<void> Decoder::readFull(uint8_t* buf, int64_t n) {
  while (n > 0) {
    const int64_t got = in_->Read(buf, n);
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

Result<ChunkHeader> Decoder::readHeader() {
  uint8_t b[8];
  if (auto r = readFull(b, 8); !r) {
    return r.error();
  }
  ChunkHeader h{be32(b), be32(b + 4)};
  // Checked here so that every header, whatever its type, has a bounded length before anything is
  // read or counted down by it.
  if (h.length > kMaxChunkLength) {
    return invalid("bad chunk length: " + std::to_string(h.length));
  }
  return h;
}

// The header the image data's end left in pending_, or the next one.
Result<ChunkHeader> Decoder::nextHeader() {
  // The pending header's eight bytes are already consumed from the input, so it must be used up
  // first, and cleared so that it is handed out once.
  if (pending_) {
    const ChunkHeader h = *pending_;
    pending_.reset();
    return h;
  }
  return readHeader();
}

// Must come before the first readData of a chunk. The checksum starts from the type because a PNG
// chunk's CRC covers type and data, but not the length.
void Decoder::beginChunk(const ChunkHeader& h) {
  chunkType_ = h.type;
  chunkLeft_ = h.length;
  crc_ = typeCrc(h.type);
}

// Reads data of the current chunk, keeping crc_ and chunkLeft_ in step with the input. n must not
// exceed chunkLeft_, or the read would run into the stored checksum.
Result<void> Decoder::readData(uint8_t* buf, int64_t n) {
  if (auto r = readFull(buf, n); !r) {
    return r.error();
  }
  crc_ = crc32(crc_, buf, static_cast<uInt>(n));
  chunkLeft_ -= n;
  return {};
}

// The whole data of a short chunk into buf, and its checksum checked.
Result<void> Decoder::readWhole(const ChunkHeader& h, uint8_t* buf) {
  // The caller must have checked that buf holds h.length bytes; nothing here limits it.
  beginChunk(h);
  if (auto r = readData(buf, h.length); !r) {
    return r.error();
  }
  return endChunk();
}

// Reads whatever data the caller left, in pieces of at most kInputPiece through input_, since the
// checksum needs every byte. For a chunk just begun this skips it whole; after readWhole's read
// the loop does not run.
Result<void> Decoder::endChunk() {
  while (chunkLeft_ > 0) {
    if (auto r = readData(input_.data(), std::min(chunkLeft_, kInputPiece)); !r) {
      return r.error();
    }
  }
  uint8_t b[4];
  if (auto r = readFull(b, 4); !r) {
    return r.error();
  }
  if (be32(b) != crc_) {
    return invalid("invalid checksum");
  }
  return {};
}

// Takes chunks until IEND, the only way to a picture; the first error ends the decoding. Bytes
// after IEND are not read.
Result<PicturePtr> Decoder::run() {
  if (auto r = readSignatureAndIHDR(); !r) {
    return r.error();
  }
  for (;;) {
    auto next = nextHeader();
    if (!next.ok()) {
      return next.error();
    }
    const ChunkHeader h = next.value();
    Result<void> r;
    switch (h.type) {
      case kIHDR:
        // The one valid IHDR was consumed before the loop, so another is an error wherever it
        // stands.
        return outOfOrder();
      case kPLTE:
        r = sawIDAT_ ? Result<void>(outOfOrder()) : parsePLTE(h);
        break;
      case kTRNS:
        r = sawIDAT_ ? Result<void>(outOfOrder()) : parseTRNS(h);
        break;
      case kIDAT:
        r = takeIDAT(h);
        break;
      case kIEND:
        return takeIEND(h);
      default:  // skipped, but its checksum still counts
        beginChunk(h);
        r = endChunk();
        break;
    }
    if (!r) {
      return r.error();
    }
  }
}

Result<void> Decoder::readSignatureAndIHDR() {
  uint8_t sig[8];
  // Input shorter than the signature gives the same error as a wrong signature; sig is compared
  // only once it is filled.
  if (!readFull(sig, 8).ok() || std::memcmp(sig, kSignature, 8) != 0) {
    return Error{ErrorKind::NotPNG, "image: unknown format"};
  }
  auto first = readHeader();
  if (!first.ok()) {
    return first.error();
  }
  if (first.value().type != kIHDR) {
    return outOfOrder();
  }
  if (auto r = parseIHDR(first.value()); !r) {
    return r.error();
  }
  // Called once the header has passed its checks and before any later chunk is read, so an error
  // from the callback stops the decoding before any image data.
  if (options_.OnHeader) {
    return options_.OnHeader(Rect(0, 0, width_, height_));
  }
  return {};
}

Result<void> Decoder::parseIHDR(const ChunkHeader& h) {
  if (h.length != 13) {
    return invalid("bad IHDR length");
  }
  uint8_t d[13];
  if (auto r = readWhole(h, d); !r) {
    return r.error();
  }
  return checkIHDR(d);
}

Result<void> Decoder::checkIHDR(const uint8_t (&d)[13]) {
  width_ = be32(d);
  height_ = be32(d + 4);
  depth_ = d[8];
  colorType_ = d[9];
  if (width_ < 1 || width_ > kMaxSide || height_ < 1 || height_ > kMaxSide) {
    return invalid("invalid image size: " + std::to_string(width_) + "x" + std::to_string(height_));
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
  // An unknown colour type also ends here, since the default case leaves depthOk false.
  if (!depthOk) {
    return unsupported("bit depth " + std::to_string(depth_) + ", colour type " +
                       std::to_string(colorType_));
  }
  if (d[10] != 0) {
    return unsupported("compression method");
  }
  if (d[11] != 0) {
    return unsupported("filter method");
  }
  if (d[12] > 1) {
    return unsupported("interlace method");
  }
  interlaced_ = d[12] == 1;
  // For example, truecolour with alpha at 16 bits gives 4 * 16 = 64, and 1-bit grey gives 1.
  bitsPerPixel_ = int64_t{channels} * depth_;
  return {};
}

Result<void> Decoder::parsePLTE(const ChunkHeader& h) {
  // A second PLTE is refused, and so is one after tRNS.
  if (havePLTE_ || haveTRNS_) {
    return outOfOrder();
  }
  if (colorType_ == kGray || colorType_ == kGrayAlpha) {
    return invalid("PLTE in a greyscale image");
  }
  const int64_t entries = h.length / 3;
  // An indexed picture can have no more entries than its depth can address: 4 at depth 2, 256 at
  // depth 8. The limit of 256 also keeps the data within the 768 bytes of d.
  const int64_t most = colorType_ == kIndexed ? int64_t{1} << depth_ : 256;
  if (h.length % 3 != 0 || entries < 1 || entries > most) {
    return invalid("bad PLTE length");
  }
  uint8_t d[768];
  if (auto r = readWhole(h, d); !r) {
    return r.error();
  }
  havePLTE_ = true;
  if (colorType_ == kIndexed) {  // a suggested palette of a truecolour image is ignored
    palette_.resize(static_cast<size_t>(entries));
    for (int64_t i = 0; i < entries; ++i) {
      // Opaque until a tRNS chunk replaces the alpha.
      palette_[i] = {d[3 * i], d[3 * i + 1], d[3 * i + 2], 255};
    }
  }
  return {};
}

Result<void> Decoder::parseTRNS(const ChunkHeader& h) {
  // In an indexed image tRNS changes the palette's alpha, so the palette must be there first.
  if (haveTRNS_ || (colorType_ == kIndexed && !havePLTE_)) {
    return outOfOrder();
  }
  if (colorType_ == kGrayAlpha || colorType_ == kTruecolorAlpha) {
    return invalid("tRNS in an image with alpha");
  }
  // One 2-byte sample for grey, three for truecolour; 0 marks the indexed case, where any length
  // up to 256 passes, even an empty chunk.
  const uint32_t want = colorType_ == kGray ? 2 : colorType_ == kTruecolor ? 6 : 0;
  if (want != 0 ? h.length != want : h.length > 256) {
    return invalid("bad tRNS length");
  }
  uint8_t d[256];
  if (auto r = readWhole(h, d); !r) {
    return r.error();
  }
  haveTRNS_ = true;
  if (colorType_ == kIndexed) {
    // Entries past the palette become black with the given alpha.
    if (palette_.size() < h.length) {
      palette_.resize(h.length, Color{0, 0, 0, 255});
    }
    // A tRNS shorter than the palette leaves the remaining entries opaque: with 4 entries and 2
    // bytes, entries 2 and 3 keep 255.
    for (uint32_t i = 0; i < h.length; ++i) {
      palette_[i][3] = d[i];
    }
  } else {
    // The key is kept as the raw bytes of the file, 2 or 6 of them.
    std::memcpy(key_, d, want);
  }
  return {};
}

Result<void> Decoder::takeIDAT(const ChunkHeader& h) {
  // decodeImage reads the whole run of consecutive IDAT chunks, so an IDAT
  // seen here after it has run is separated from the first ones.
  if (sawIDAT_) {
    return outOfOrder();
  }
  if (colorType_ == kIndexed && !havePLTE_) {
    return invalid("missing PLTE");
  }
  // Set before decoding, so that it holds even when the data proves short and run goes on to later
  // chunks.
  sawIDAT_ = true;
  if (auto r = decodeImage(h); !r) {
    // Image data cut short by the end of the IDAT run is reported at IEND,
    // unless a later IDAT shows that the run was split.
    if (!idatDone_ || !ranShort_) {
      return r.error();
    }
    // Kept while run checks the remaining chunks; an error in one of those is therefore reported
    // instead of this one.
    shortData_ = r.error();
  }
  return {};
}

Result<PicturePtr> Decoder::takeIEND(const ChunkHeader& h) {
  if (h.length != 0) {
    return invalid("bad IEND length");
  }
  // IEND has no data, but its checksum is still read and compared, ahead of the complaints about
  // missing or short image data.
  beginChunk(h);
  if (auto r = endChunk(); !r) {
    return r.error();
  }
  if (!sawIDAT_) {
    return colorType_ == kIndexed && !havePLTE_ ? invalid("missing PLTE") : notEnoughPixelData();
  }
  if (shortData_) {
    return *shortData_;
  }
  return PicturePtr(std::move(picture_));
}

}  // namespace velkori::raster::png

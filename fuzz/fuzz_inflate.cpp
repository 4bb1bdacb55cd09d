// The image data taken whole against zlib's inflate and against the
// streaming path, on arbitrary IDAT payloads. It checks what must hold for
// any input:
//   - the zlib stream is inflated whole exactly when inflate takes it,
//     inflating it to exactly the size asked for and ending with its last
//     byte, and then to the same bytes;
//   - a PNG stream with that image data, in one IDAT chunk or cut into
//     several, decodes read ahead to the same picture or the same failure as
//     streamed in small pieces.
//
// Input: a flags byte (bit 0: the payload is a raw deflate stream, given a
// zlib header and the Adler-32 of what libdeflate or else inflate makes of
// it; bits 1-2: how many cuts into IDAT chunks; bit 3: the image's shape from
// the next three bytes, else one grey row that the inflated bytes fill; bit
// 4: that shape interlaced), three bytes that the size asked for differs from
// the inflated size by (xor), the shape (colour type and depth, width, height),
// three cut positions (each in 256ths of the stream), then the payload.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "raster/png_decoder.h"
#include "raster/raster.h"

namespace {

using namespace velkori;
using Bytes = std::vector<uint8_t>;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// Hands out the bytes at once, or 1 to 7 at a time.
class BytesSource : public raster::Source {
 public:
  BytesSource(const Bytes& bytes, bool pieces) : bytes_(bytes), pieces_(pieces) {}
  int64_t Read(uint8_t* buf, int64_t n) override {
    const auto left = static_cast<int64_t>(bytes_.size() - pos_);
    int64_t k = std::min(n, left);
    if (pieces_) {
      k = std::min(k, int64_t{1} + static_cast<int64_t>(calls_++ % 7));
    }
    if (k > 0) {
      std::memcpy(buf, bytes_.data() + pos_, static_cast<size_t>(k));
      pos_ += static_cast<size_t>(k);
    }
    return k;
  }

 private:
  const Bytes& bytes_;
  bool pieces_;
  size_t pos_ = 0;
  uint64_t calls_ = 0;
};

constexpr size_t kMostInflated = size_t{1} << 22;

// Room for that many inflated bytes, made once.
uint8_t* Scratch() {
  static uint8_t* const room = new uint8_t[kMostInflated];
  return room;
}

// What a deflate stream, raw or with zlib's wrapping, inflates to: libdeflate's
// bytes when it takes the stream, else as many as inflate makes before it
// stops; in Scratch(), at most kMostInflated of them. Returns how many.
size_t Inflated(const Bytes& in, bool raw) {
  uint8_t* const out = Scratch();
  const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t made = 0;
  const libdeflate_result r =
      raw ? libdeflate_deflate_decompress(d.get(), in.data(), in.size(), out, kMostInflated, &made)
          : libdeflate_zlib_decompress(d.get(), in.data(), in.size(), out, kMostInflated, &made);
  if (r == LIBDEFLATE_SUCCESS) {
    return made;
  }
  z_stream zs{};
  Check(inflateInit2(&zs, raw ? -15 : 15) == Z_OK);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(kMostInflated);
  inflate(&zs, Z_FINISH);
  made = zs.total_out;
  inflateEnd(&zs);
  return made;
}

// Whether inflate takes z whole as `size` bytes, comparing them with `got`
// (when given) as they come.
bool InflateTakes(const Bytes& z, size_t size, const uint8_t* got) {
  z_stream zs{};
  Check(inflateInit(&zs) == Z_OK);
  zs.next_in = const_cast<Bytef*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  static std::array<uint8_t, 1 << 16> window;
  int rc = Z_OK;
  bool same = true;
  while (rc == Z_OK && zs.total_out <= size) {
    const size_t before = zs.total_out;
    zs.next_out = window.data();
    zs.avail_out = static_cast<uInt>(window.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t made = zs.total_out - before;
    if (got != nullptr && zs.total_out <= size) {
      same = same && std::memcmp(window.data(), got + before, made) == 0;
    }
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == size;
  inflateEnd(&zs);
  Check(!whole || same);
  return whole;
}

struct Shape {
  uint8_t colorType;
  uint8_t depth;
};

constexpr Shape kShapes[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                             {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

void Put32(Bytes& out, uint32_t v) {
  for (const int shift : {24, 16, 8, 0}) {
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

void PutChunk(Bytes& out, const char* type, const uint8_t* data, size_t n) {
  Put32(out, static_cast<uint32_t>(n));
  const size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  Put32(out, static_cast<uint32_t>(
                 crc32(0, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt))));
}

bool SameResult(const raster::Result<raster::PicturePtr>& a,
                const raster::Result<raster::PicturePtr>& b) {
  if (a.ok() != b.ok()) {
    return false;
  }
  if (!a.ok()) {
    return a.error().kind == b.error().kind && a.error().text == b.error().text;
  }
  const raster::Picture& p = *a.value();
  const raster::Picture& q = *b.value();
  return p.model == q.model && p.bounds == q.bounds && p.palette == q.palette &&
         p.pixels.Size() == q.pixels.Size() &&
         std::memcmp(p.pixels.Data(), q.pixels.Data(), static_cast<size_t>(p.pixels.Size())) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 10;
  if (size < kHead) {
    return 0;
  }
  const uint8_t flags = data[0];
  const size_t sizeXor = data[1] | size_t{data[2]} << 8 | size_t{data[3]} << 16;
  Bytes z;
  if ((flags & 1) != 0) {
    const Bytes raw(data + kHead, data + size);
    const size_t inflated = Inflated(raw, true);
    z = {0x78, 0x9c};
    z.insert(z.end(), raw.begin(), raw.end());
    Put32(z, static_cast<uint32_t>(
                 adler32(adler32(0, nullptr, 0), Scratch(), static_cast<uInt>(inflated))));
  } else {
    z.assign(data + kHead, data + size);
  }

  // The stream on its own.
  const size_t asked = Inflated(z, false) ^ sizeXor;
  if (asked > 0) {
    const raster::Pixels got = raster::png::InflateWhole(z.data(), static_cast<int64_t>(z.size()),
                                                         static_cast<int64_t>(asked));
    Check(InflateTakes(z, asked, got.Data()) == (got.Data() != nullptr));
  }

  // As the image data of a PNG stream.
  const Shape shape = kShapes[data[4] % std::size(kShapes)];
  const bool ownShape = (flags & 8) != 0;
  Bytes ihdr;
  Put32(ihdr, ownShape ? 1 + data[5] % 64
                       : static_cast<uint32_t>(std::clamp<size_t>(asked, 2, 1 << 24) - 1));
  Put32(ihdr, ownShape ? 1 + data[6] % 64 : 1);
  ihdr.insert(ihdr.end(),
              {ownShape ? shape.depth : uint8_t{8}, ownShape ? shape.colorType : uint8_t{0}, 0, 0,
               static_cast<uint8_t>(ownShape && (flags & 16) != 0 ? 1 : 0)});
  Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
  PutChunk(png, "IHDR", ihdr.data(), ihdr.size());
  if (ownShape && shape.colorType == 3) {
    Bytes palette(size_t{3} << std::min<int>(shape.depth, 8));
    for (size_t i = 0; i < palette.size(); ++i) {
      palette[i] = static_cast<uint8_t>(i * 7);
    }
    PutChunk(png, "PLTE", palette.data(), palette.size());
  }
  std::vector<size_t> cuts = {0, z.size()};
  for (int i = 0; i < ((flags >> 1) & 3); ++i) {
    cuts.push_back(z.size() * data[7 + i] / 256);
  }
  std::sort(cuts.begin(), cuts.end());
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    PutChunk(png, "IDAT", z.data() + cuts[i], cuts[i + 1] - cuts[i]);
  }
  PutChunk(png, "IEND", nullptr, 0);

  BytesSource whole(png, false);
  BytesSource pieces(png, true);
  const auto ahead = raster::png::Decode(whole, "<whole>", {}, true);
  const auto streamed = raster::png::Decode(pieces, "<whole>", {}, false);
  Check(SameResult(ahead, streamed));
  return 0;
}

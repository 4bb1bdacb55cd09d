// encode_stage SHEET.png STREAM [RUNS]: times EncodePNG alone on the picture
// that SHEET.png holds (median of RUNS calls, into a sink that keeps
// nothing) and one copy of the uncompressed image data into memory that is
// already mapped (median of RUNS), and prints both in seconds; writes that
// image data (the filter bytes and filtered rows) to STREAM, for pigz.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "raster/raster.h"

namespace {

using velkori::raster::StraightImage;

class NullSink : public velkori::raster::Sink {
 public:
  velkori::raster::Result<void> Write(const uint8_t*, int64_t) override { return {}; }
};

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The IDAT payload of a PNG file, inflated.
bool inflateImageData(const std::vector<uint8_t>& png, std::vector<uint8_t>& out) {
  std::vector<uint8_t> z;
  for (size_t p = 8; p + 12 <= png.size();) {
    const uint32_t n = bigEndian32(&png[p]);
    if (std::memcmp(&png[p + 4], "IDAT", 4) == 0) {
      z.insert(z.end(), png.begin() + static_cast<long>(p) + 8,
               png.begin() + static_cast<long>(p) + 8 + n);
    }
    p += 12 + n;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return false;
  }
  zs.next_in = z.data();
  zs.avail_in = static_cast<uInt>(z.size());
  std::vector<uint8_t> buf(1 << 20);
  int ret = Z_OK;
  while (ret == Z_OK) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    ret = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
  }
  inflateEnd(&zs);
  return ret == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: encode_stage SHEET.png STREAM [RUNS]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  auto decoded = velkori::raster::DecodePNGFile(fd, argv[1]);
  close(fd);
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().text.c_str());
    return 1;
  }
  // The sheet as the tool holds it: four straight bytes per pixel (an opaque
  // sheet decodes with alpha 255, which is the same bytes).
  const auto& pic = *decoded.value();
  auto sheet = StraightImage::Make(pic.bounds);
  if (pic.model != velkori::raster::Model::Straight &&
      pic.model != velkori::raster::Model::Premul) {
    std::fprintf(stderr, "not an 8-bit RGB or RGBA sheet\n");
    return 1;
  }
  std::memcpy(sheet->pixels.Data(), pic.pixels.Data(), static_cast<size_t>(pic.pixels.Size()));

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    NullSink sink;
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = velkori::raster::EncodePNG(sink, *sheet); !r) {
      std::fprintf(stderr, "%s\n", r.error().text.c_str());
      return 1;
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());

  velkori::raster::VectorSink png;
  if (!velkori::raster::EncodePNG(png, *sheet)) {
    return 1;
  }
  std::vector<uint8_t> stream;
  if (!inflateImageData(png.bytes, stream)) {
    std::fprintf(stderr, "the encoder's stream does not inflate\n");
    return 1;
  }
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr || std::fwrite(stream.data(), 1, stream.size(), out) != stream.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  std::vector<uint8_t> copy(stream.size());
  std::memcpy(copy.data(), stream.data(), stream.size());
  std::vector<double> copies;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), stream.data(), stream.size());
    copies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (copy[copy.size() / 2] != stream[stream.size() / 2]) {
      return 1;
    }
  }
  std::sort(copies.begin(), copies.end());
  std::printf("%.4f %.4f\n", times[times.size() / 2], copies[copies.size() / 2]);
  return 0;
}

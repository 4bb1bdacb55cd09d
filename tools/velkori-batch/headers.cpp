// Reading a PNG file's IHDR and its closing IEND, and counting work, with
// no arithmetic that a header can make overflow.
#include "tools/velkori-batch/headers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace velkori::batch {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The signature, then IHDR's length (13) and type.
constexpr unsigned char kHead[16] = {137, 80, 78, 71, 13,  10,  26,  10,
                                     0,   0,  0,  13, 'I', 'H', 'D', 'R'};
// An empty IEND chunk: length 0, type, CRC-32 of the type.
constexpr unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool readAt(int fd, unsigned char* buf, size_t n, off_t at) {
  return pread(fd, buf, n, at) == static_cast<ssize_t>(n);
}

}  // namespace

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

PngFacts readPngFacts(const std::string& path) {
  PngFacts facts;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return facts;
  }
  if (fstat(fd, &facts.st) != 0 || !S_ISREG(facts.st.st_mode)) {
    close(fd);
    return facts;
  }
  facts.regular = true;
  facts.bytes = facts.st.st_size;
  unsigned char head[24];
  if (readAt(fd, head, sizeof head, 0) && std::equal(kHead, kHead + 16, head)) {
    facts.size = PngSize{bigEndian32(head + 16), bigEndian32(head + 20)};
  }
  unsigned char tail[12];
  facts.endsWithIend =
      facts.bytes >= static_cast<int64_t>(sizeof head + sizeof tail) &&
      readAt(fd, tail, sizeof tail, facts.bytes - static_cast<off_t>(sizeof tail)) &&
      std::equal(kIend, kIend + 12, tail);
  close(fd);
  return facts;
}

int64_t workOf(const PngFacts& texture, int64_t frames) {
  if (!texture.size) {
    return std::max<int64_t>(texture.bytes, 1);
  }
  // Each side is below 2^32, so the pixels fit 64 unsigned bits, not always
  // 63; times frames may fit neither.
  const uint64_t pixels = texture.size->width * texture.size->height;
  const int64_t held = pixels > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(pixels);
  return saturatingMul(std::max<int64_t>(held, 1), std::max<int64_t>(frames, 1));
}

bool isWholeSheetOf(const PngFacts& sheet, const PngFacts& texture, int64_t frames) {
  if (!sheet.size || !sheet.endsWithIend || !texture.size || frames < 1) {
    return false;
  }
  // A sheet is at most 2^32 - 1 rows: a taller product never matches.
  uint64_t rows = 0;
  if (__builtin_mul_overflow(texture.size->height, static_cast<uint64_t>(frames), &rows)) {
    return false;
  }
  return sheet.size->width == texture.size->width && sheet.size->height == rows;
}

}  // namespace velkori::batch

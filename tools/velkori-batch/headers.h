// Internal header of velkori-batch: what the first and last bytes of a PNG
// file say, read without decoding it, and the work of a texture.
//
// Header values are whatever the file claims (up to 2^32 - 1 each way):
// every product of them saturates instead of overflowing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velkori::batch {

struct PngSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// A + B and A x B, held at INT64_MAX when they would go beyond it
// (both from 0 on).
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingMul(int64_t a, int64_t b);

// What the start and the end of the file at PATH say. Opening never blocks
// (a FIFO or device put in place of a file is not waited on) and only a
// regular file is read.
struct PngFacts {
  bool regular = false;         // PATH is a regular file
  std::optional<PngSize> size;  // from an IHDR right after the signature
  bool endsWithIend = false;    // its last 12 bytes are an empty IEND chunk
  int64_t bytes = 0;            // the file's length
  struct stat st {};            // of the file that was read
};
PngFacts readPngFacts(const std::string& path);

// A texture's work: its pixels x FRAMES, or its length in bytes when it has
// no PNG header (velkori will refuse it quickly).
int64_t workOf(const PngFacts& texture, int64_t frames);

// Whether SHEET holds a whole sheet of FRAMES frames of TEXTURE: a PNG
// whose header says TEXTURE's width and FRAMES times its height, and whose
// last chunk is IEND.
bool isWholeSheetOf(const PngFacts& sheet, const PngFacts& texture, int64_t frames);

}  // namespace velkori::batch

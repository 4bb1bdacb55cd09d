// velkori: renders a PNG texture spinning about its centre into a vertical
// sprite sheet, written next to the texture as NAME_spinning.png.
//
//   velkori <texture> <frames=16>
//
// Nothing is printed on success. Every failure prints one line on standard
// output and exits with status 1; standard error is never written.
#include <fcntl.h>
#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "clone/clone.h"
#include "raster/raster.h"
#include "transform/transform.h"

namespace {

using velkori::raster::DecodePNGFile;
using velkori::raster::Error;
using velkori::raster::ErrorKind;
using velkori::raster::FileSink;
using velkori::raster::OsError;
using velkori::raster::PicturePtr;
using velkori::raster::PNGEncoder;
using velkori::raster::Point;
using velkori::raster::Rect;
using velkori::raster::Result;
using velkori::raster::StraightImage;
using SheetPtr = std::shared_ptr<StraightImage>;

constexpr std::string_view kUsage = "usage: velkori <texture> <frames=16>";
constexpr int64_t kDefaultFrames = 16;
// PNG stores width and height as unsigned 32-bit numbers.
constexpr int64_t kPNGSideLimit = int64_t{1} << 32;

// The decimal reading of a frame count. An optional sign and digits only,
// leading zeros allowed, clamped to the int64 range; anything else reads as 0,
// except that a leading digit run already beyond the uint64 range reads as
// the bound of its sign whatever follows it. Never fails.
int64_t parseFrames(std::string_view text) {
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const size_t digitsStart = pos;
  uint64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const auto digit = static_cast<uint64_t>(text[pos] - '0');
    if (value > (kMaxU64 - digit) / 10) {
      // Too many digits for uint64: the bound, whatever follows.
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  if (pos == digitsStart || pos != text.size()) {
    return 0;
  }
  if (negative) {
    return value > kMaxI64 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  }
  return value > kMaxI64 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

// NAME less its extension (from the last "." after the last "/"), followed
// by "_spinning.png": the sheet lands beside the texture.
std::string outputPathFor(std::string_view name) {
  const size_t cut = name.find_last_of("/.");
  if (cut != std::string_view::npos && name[cut] == '.') {
    name = name.substr(0, cut);
  }
  return std::string(name) + "_spinning.png";
}

// One line on standard output, flushed at once. Allocates nothing, so it can
// report running out of memory.
void printLine(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The transparent sheet for `frames` frames of a w x h texture: rows h * frames
// for frames >= 0, rows h * frames ... 0 (|frames| * h tall) for a negative
// count. A sheet taller than PNG can record is refused here with the
// encoder's own text, before any frame is rendered for nothing.
Result<SheetPtr> makeSheet(int64_t w, int64_t h, int64_t frames) {
  const auto tooLarge = [&] {
    return Error{ErrorKind::TooLarge, "velkori: sheet too large: " + std::to_string(frames) +
                                          " frames of " + std::to_string(w) + "x" +
                                          std::to_string(h)};
  };
  int64_t sheetH = 0;
  if (__builtin_mul_overflow(h, frames, &sheetH) || sheetH == std::numeric_limits<int64_t>::min()) {
    return tooLarge();
  }
  const int64_t rows = sheetH < 0 ? -sheetH : sheetH;
  if (w >= kPNGSideLimit || rows >= kPNGSideLimit) {
    return Error{ErrorKind::TooLarge, "png: invalid format: invalid image size: " +
                                          std::to_string(w) + "x" + std::to_string(rows)};
  }
  SheetPtr animation = StraightImage::TryMake(Rect(0, 0, w, sheetH));
  if (!animation) {
    return tooLarge();
  }
  return animation;
}

// Frame i is the texture turned by i * 360 / frames degrees about (w/2, h/2),
// copied into rows h*i ... h*i + h - 1. One frame exists at a time. Each
// finished frame's rows are handed to the encoder, which may start on them
// while the next frames are rendered.
void renderFrames(StraightImage& animation, const PicturePtr& img, int64_t frames,
                  PNGEncoder& encoder) {
  const int64_t w = img->bounds.Width();
  const int64_t h = img->bounds.Height();
  for (int64_t i = 0; i < frames; ++i) {
    const double angle = (static_cast<double>(i) * 360.0) / static_cast<double>(frames);
    const velkori::transform::RotationOptions options{false, Point{w / 2, h / 2}};
    const velkori::raster::PremulPtr frame = velkori::transform::Rotate(img, angle, options);
    velkori::raster::CopyFrame(animation, Rect(0, h * i, w, h * frames), *frame, Point{0, 0});
    encoder.RowsDone(h * (i + 1));
  }
}

// The whole run after the arguments. The output file is created before the
// texture is opened, so it stays behind (empty) whatever fails later. Both
// descriptors are left to the process exit; every write goes straight to
// the system.
Result<void> spin(const std::string& name, int64_t frames) {
  const std::string outputPath = outputPathFor(name);
  const int output = open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (output < 0) {
    return OsError("open", outputPath, errno);
  }
  const int f = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    return OsError("open", name, errno);
  }
  Result<PicturePtr> img = DecodePNGFile(f, name);
  if (!img) {
    return img.error();
  }
  // Every frame turns the premultiplied texture: converted once here, each
  // Rotate takes it as it is.
  const PicturePtr texture = velkori::clone::AsShallowRGBA(img.value());
  Result<SheetPtr> animation = makeSheet(texture->bounds.Width(), texture->bounds.Height(), frames);
  if (!animation) {
    return animation.error();
  }
  PNGEncoder encoder(animation.value());
  renderFrames(*animation.value(), texture, frames, encoder);
  FileSink sink(output, outputPath);
  return encoder.Encode(sink);
}

// parse -> files -> decode -> sheet -> frames -> encode; the status to exit with.
int run(int argc, char** argv) {
  if (argc < 2) {
    printLine(kUsage);
    return 1;
  }
  const std::string name = argv[1];
  // The count is read only when it is the sole word after the texture.
  const int64_t frames = argc == 3 ? parseFrames(argv[2]) : kDefaultFrames;
  const Result<void> done = spin(name, frames);
  if (!done) {
    printLine(done.error().text);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write beyond the file-size limit (ulimit -f) fails with EFBIG and is
  // reported like any failed write, instead of SIGXFSZ ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Every frame allocates and frees the same few pictures. Blocks of 1 MiB
  // and more come straight from the system (fresh zero pages) and are
  // reused by the pictures' own keep-list; smaller ones come from the heap,
  // which is not handed back to the system after each frame only to be
  // faulted in again for the next.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // The transforms have no error result: a picture they cannot allocate
  // throws std::bad_alloc.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    printLine(velkori::raster::kOutOfMemoryText);
  } catch (...) {
    printLine("velkori: unexpected failure");
  }
  return 1;
}

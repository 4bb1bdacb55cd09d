// Pictures, the error type, and PNG reading and writing.
//
// Coordinates, sizes and byte positions are signed 64-bit. A picture's pixel
// (x, y) begins at (y - bounds.min.y) * stride + (x - bounds.min.x) * bpp in
// `pixels`. New pictures are zero-filled; the zeros come from calloc, so a
// large picture costs no memory until its pages are written.
//
// Pictures are handed around as shared, read-only handles (PicturePtr). An
// operation that makes a picture returns a fresh handle that nobody else
// holds, so the caller owns it; an operation that returns its argument
// returns the very same handle, which callers can compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velkori::raster {

// ---------------------------------------------------------------- errors

// What went wrong, for callers to switch on.
enum class ErrorKind {
  NotPNG,         // the bytes do not begin with the PNG signature
  Malformed,      // a damaged PNG stream: length, checksum, chunk order, pixel data
  Unsupported,    // a value PNG does not define, or a picture PNG cannot record
  UnexpectedEnd,  // the stream ends inside a chunk
  Zlib,           // damaged compressed data
  System,         // a system call failed; err holds its errno
  TooLarge,       // a picture whose bytes cannot be counted or had, or a size PNG cannot record
  OutOfMemory,    // memory ran out; the text is always kOutOfMemoryText
  Internal,       // a caller broke a rule of this interface
  SameFile,       // the output path names the input file itself
};

// The one error type: its kind beside the exact line that the tool prints.
// Callers tell errors apart by kind, never by text.
//
// Running out of memory, by layer:
//   - raster returns a Result: ErrorKind::OutOfMemory with kOutOfMemoryText
//     (buffers of the decoder and the encoder, zlib's Z_MEM_ERROR), or
//     ErrorKind::TooLarge for a picture that cannot be had (MakePicture,
//     the decoded picture). Pixels with a null Data() and a null TryMake are
//     how raster's own parts learn of a failure; they turn it into an Error.
//   - Packages without an error result (transform, clone) throw
//     std::bad_alloc, as PremulImage::Make does.
//   - The tool prints kOutOfMemoryText for a std::bad_alloc.
struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string text;
  int err = 0;  // errno, for ErrorKind::System
};

// The text of every ErrorKind::OutOfMemory error.
inline constexpr std::string_view kOutOfMemoryText = "velkori: out of memory";

// An ErrorKind::OutOfMemory error.
Error OutOfMemoryError();

// Prints the error's text.
std::ostream& operator<<(std::ostream& os, const Error& e);

// A value or an Error. Result<void> carries only the error, if any.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// The lower-case description of an error number ("no such file or
// directory"), or "errno N" when the system has none.
std::string ErrnoText(int err);

// "OP PATH: description", for example "open a.png: permission denied", of
// ErrorKind::System with err as errno.
Error OsError(std::string_view op, std::string_view path, int err);

// ---------------------------------------------------------------- geometry

struct Point {
  int64_t x = 0;
  int64_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rectangle {
  Point min;
  Point max;  // exclusive

  int64_t Width() const { return max.x - min.x; }
  int64_t Height() const { return max.y - min.y; }
  bool Empty() const { return min.x >= max.x || min.y >= max.y; }
  bool Contains(int64_t x, int64_t y) const {
    return x >= min.x && x < max.x && y >= min.y && y < max.y;
  }
  // The overlap of two rectangles; empty overlaps come back as they fall.
  Rectangle Intersect(const Rectangle& o) const;
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// The rectangle spanned by two corners, smaller coordinate into min.
Rectangle Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1);

// ---------------------------------------------------------------- pictures

// Picture bytes: zero-filled from calloc, or left as they come for a caller
// that writes every byte. Large blocks that are freed are kept for reuse by
// later ForOverwrite allocations of the same size (a few of them, up to a
// bound), so that a sequence of equally sized pictures costs no fresh pages.
class Pixels {
 public:
  Pixels() = default;
  // Allocates n zero bytes; on failure the result has Data() == nullptr
  // while n > 0.
  static Pixels Zeroed(int64_t n);
  // Allocates n bytes whose values are unspecified: the caller writes every
  // one of them before anything reads them. On failure the result has
  // Data() == nullptr while n > 0.
  static Pixels ForOverwrite(int64_t n);

  // Gives up the bytes, whose values are unspecified from then on: the
  // pages under a large block go back to the system at once, in a few
  // shares on the pool's threads (the block itself stays mapped until it is
  // freed). The kernel would otherwise free them one thread at a time when
  // the block is unmapped or the process ends: on a sheet of hundreds of
  // megabytes, tens of milliseconds after all else is done.
  void Discard();

  uint8_t* Data() { return data_.get(); }
  const uint8_t* Data() const { return data_.get(); }
  int64_t Size() const { return size_; }
  uint8_t& operator[](int64_t i) { return data_.get()[i]; }
  const uint8_t& operator[](int64_t i) const { return data_.get()[i]; }
  std::span<uint8_t> Span() { return {data_.get(), static_cast<size_t>(size_)}; }
  std::span<const uint8_t> Span() const { return {data_.get(), static_cast<size_t>(size_)}; }

 private:
  struct Free {
    Free() noexcept : size(0) {}
    explicit Free(int64_t n) noexcept : size(n) {}
    void operator()(uint8_t* p) const;
    int64_t size;  // bytes of the block, for keeping it after use
  };
  std::unique_ptr<uint8_t, Free> data_;
  int64_t size_ = 0;
};

// The colour model of a picture. Every model but Paletted stores its samples
// in the pixel bytes; 16-bit samples are big-endian, as in PNG.
enum class Model : uint8_t {
  Premul,       // R, G, B, A 8-bit, colour premultiplied by alpha (PremulImage)
  Straight,     // R, G, B, A 8-bit, straight alpha (StraightImage)
  Gray,         // Y 8-bit
  Gray16,       // Y 16-bit
  GrayAlpha,    // Y, A 8-bit, straight
  GrayAlpha16,  // Y, A 16-bit, straight
  RGB16,        // R, G, B 16-bit
  RGBA16,       // R, G, B, A 16-bit, straight
  Paletted,     // one index byte per pixel into `palette`
};

// Bytes per pixel of a model.
int BytesPerPixel(Model m);

// One palette entry: straight R, G, B, A.
using Color = std::array<uint8_t, 4>;

// A picture in any colour model. Move-only: its pixels are owned.
struct Picture {
  Model model = Model::Premul;
  Rectangle bounds;
  int64_t stride = 0;
  Pixels pixels;
  // Paletted only: the entries, alpha from tRNS (255 where it has none). An
  // index at or past the end reads as opaque black.
  std::vector<Color> palette;

  Picture() = default;
  Picture(Picture&&) = default;
  Picture& operator=(Picture&&) = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // Byte offset of pixel (x, y); (x, y) must lie inside bounds.
  int64_t Offset(int64_t x, int64_t y) const {
    return (y - bounds.min.y) * stride + (x - bounds.min.x) * BytesPerPixel(model);
  }

 protected:
  Picture(Model m, Rectangle r) : model(m), bounds(r) {}
  // Sizes stride and pixels for bounds, zero-filled or (overwrite) left for
  // the caller to fill; false when the byte count overflows a signed 64-bit
  // integer or the allocation fails.
  bool Allocate(bool overwrite = false);
  friend Result<std::shared_ptr<Picture>> MakePicture(Model m, Rectangle r);
};

// Four-byte RGBA pictures: reads outside bounds give four zero bytes, writes
// outside bounds do nothing.
struct RGBAImage : Picture {
  std::array<uint8_t, 4> At(int64_t x, int64_t y) const;
  void Set(int64_t x, int64_t y, std::array<uint8_t, 4> px);

 protected:
  RGBAImage(Model m, Rectangle r) : Picture(m, r) {}
};

struct PremulImage : RGBAImage {
  // A zero-filled picture over r (kept as given, stride 4 * width). Throws
  // std::bad_alloc when the bytes cannot be counted or allocated: the
  // transforms have no error result.
  static std::shared_ptr<PremulImage> Make(Rectangle r);
  // The same, reporting failure instead.
  static std::shared_ptr<PremulImage> TryMake(Rectangle r);
  // Like Make, but the pixel bytes are unspecified: for an operation that
  // writes every byte of the picture before anyone reads it.
  static std::shared_ptr<PremulImage> MakeForOverwrite(Rectangle r);

 private:
  explicit PremulImage(Rectangle r) : RGBAImage(Model::Premul, r) {}
};

struct StraightImage : RGBAImage {
  static std::shared_ptr<StraightImage> Make(Rectangle r);
  // nullptr when the bytes cannot be counted or allocated.
  static std::shared_ptr<StraightImage> TryMake(Rectangle r);

 private:
  explicit StraightImage(Rectangle r) : RGBAImage(Model::Straight, r) {}
};

using PicturePtr = std::shared_ptr<const Picture>;
using PremulPtr = std::shared_ptr<const PremulImage>;

// A zero-filled picture of any model (Premul and Straight give the
// PremulImage and StraightImage objects). Fails with ErrorKind::TooLarge,
// "velkori: picture too large: WxH", when the bytes cannot be counted or
// allocated.
Result<std::shared_ptr<Picture>> MakePicture(Model m, Rectangle r);

// ---------------------------------------------------------------- the sheet

// Copies frame into sheet over r (normalised; clipped to the sheet and to the
// frame's bounds placed with framePoint on r.min), converting premultiplied
// to straight alpha. Pixels are replaced, not blended.
void CopyFrame(StraightImage& sheet, Rectangle r, const PremulImage& frame, Point framePoint);

// The premultiplied to straight conversion of one pixel.
std::array<uint8_t, 4> Unpremultiply(std::array<uint8_t, 4> px);

// ---------------------------------------------------------------- PNG

// A byte stream the decoder pulls from. Read fills up to n bytes and returns
// how many it got (0 at the end), or -1 with errno set on failure.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t Read(uint8_t* buf, int64_t n) = 0;
};

// What a caller of the decoder may add to a decode.
struct DecodeOptions {
  // Called once, as soon as IHDR is read and checked and before anything
  // after it is read, with the picture's bounds, (0, 0)-(width, height). An
  // error it returns ends the decode with that error: a caller that cannot
  // use a picture of that size refuses it before its data is inflated.
  std::function<Result<void>(const Rectangle& bounds)> OnHeader;
};

// Decodes a PNG stream. `name` is the path used in "read NAME: reason".
// Failures by kind: NotPNG "image: unknown format"; Malformed "png: invalid
// format: ..."; Unsupported "png: unsupported feature: ..."; UnexpectedEnd
// "unexpected EOF"; Zlib "zlib: ..."; System "read NAME: ..."; TooLarge
// "velkori: picture too large: WxH"; OutOfMemory.
//
// The picture is allocated (zero pages, calloc) before the first image data
// is inflated; when it cannot be had the decode ends at once with TooLarge,
// without reading the image data.
//
// The image data from src is inflated as it is read. From memory and from a
// regular file, which can be read ahead, the run of IDAT chunks is read whole
// first and, when it is sound, inflated in one go, faster: the same picture
// or the same failure in every case, for the image data's own size in memory
// beside the picture while it is decoded. Nothing is read after IEND's
// checksum either way.
Result<PicturePtr> DecodePNG(Source& src, std::string_view name, const DecodeOptions& options = {});
// Decodes from an open file descriptor, reading nothing after IEND's
// checksum (a pipe or a terminal no further than each step needs).
Result<PicturePtr> DecodePNGFile(int fd, std::string_view name, const DecodeOptions& options = {});
// Opens the file at path read-only (and close-on-exec), decodes it and closes
// it; path is the name in the failure texts. Fails with "open PATH: reason"
// (System) when it cannot be opened.
Result<PicturePtr> DecodePNGFile(std::string_view path, const DecodeOptions& options = {});
// Decodes from memory, for tests and fuzzing.
Result<PicturePtr> DecodePNGBytes(std::span<const uint8_t> bytes);

// A byte sink the encoder pushes to. Write returns an empty result or the
// failure's Error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> Write(const uint8_t* buf, int64_t n) = 0;
};

// A sink over a file descriptor; short writes are retried, failures read
// "write PATH: reason".
class FileSink : public Sink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<void> Write(const uint8_t* buf, int64_t n) override;

 private:
  int fd_;
  std::string path_;
};

// A sink that appends to a vector; fails with OutOfMemory when it cannot grow.
class VectorSink : public Sink {
 public:
  Result<void> Write(const uint8_t* buf, int64_t n) override;
  std::vector<uint8_t> bytes;
};

// Encodes img as an 8-bit non-interlaced PNG: colour type 2 when every alpha
// byte is 255, else 6. Fails, with nothing written, with "png: invalid
// format: invalid image size: WxH" (TooLarge for a side of 2^32 or more,
// Unsupported for an empty picture) or Internal "png: invalid format:
// picture bytes do not cover its bounds"; later with OutOfMemory, Zlib or
// the sink's error.
Result<void> EncodePNG(Sink& out, const StraightImage& img);

// Encodes img into the file at path, created or truncated (0666 less the
// umask): a StraightImage as it is, a PremulImage converted to straight
// alpha as CopyFrame converts it. Fails with "open PATH: reason",
// "write PATH: reason" or EncodePNG's failures, and then leaves the file
// empty.
Result<void> EncodePNGFile(std::string_view path, const RGBAImage& img);

// Encodes a picture that is still being made, top row first, into the same
// bytes as EncodePNG. Rows that RowsDone declares final may be filtered and
// compressed ahead of time on the spare threads of parallel::Spare, which
// run at a low priority; Encode does what is left, on the
// pool, and writes the file. Nothing reaches a sink before Encode, and the
// work done ahead holds at most 64 MiB of compressed data before Encode
// takes it.
class PNGEncoder {
 public:
  explicit PNGEncoder(std::shared_ptr<const StraightImage> img);
  PNGEncoder(const PNGEncoder&) = delete;
  PNGEncoder& operator=(const PNGEncoder&) = delete;
  // Calls off the work ahead that is still running; what it shares is freed
  // by the last task to end.
  ~PNGEncoder();

  // The top `rows` rows of the picture are final: nothing changes their
  // bytes from now on. Calls must come from one thread; never fails.
  void RowsDone(int64_t rows) noexcept;

  // What becomes of the picture's memory as Encode writes it.
  enum class Afterwards {
    kKept,      // the picture stays as it is
    kReleased,  // pages of rows already written go back to the system: from
                // then on those rows read as zeros (or, for a while, as they
                // were), for an owner that is done with them
  };

  // Encodes the picture, whose rows must all be final by now; the results
  // and failures are EncodePNG's. The first call takes the work done ahead;
  // a later one encodes the picture afresh (and so must follow a kKept).
  Result<void> Encode(Sink& out, Afterwards afterwards = Afterwards::kKept);

  // How many segments of the image data are compressed ahead and wait for
  // Encode: for tests and diagnostics.
  int64_t SegmentsAhead() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velkori::raster

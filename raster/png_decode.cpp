// PNG decoding: the entry points and the byte sources they read from. The
// decoder itself is png::Decoder (png_decoder.h), in one file per phase.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "raster/png_decoder.h"
#include "raster/raster.h"

namespace velkori::raster {
namespace {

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
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, png::kMaxInflateCall));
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

}  // namespace

namespace png {

Result<PicturePtr> Decode(Source& src, std::string_view name, const DecodeOptions& options,
                          bool whole) {
  // The decoder's own buffers and the palette come from the heap.
  try {
    auto decoder = std::make_unique<Decoder>(src, name, options, whole);
    return decoder->run();
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

}  // namespace png

// A source of unknown kind may be a pipe or a terminal, where reading ahead
// could wait on a writer that waits on the reader: its image data streams.
Result<PicturePtr> DecodePNG(Source& src, std::string_view name, const DecodeOptions& options) {
  return png::Decode(src, name, options, false);
}

// A regular file is read ahead: it holds all its bytes.
Result<PicturePtr> DecodePNGFile(int fd, std::string_view name, const DecodeOptions& options) {
  FdSource src(fd);
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return png::Decode(src, name, options, regular);
}

Result<PicturePtr> DecodePNGFile(std::string_view path, const DecodeOptions& options) {
  try {
    // open() reads up to the first NUL: a path holding one names no file.
    if (path.find('\0') != std::string_view::npos) {
      return OsError("open", path, EINVAL);
    }
    const std::string terminated(path);
    const int fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return OsError("open", path, errno);
    }
    Result<PicturePtr> decoded = DecodePNGFile(fd, path, options);
    ::close(fd);
    return decoded;
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

Result<PicturePtr> DecodePNGBytes(std::span<const uint8_t> bytes) {
  MemorySource src(bytes);
  return png::Decode(src, "<memory>", {}, true);
}

}  // namespace velkori::raster

// The byte sinks the encoder writes to: a file descriptor and a vector.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "raster/raster.h"

namespace velkori::raster {

namespace {

// Largest piece handed to one write(2).
constexpr int64_t kMaxWrite = int64_t{1} << 30;

}  // namespace

Result<void> FileSink::Write(const uint8_t* buf, int64_t n) {
  while (n > 0) {
    const ssize_t got = ::write(fd_, buf, static_cast<size_t>(std::min(n, kMaxWrite)));
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      return OsError("write", path_, err);
    }
    if (got == 0) {
      // No progress and no error number: report it rather than spin.
      return OsError("write", path_, EIO);
    }
    buf += got;
    n -= got;
  }
  return {};
}

Result<void> VectorSink::Write(const uint8_t* buf, int64_t n) {
  try {
    bytes.insert(bytes.end(), buf, buf + n);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  } catch (const std::length_error&) {
    return OutOfMemoryError();
  }
  return {};
}

}  // namespace velkori::raster

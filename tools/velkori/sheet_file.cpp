// The two files of a run: the sheet, created, checked, locked and emptied
// before the texture is opened; and the texture, opened for reading.
#include "tools/velkori/sheet_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace velkori::tool {
namespace {

using raster::Error;
using raster::OsError;
using raster::Result;

// The sheet's descriptor, and whether this run made the file.
struct Opened {
  int fd = -1;
  bool created = false;
};

// Opens path for writing only, without truncating it, creating it when
// missing. Write-only, a FIFO has only its real reader: when that one leaves,
// a write fails with EPIPE instead of filling the pipe for no one. The failures are those that
// creating it with truncation would give. A path that is a link to a missing file creates that
// file.
Opened openOrCreate(const std::string& path) {
  const char* p = path.c_str();
  int fd = open(p, O_WRONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) {
    return {fd, false};
  }
  fd = open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != EEXIST) {
    return {fd, fd >= 0};
  }
  // A dangling link (O_EXCL never follows one), or a file made meanwhile.
  fd = open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  return {fd, fd >= 0};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the texture's name reaches the file `sheet` describes. A texture
// that cannot be looked at is reported when it is opened.
bool isTexture(const struct stat& sheet, const std::string& name) {
  struct stat texture {};
  return stat(name.c_str(), &texture) == 0 && sameFile(sheet, texture);
}

// The refusal to open the sheet over its own texture.
Error sameFileError(const std::string& path, const std::string& name) {
  return Error{raster::ErrorKind::SameFile,
               "velkori: the sheet " + path + " would overwrite its texture " + name};
}

// Removes the file that openOrCreate made at path (or at the end of the link
// that path is), so that a refused run leaves nothing behind.
void removeCreated(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (real != nullptr) {
    (void)unlink(real.get());
  }
}

// Waits for the exclusive lock. Only an interrupted wait is retried; a file
// system that has no locks leaves the sheet unlocked.
void lockExclusive(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<int> openSheet(const std::string& path, const std::string& name) {
  const Opened sheet = openOrCreate(path);
  if (sheet.fd < 0) {
    return OsError("open", path, errno);
  }
  struct stat sheetStat {};
  if (fstat(sheet.fd, &sheetStat) != 0) {
    return OsError("open", path, errno);
  }
  if (isTexture(sheetStat, name)) {
    if (sheet.created) {
      removeCreated(path);
    }
    return sameFileError(path, name);
  }
  lockExclusive(sheet.fd);
  // The texture's name may have been pointed at the sheet while this run
  // waited for the lock. Once the wait is over, the file is another run's
  // finished sheet, or its texture: it is left as it is.
  if (isTexture(sheetStat, name)) {
    return sameFileError(path, name);
  }
  // Devices and FIFOs have no length to cut; opening with O_TRUNC leaves
  // them alone too.
  if (S_ISREG(sheetStat.st_mode) && ftruncate(sheet.fd, 0) != 0) {
    return OsError("open", path, errno);
  }
  return sheet.fd;
}

Result<int> openTexture(const std::string& name, const std::string& sheetPath, int sheetFd) {
  const int f = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    return OsError("open", name, errno);
  }
  struct stat textureStat {};
  struct stat sheetStat {};
  if (fstat(f, &textureStat) == 0 && fstat(sheetFd, &sheetStat) == 0 &&
      sameFile(textureStat, sheetStat)) {
    return sameFileError(sheetPath, name);
  }
  return f;
}

}  // namespace velkori::tool

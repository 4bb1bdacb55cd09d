// Committing an output: the old file's mode carried over, then one rename.
#include "tools/velkori-batch/commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velkori::batch {

raster::Result<void> commitOutput(const std::string& temp, const std::string& final) {
  struct stat old {};
  if (lstat(final.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // Best effort: a sheet that cannot keep its owner is still the sheet.
    (void)lchown(temp.c_str(), old.st_uid, old.st_gid);
    (void)chmod(temp.c_str(), old.st_mode & 07777);
  }
  if (std::rename(temp.c_str(), final.c_str()) != 0) {
    return raster::OsError("rename", final, errno);
  }
  return {};
}

}  // namespace velkori::batch

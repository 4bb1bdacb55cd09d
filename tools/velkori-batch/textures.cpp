// Finding the textures of a batch: walking the folders, leaving out sheets
// and finished work, and weighing each texture by its pixel count.
#include "tools/velkori-batch/textures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "tools/velkori-batch/layout_outputs.h"

namespace velkori::batch {
namespace {

namespace fs = std::filesystem;

// Used both to leave sheets out of a folder walk and to name them in sheetPathFor, so the names a
// batch writes are the names it later passes over.
constexpr std::string_view kSheetSuffix = "_spinning.png";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The match is case-sensitive, so wheel.PNG is not picked up. Only folder entries pass through
// here; a file given by name is taken whatever it is called.
bool isTextureName(std::string_view name) {
  return endsWith(name, ".png") && !endsWith(name, kSheetSuffix) && sheetSuffixSize(name) == 0;
}

// Each byte is widened before its shift, since a byte of 128 or more moved up 24 bits would not
// fit a signed int. Bytes 0, 0, 1, 0 give 256.
uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Width x height from the IHDR chunk right after the signature, or the
// file's size when the first 24 bytes are no PNG header.
int64_t workOf(const std::string& path, int64_t fileBytes) {
  static constexpr unsigned char kHead[16] = {137, 80, 78, 71, 13,  10,  26,  10,
                                              0,   0,  0,  13, 'I', 'H', 'D', 'R'};
  unsigned char head[24];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fileBytes;
  }
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  // The length test must come first: after a failed or short read, part of head was never set.
  if (n != static_cast<ssize_t>(sizeof head) || !std::equal(kHead, kHead + 16, head)) {
    return fileBytes;
  }
  return static_cast<int64_t>(bigEndian32(head + 16)) * bigEndian32(head + 20);
}

// Strict, so a sheet stamped the same as its texture does not count as newer and is made again.
bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

class Finder {
 public:
  Finder(bool recurse, bool force, const LayoutSetup& layout)
      : recurse_(recurse), force_(force), layout_(layout) {}

  // One PATH of the command line.
  void take(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder is walked when it is named here, unlike one met
    // inside a folder.
    if (stat(path.c_str(), &st) != 0) {
      found_.failures.push_back({path, raster::OsError("open", path, errno)});
    } else if (S_ISDIR(st.st_mode)) {
      walk(path);
    } else {
      add(path, st);
    }
  }

  // Moves the results out, so it is called once, after the last take.
  Found finish() {
    std::stable_sort(found_.textures.begin(), found_.textures.end(),
                     [](const Texture& a, const Texture& b) {
                       return a.work != b.work ? a.work > b.work : a.path < b.path;
                     });
    return std::move(found_);
  }

 private:
  // The textures of one folder in name order, then its subfolders.
  void walk(const std::string& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    // An error part way through also drops the entries already read: the folder gives one failure
    // and no textures.
    if (ec) {
      found_.failures.push_back({dir, raster::OsError("open", dir, ec.value())});
      return;
    }
    // Directory order is unspecified. Sorting also settles which of two textures with one sheet is
    // kept, because add keeps the first.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const std::string path = entry.string();
      struct stat st {};
      // lstat sees a link to a folder as a link; it then fails the S_ISREG test below, so a loop
      // of links cannot trap the walk.
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (recurse_) {
          walk(path);
        }
      } else if (isTextureName(entry.filename().string()) && stat(path.c_str(), &st) == 0 &&
                 S_ISREG(st.st_mode)) {
        add(path, st);
      }
    }
  }

  void add(const std::string& path, const struct stat& texture) {
    std::string sheet = sheetPathFor(path);
    std::error_code ec;
    // Makes wheel.png and ./wheel.png one key. The work is on the text alone, so paths that meet
    // only through a link stay distinct.
    const std::string key = fs::absolute(sheet, ec).lexically_normal().string();
    // Comes before the up-to-date tests, so a repeated texture is not counted twice in skipped.
    if (!seen_.insert(ec ? sheet : key).second) {
      return;
    }
    if (layout_.any()) {
      if (!force_ && layoutUpToDate(layout_, path, texture, sheet)) {
        ++found_.skipped;
        return;
      }
      LayoutRun run = layoutRunFor(layout_, path, sheet);
      found_.textures.push_back(
          {path, std::move(sheet), workOf(path, texture.st_size), std::move(run)});
      return;
    }
    struct stat st {};
    // An empty sheet is what a failed or interrupted velkori run leaves, and it may well be newer
    // than the texture, so its time alone proves nothing.
    if (!force_ && stat(sheet.c_str(), &st) == 0 && st.st_size > 0 &&
        newer(st.st_mtim, texture.st_mtim)) {
      ++found_.skipped;
      return;
    }
    found_.textures.push_back({path, std::move(sheet), workOf(path, texture.st_size), {}});
  }

  bool recurse_;
  bool force_;
  const LayoutSetup& layout_;
  std::set<std::string> seen_;
  Found found_;
};

}  // namespace

// Must agree with outputPathFor in tools/velkori/arguments.cpp, or the batch would check a sheet
// velkori never writes. In art.v2/wheel the last match is the slash, so nothing is cut.
std::string sheetPathFor(std::string_view texture) {
  const size_t cut = texture.find_last_of("/.");
  if (cut != std::string_view::npos && texture[cut] == '.') {
    texture = texture.substr(0, cut);
  }
  return std::string(texture) + std::string(kSheetSuffix);
}

// One Finder serves all the paths, so a file named both directly and through its folder is found
// once.
Found findTextures(const std::vector<std::string>& paths, bool recurse, bool force,
                   const LayoutSetup& layout) {
  Finder finder(recurse, force, layout);
  for (const std::string& path : paths) {
    finder.take(path);
  }
  return finder.finish();
}

}  // namespace velkori::batch

// The names of a layout's files, and the comparison of a JSON file with the
// text it would be written with.
#include "tools/velkori-batch/layout_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace velkori::batch {
namespace {

constexpr std::string_view kPageStart = "_spinning_";
constexpr std::string_view kSheetEnd = "_spinning.png";
constexpr std::string_view kPngEnd = ".png";

// A sink that compares what it is given with the rest of a file.
class CompareSink : public raster::Sink {
 public:
  explicit CompareSink(int fd) : fd_(fd) {}

  raster::Result<void> Write(const uint8_t* buf, int64_t n) override {
    while (same_ && n > 0) {
      const size_t want = std::min(buffer_.size(), static_cast<size_t>(n));
      const ssize_t got = read(fd_, buffer_.data(), want);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      same_ = got > 0 && std::memcmp(buffer_.data(), buf, static_cast<size_t>(got)) == 0;
      buf += std::max<ssize_t>(got, 0);
      n -= std::max<ssize_t>(got, 0);
    }
    return {};
  }

  // Whether everything given matched and the file has nothing more.
  bool sameToTheEnd() {
    char extra = 0;
    ssize_t got = 0;
    while ((got = read(fd_, &extra, 1)) < 0 && errno == EINTR) {
    }
    return same_ && got == 0;
  }

 private:
  int fd_;
  bool same_ = true;
  std::array<uint8_t, 65536> buffer_{};
};

}  // namespace

std::vector<std::string> layoutSuffixes(const sheet::Layout& layout, const LayoutRequest& request) {
  std::vector<std::string> suffixes;
  for (int64_t k = 0; k < layout.PageCount(); ++k) {
    suffixes.push_back(sheet::PageFileName(layout, "_spinning", k, "png"));
    if (request.json) {
      suffixes.push_back(sheet::PageFileName(layout, "_spinning", k, "json"));
    }
  }
  return suffixes;
}

size_t sheetSuffixSize(std::string_view name) {
  if (name.ends_with(kSheetEnd)) {
    return kSheetEnd.size();
  }
  if (!name.ends_with(kPngEnd)) {
    return 0;
  }
  // "X_spinning_12" less its digits must end in "_spinning_".
  const std::string_view rest = name.substr(0, name.size() - kPngEnd.size());
  size_t start = rest.size();
  while (start > 0 && rest[start - 1] >= '0' && rest[start - 1] <= '9') {
    --start;
  }
  if (start == rest.size() || !rest.substr(0, start).ends_with(kPageStart)) {
    return 0;
  }
  return name.size() - start + kPageStart.size();
}

bool jsonIsCurrent(const std::string& path, const sheet::Layout& layout, int64_t page,
                   const sheet::JSONNames& names) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  bool current = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    CompareSink sink(fd);
    current = sheet::WritePageJSON(sink, layout, page, names) && sink.sameToTheEnd();
  }
  close(fd);
  return current;
}

}  // namespace velkori::batch

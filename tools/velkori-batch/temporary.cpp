// Making temporary names that no other batch uses, and recognising the
// ones that a batch which is gone left behind.
#include "tools/velkori-batch/temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace velkori::batch {
namespace {

constexpr std::string_view kMark = ".velkori-tmp-";
constexpr std::string_view kLinkSuffix = ".texture";
// A name in a temporary only helps a reader: long ones are cut short, so the
// whole stays within a file name's 255 bytes.
constexpr size_t kNameKept = 64;

int64_t nextNumber = 0;

// NAME cut to kNameKept bytes, not inside a UTF-8 sequence.
std::string_view shortName(std::string_view name) {
  if (name.size() <= kNameKept) {
    return name;
  }
  size_t cut = kNameKept;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return name.substr(0, cut);
}

std::string stemFor(const std::string& folder, std::string_view name, int64_t n) {
  std::string stem = folder.empty() ? "./" : folder;
  if (!stem.ends_with('/')) {
    stem += '/';
  }
  return stem + "." + std::string(shortName(name)) + std::string(kMark) + std::to_string(getpid()) +
         "-" + std::to_string(n);
}

// Makes one entry; the errno of the failure, or 0.
int make(const std::string& path, const Temporaries::Entry& entry) {
  if (!entry.linkTo.empty()) {
    return symlink(entry.linkTo.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errno;
  }
  close(fd);
  return 0;
}

// The decimal digits at the start of TEXT, and how many there were.
std::optional<std::pair<int64_t, size_t>> number(std::string_view text) {
  int64_t value = 0;
  size_t n = 0;
  while (n < text.size() && n < 18 && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + (text[n++] - '0');
  }
  if (n == 0) {
    return std::nullopt;
  }
  return std::pair{value, n};
}

// When process PID started, in seconds since the epoch; 0 when unknown.
int64_t startTime(pid_t pid) {
  std::ifstream process("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(process)),
                         std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  std::ifstream system("/proc/stat");
  int64_t boot = 0;
  for (std::string key; system >> key;) {
    if (key == "btime") {
      system >> boot;
      break;
    }
  }
  if (paren == std::string::npos || boot == 0) {
    return 0;
  }
  // After the command's ")" come the state (field 3) ... starttime (22).
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const std::optional<std::pair<int64_t, size_t>> started = number(field);
  if (!started || ticks <= 0) {
    return 0;
  }
  return boot + started->first / ticks;
}

// Whether the batch PID that made a file last changed at CHANGED still runs.
bool ownerRuns(pid_t pid, const struct timespec& changed) {
  if (kill(pid, 0) != 0 && errno == ESRCH) {
    return false;
  }
  // Another process with that id, started after the file was made. The
  // start is known to the clock tick, the boot time to the second.
  const int64_t started = startTime(pid);
  return started == 0 || started <= changed.tv_sec + 2;
}

}  // namespace

raster::Result<Temporaries> Temporaries::Create(const std::string& folder, std::string_view name,
                                                const std::vector<Entry>& entries) {
  for (;;) {
    Temporaries made;
    made.stem_ = stemFor(folder, name, nextNumber++);
    int err = 0;
    for (const Entry& entry : entries) {
      const std::string path = made.path(entry.suffix);
      err = make(path, entry);
      if (err != 0) {
        made.remove();
        if (err != EEXIST) {
          return raster::OsError("create", path, err);
        }
        break;
      }
      made.held_.push_back(path);
    }
    if (err == 0) {
      return made;
    }
  }
}

Temporaries::Temporaries(Temporaries&& other) noexcept
    : stem_(std::move(other.stem_)), held_(std::move(other.held_)) {
  other.held_.clear();
}

Temporaries& Temporaries::operator=(Temporaries&& other) noexcept {
  if (this != &other) {
    remove();
    stem_ = std::move(other.stem_);
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

Temporaries::~Temporaries() { remove(); }

void Temporaries::forget(const std::string& path) { std::erase(held_, path); }

void Temporaries::remove() {
  for (const std::string& path : held_) {
    (void)unlink(path.c_str());
  }
  held_.clear();
}

std::optional<pid_t> temporaryOwner(std::string_view name) {
  const size_t mark = name.rfind(kMark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark == 0) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(mark + kMark.size());
  const auto pid = number(rest);
  if (!pid || pid->first <= 0 || pid->second >= rest.size() || rest[pid->second] != '-') {
    return std::nullopt;
  }
  rest = rest.substr(pid->second + 1);
  const auto n = number(rest);
  if (!n) {
    return std::nullopt;
  }
  const std::string_view suffix = rest.substr(n->second);
  if (suffix != kLinkSuffix && !suffix.starts_with("_spinning")) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid->first);
}

void removeStaleTemporaries(const std::string& folder) {
  const std::string dirPath = folder.empty() ? "." : folder;
  DIR* dir = opendir(dirPath.c_str());
  if (dir == nullptr) {
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::optional<pid_t> owner = temporaryOwner(name);
    struct stat st {};
    if (!owner || fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Only what a batch makes: links for the texture, regular files else.
    const bool kind = name.ends_with(kLinkSuffix) ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode);
    if (kind && !ownerRuns(*owner, st.st_ctim)) {
      (void)unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

}  // namespace velkori::batch

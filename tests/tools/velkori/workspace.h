// A fresh temporary directory to run the built velkori binary in, with its
// standard output and standard error captured apart.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/velkori/png_io.h"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace velkori::tooltest {

struct RunResult {
  int status = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A run's standard descriptors: standard output and error captured (the
// default) or closed, standard input inherited or closed, or standard output
// sent to a file of its own instead.
struct Streams {
  bool closeIn = false;
  bool closeOut = false;
  bool closeErr = false;
  std::string outTo;  // a path for standard output, e.g. /dev/full
};

// Whether a child started by Workspace::Start is still running (not yet a
// zombie waiting to be collected).
inline bool Running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText;
  std::string comm;
  char state = 'X';
  f >> pidText >> comm >> state;
  return f && state != 'Z' && state != 'X';
}

class Workspace {
 public:
  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velkori-tool-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    dir_ = root_ / "work";
    std::filesystem::create_directory(dir_);
  }
  ~Workspace() {
    std::error_code ec;
    // Undo any chmod a test made so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(root_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // The directory the tool runs in.
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path(const std::string& rel) const { return dir_ / rel; }

  void Write(const std::string& rel, const Bytes& bytes) const {
    const std::filesystem::path p = Path(rel);
    if (p.has_parent_path()) {
      std::filesystem::create_directories(p.parent_path());
    }
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }

  Bytes Read(const std::string& rel) const {
    std::ifstream f(Path(rel), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  bool IsFile(const std::string& rel) const {
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(Path(rel)));
  }
  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Path(rel)));
  }

  // Every file (not directory) below Dir(), as relative paths.
  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (!e.is_directory()) {
        files.insert(std::filesystem::relative(e.path(), dir_).string());
      }
    }
    return files;
  }

  // Runs VELKORI_BIN in Dir() with the given arguments after argv[0].
  RunResult Run(const std::vector<std::string>& args, const std::string& argv0 = "velkori") const {
    return Wait(Start(args, argv0));
  }

  // Runs VELKORI_BIN in Dir() with its address space limited to `bytes`
  // (ulimit -v), set in the child alone.
  RunResult RunLimited(const std::vector<std::string>& args, rlim_t bytes) const {
    return Wait(Start(args, "velkori", bytes));
  }

  // Runs VELKORI_BIN in Dir() with its standard descriptors as `streams`
  // says; what is not captured reads as empty.
  RunResult RunWith(const std::vector<std::string>& args, const Streams& streams) const {
    return Wait(Start(args, "velkori", RLIM_INFINITY, streams));
  }

  // Starts VELKORI_BIN in Dir() and returns its process id at once; Wait
  // collects the result. Runs started together write their standard output
  // and error to files of their own.
  pid_t Start(const std::vector<std::string>& args, const std::string& argv0 = "velkori",
              rlim_t addressSpace = RLIM_INFINITY, const Streams& streams = {}) const {
    std::vector<std::string> words{argv0};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const int slot = runs_++;
    const std::string outPath = outputOf(slot, "stdout");
    const std::string errPath = outputOf(slot, "stderr");
    const std::string dir = dir_.string();
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    if (addressSpace != RLIM_INFINITY) {
      as.rlim_cur = addressSpace;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int out = streams.outTo.empty()
                          ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                          : open(streams.outTo.c_str(), O_WRONLY | O_CLOEXEC);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0 ||
          setrlimit(RLIMIT_AS, &as) != 0) {
        _exit(126);
      }
      if ((streams.closeIn && close(0) != 0) || (streams.closeOut && close(1) != 0) ||
          (streams.closeErr && close(2) != 0)) {
        _exit(126);
      }
      execve(VELKORI_BIN, argv.data(), environ);
      _exit(127);
    }
    slots_[pid] = slot;
    return pid;
  }

  // Waits for a run that Start began.
  RunResult Wait(pid_t pid) const {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) {
        throw std::runtime_error("waitpid failed");
      }
    }
    const int slot = slots_.at(pid);
    slots_.erase(pid);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(outputOf(slot, "stdout"));
    r.err = withoutSanitizerWarnings(slurp(outputOf(slot, "stderr")));
    return r;
  }

 private:
  // AddressSanitizer reports an allocation it refuses on standard error even
  // when it returns null; that line is the sanitizer's, not the tool's.
  static std::string withoutSanitizerWarnings(const std::string& err) {
#if defined(__SANITIZE_ADDRESS__)
    std::string kept;
    size_t pos = 0;
    while (pos < err.size()) {
      size_t end = err.find('\n', pos);
      end = end == std::string::npos ? err.size() : end + 1;
      const std::string line = err.substr(pos, end - pos);
      if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos) {
        kept += line;
      }
      pos = end;
    }
    return kept;
#else
    return err;
#endif
  }

  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  std::string outputOf(int slot, const char* stream) const {
    return (root_ / (std::string(stream) + std::to_string(slot))).string();
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  mutable int runs_ = 0;
  mutable std::map<pid_t, int> slots_;
};

}  // namespace velkori::tooltest

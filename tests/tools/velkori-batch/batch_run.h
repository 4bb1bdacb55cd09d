// Runs the built velkori-batch (beside the built velkori) in a test's
// workspace, in the foreground or in the background, optionally on a
// given set of processors, and looks at its live velkori children through
// /proc.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/velkori/workspace.h"

namespace velkori::batchtest {

using tooltest::Bytes;
using tooltest::RunResult;
using tooltest::Workspace;

struct Launch {
  std::vector<std::string> args{};
  std::vector<int> processors{};     // the batch's affinity mask; empty: the test's own
  std::optional<rlim_t> cpuLimit{};  // RLIMIT_CPU soft limit in seconds, inherited by the children
  std::string errPath{};       // a terminal for standard error; empty: a file, read at the end
  std::vector<int> ignored{};  // signals ignored when it starts (as nohup does)
  std::optional<rlim_t> fileLimit{};  // RLIMIT_NOFILE (ulimit -n)
  int outFd = -1;                     // its standard output; -1: a file, read at the end
  // RLIMIT_NPROC (ulimit -u): room for the batch and this many more
  // processes. A test run as root runs the batch as nobody (root has no
  // such limit), and WS's folders are opened to everyone for that.
  std::optional<rlim_t> moreProcesses{};
};

// The processes of user UID now.
inline rlim_t ProcessesOf(uid_t uid) {
  rlim_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    struct stat st {};
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) {
      ++n;
    }
  }
  return n;
}

constexpr uid_t kNobody = 65534;

// The processors this test process may run on.
inline std::vector<int> OwnProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) {
        cpus.push_back(c);
      }
    }
  }
  return cpus;
}

// A velkori-batch started in the background in WS's directory.
class Batch {
 public:
  Batch(const Workspace& ws, const Launch& launch) {
    // Batches started side by side print to files of their own.
    static int started = 0;
    const std::string n = std::to_string(started++);
    outPath_ = ws.Dir().parent_path() / ("batch-stdout" + n);
    errIsOwn_ = launch.errPath.empty();
    errPath_ = launch.errPath.empty() ? (ws.Dir().parent_path() / ("batch-stderr" + n)).string()
                                      : launch.errPath;
    std::vector<std::string> words{"velkori-batch"};
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : launch.processors) {
      CPU_SET(c, &set);
    }
    const std::string dir = ws.Dir().string();
    const bool asNobody = launch.moreProcesses && geteuid() == 0;
    rlimit processes{RLIM_INFINITY, RLIM_INFINITY};
    if (launch.moreProcesses) {
      const rlim_t n = ProcessesOf(asNobody ? kNobody : getuid()) + 1 + *launch.moreProcesses;
      processes = {n, n};
    }
    if (asNobody) {
      std::filesystem::permissions(ws.Dir().parent_path(), std::filesystem::perms::all);
      std::filesystem::permissions(ws.Dir(), std::filesystem::perms::all);
    }
    pid_ = fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      const int out = launch.outFd >= 0
                          ? launch.outFd
                          : open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
        _exit(126);
      }
      // It starts with the three standard descriptors alone, as from a shell.
      close_range(3, ~0U, 0);
      if (!launch.processors.empty() && sched_setaffinity(0, sizeof set, &set) != 0) {
        _exit(126);
      }
      if (launch.cpuLimit) {
        const rlimit lim{*launch.cpuLimit, *launch.cpuLimit + 1};
        const rlimit noCore{0, 0};  // SIGXCPU would dump core
        setrlimit(RLIMIT_CPU, &lim);
        setrlimit(RLIMIT_CORE, &noCore);
      }
      // Whatever the test runner ignores (a background job ignores SIGINT),
      // the batch starts with the stop signals at their default but for
      // those the test ignores on purpose.
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, SIG_DFL);
      }
      for (const int sig : launch.ignored) {
        signal(sig, SIG_IGN);
      }
      if (launch.fileLimit) {
        const rlimit lim{*launch.fileLimit, *launch.fileLimit};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (launch.moreProcesses) {
        // LeakSanitizer's check at exit starts a thread, which the limit
        // counts: a sanitizer build's velkori would fail for want of it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        if (setrlimit(RLIMIT_NPROC, &processes) != 0) {
          _exit(126);
        }
      }
      if (asNobody &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(126);
      }
      execv(VELKORI_BATCH_BIN, argv.data());
      _exit(127);
    }
  }
  ~Batch() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int wstatus = 0;
      while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  pid_t Pid() const { return pid_; }

  // Whether it is still running (not yet reaped).
  bool Running() {
    int wstatus = 0;
    if (pid_ > 0 && waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      done_ = collect(wstatus);
      pid_ = -1;
    }
    return pid_ > 0;
  }

  RunResult Wait() {
    int wstatus = 0;
    while (pid_ > 0 && waitpid(pid_, &wstatus, 0) < 0) {
      if (errno != EINTR) {
        throw std::runtime_error("waitpid failed");
      }
    }
    if (pid_ > 0) {
      done_ = collect(wstatus);
      pid_ = -1;
    }
    return done_;
  }

 private:
  RunResult collect(int wstatus) const {
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(outPath_);
    r.err = errIsOwn_ ? slurp(errPath_) : "";
    return r;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  std::string outPath_;
  std::string errPath_;
  bool errIsOwn_ = true;  // errPath_ is a file of the test's (not a terminal)
  pid_t pid_ = -1;
  RunResult done_;
};

// Runs velkori-batch ARGS in WS's directory to its end.
inline RunResult RunBatch(const Workspace& ws, const std::vector<std::string>& args) {
  Batch batch(ws, Launch{.args = args});
  return batch.Wait();
}

// "0-2,5" as {0, 1, 2, 5}.
inline std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) {
      cpus.push_back(c);
    }
  }
  return cpus;
}

// The batch's temporaries below WS's directory (names with ".velkori-tmp-"),
// links included as links.
inline std::set<std::string> Temporaries(const Workspace& ws) {
  std::set<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ws.Dir())) {
    const std::string rel = e.path().lexically_relative(ws.Dir()).string();
    if (rel.find(".velkori-tmp-") != std::string::npos) {
      found.insert(rel);
    }
  }
  return found;
}

struct LiveChild {
  std::vector<int> processors;  // Cpus_allowed_list
  std::string texture;          // its first argument
};

// The velkori processes whose parent is PARENT, read from /proc. Processes
// that end while they are read are left out; one not yet past exec (its
// name is not yet velkori) too.
inline std::map<pid_t, LiveChild> LiveChildren(pid_t parent) {
  std::map<pid_t, LiveChild> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream status(e.path() / "status");
    std::string line;
    std::string comm;
    pid_t ppid = -1;
    std::string cpus;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) {
        comm = line.substr(6);
      } else if (line.rfind("PPid:\t", 0) == 0) {
        ppid = std::stoi(line.substr(6));
      } else if (line.rfind("Cpus_allowed_list:\t", 0) == 0) {
        cpus = line.substr(19);
      }
    }
    if (ppid != parent || comm != "velkori" || cpus.empty()) {
      continue;
    }
    std::ifstream cmdline(e.path() / "cmdline", std::ios::binary);
    std::string argv0;
    std::string texture;
    std::getline(cmdline, argv0, '\0');
    std::getline(cmdline, texture, '\0');
    found[std::stoi(name)] = LiveChild{ParseCpuList(cpus), texture};
  }
  return found;
}

}  // namespace velkori::batchtest

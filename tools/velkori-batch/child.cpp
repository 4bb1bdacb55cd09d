// Starting velkori on its processors, collecting its output line and
// cleaning up after it.
#include "tools/velkori-batch/child.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

// Launches one child per texture on its own set of processors, gathers what it prints, and decides
// afterwards which files to delete and what failure to report. startChild records each output
// file's state before spawning and hands back a Child holding the pipe's read end. readOutput then
// drains that pipe whenever it is polled. Once the child has been waited for, removeLeftOutputs
// compares the recorded states with the files as they are now, and failureLine turns the wait
// status and kept output into one line.
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace velkori::batch {
namespace {

// Output beyond this is not kept: only the first line is ever shown.
constexpr size_t kOutputKept = 4096;

// Pins the calling thread to PROCESSORS; the errno of the failure, or 0.
int pinTo(const std::vector<int>& processors) {
  // The set must hold the highest processor number plus one: processor 1500 needs a width of 1501,
  // more than the fixed CPU_SETSIZE of 1024.
  int width = CPU_SETSIZE;
  for (const int cpu : processors) {
    width = std::max(width, cpu + 1);
  }
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(width),
                                                       [](cpu_set_t* s) { CPU_FREE(s); });
  if (!set) {
    return ENOMEM;
  }
  const size_t size = CPU_ALLOC_SIZE(width);
  CPU_ZERO_S(size, set.get());
  for (const int cpu : processors) {
    CPU_SET_S(cpu, size, set.get());
  }
  return sched_setaffinity(0, size, set.get()) == 0 ? 0 : errno;
}

// posix_spawn's attributes and file actions, released on every return.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The batch blocks and catches signals; velkori gets the defaults.
void defaultSignals(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  // An exec keeps both the blocked mask and ignored signals, so both are reset; otherwise the
  // child would inherit the batch's blocked SIGTERM and ignored SIGPIPE.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

raster::Result<Child> startChild(const std::string& velkori, const Texture& texture,
                                 const std::string& frames, const std::vector<int>& processors,
                                 const std::vector<int>& all) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return raster::OsError("pipe", texture.path, errno);
  }
  SpawnSetup setup;
  defaultSignals(setup.attr);
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
  std::vector<std::string> words{velkori, texture.path};
  if (!frames.empty()) {
    words.push_back(frames);
  }
  // A layout command replaces the whole line, so FRAMES is not passed along with it.
  if (!texture.layout.command.empty()) {
    words = texture.layout.command;
  }
  // argv points into the strings of words, which must not change until the spawn is done.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  Child child;
  // Taken before the spawn, so that nothing the child writes can pass for the earlier state.
  child.before = sheetState(texture.sheet);
  for (const std::string& output : texture.layout.outputs) {
    child.outputsBefore.push_back(sheetState(output));
  }
  child.processors = processors;
  // The child inherits the calling thread's mask: it is born on its share.
  int err = pinTo(processors);
  if (err == 0) {
    err = posix_spawn(&child.pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
  }
  pinTo(all);
  // The parent's copy of the write end has to go, or the pipe would never report end of output
  // after the child exits.
  close(pipeFds[1]);
  if (err != 0) {
    close(pipeFds[0]);
    return raster::OsError("run", words[0], err);
  }
  child.out = pipeFds[0];
  fcntl(child.out, F_SETFL, O_NONBLOCK);
  return child;
}

bool readOutput(Child& child) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(child.out, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the limit are still read but dropped, so a talkative child does not block on a
      // full pipe. With 4000 bytes kept and 200 read, 96 are appended.
      const size_t room = kOutputKept - std::min(kOutputKept, child.output.size());
      child.output.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // EAGAIN means the pipe is empty but still open; end of output (0) and other errors give
    // false.
    return n < 0 && errno == EAGAIN;
  }
}

SheetState sheetState(const std::string& sheet) {
  SheetState state;
  state.exists = lstat(sheet.c_str(), &state.st) == 0;
  return state;
}

void removeLeftSheet(const std::string& sheet, const SheetState& before) {
  const SheetState now = sheetState(sheet);
  // lstat does not follow links, so a symbolic link or a device at this path is left alone.
  if (!now.exists || !S_ISREG(now.st.st_mode)) {
    return;
  }
  const auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // A replaced file shows in its inode, a rewritten one in its size or times.
  const bool untouched = before.exists && before.st.st_dev == now.st.st_dev &&
                         before.st.st_ino == now.st.st_ino && before.st.st_size == now.st.st_size &&
                         same(before.st.st_mtim, now.st.st_mtim) &&
                         same(before.st.st_ctim, now.st.st_ctim);
  if (!untouched) {
    unlink(sheet.c_str());
  }
}

void removeLeftOutputs(const Texture& texture, const Child& child) {
  if (texture.layout.command.empty()) {
    removeLeftSheet(texture.sheet, child.before);
    return;
  }
  // outputsBefore was filled in the order of outputs, so index k names the same file in both.
  for (size_t k = 0; k < texture.layout.outputs.size(); ++k) {
    removeLeftSheet(texture.layout.outputs[k], child.outputsBefore[k]);
  }
}

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

std::string failureLine(int wstatus, const std::string& output) {
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
    return "";
  }
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    return "velkori was killed by " + signalName(sig) + " (" + strsignal(sig) + ")";
  }
  std::string line = output.substr(0, output.find('\n'));
  if (!line.empty()) {
    return line;
  }
  return "velkori exited with status " + std::to_string(WEXITSTATUS(wstatus)) +
         " and printed nothing";
}

}  // namespace velkori::batch

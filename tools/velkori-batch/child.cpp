// Starting velkori on its processors over temporaries, collecting its output
// line, and putting its sheet in place when it succeeded.
#include "tools/velkori-batch/child.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tools/velkori-batch/commit.h"
#include "tools/velkori-batch/naming.h"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace velkori::batch {
namespace {

// Output beyond this is not kept: only the first line is ever shown.
constexpr size_t kOutputKept = 4096;
constexpr std::string_view kLinkSuffix = ".texture";

// Pins the calling thread to PROCESSORS; the errno of the failure, or 0.
int pinTo(const std::vector<int>& processors) {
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

// The batch blocks and catches signals; velkori gets the defaults back,
// except those ignored when the batch started.
void childSignals(posix_spawnattr_t& attr, const sigset_t& defaults) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

raster::Error systemError(std::string text, int err) {
  return raster::Error{raster::ErrorKind::System, std::move(text), err};
}

// The folder the sheet goes to, made when missing (under -o).
raster::Result<void> makeFolder(const std::string& folder) {
  struct stat st {};
  if (folder.empty() || stat(folder.c_str(), &st) == 0) {
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return raster::OsError("mkdir", folder, ec.value());
  }
  return {};
}

// The link to TEXTURE and the empty sheet velkori will write, beside the
// sheet.
raster::Result<Temporaries> stage(const Texture& texture) {
  const std::string folder = folderOf(texture.sheet);
  if (raster::Result<void> made = makeFolder(folder); !made) {
    return made.error();
  }
  std::error_code ec;
  const std::string target = std::filesystem::absolute(texture.path, ec).string();
  if (ec) {
    return raster::OsError("open", texture.path, ec.value());
  }
  const std::string_view name = nameOf(texture.sheet);
  const std::string_view stem = name.substr(0, name.size() - kSheetSuffix.size());
  if (!texture.layout.self.empty()) {
    // The layout worker writes every file of the layout and needs no link.
    std::vector<Temporaries::Entry> entries;
    for (const std::string& suffix : texture.layout.suffixes) {
      entries.push_back({suffix, ""});
    }
    if (entries.empty()) {
      entries.push_back({std::string(kSheetSuffix), ""});
    }
    return Temporaries::Create(folder, stem, entries);
  }
  return Temporaries::Create(folder, stem,
                             {{std::string(kSheetSuffix), ""}, {std::string(kLinkSuffix), target}});
}

// Puts every file of a layout in place: the pages, then their JSON, page
// 0's last (the one an engine loads first); "" or the first failure.
std::string commitLayout(Child& child, const Texture& texture) {
  const LayoutRun& run = texture.layout;
  std::vector<size_t> order;
  for (size_t k = 0; k < run.outputs.size(); ++k) {
    if (run.outputs[k].ends_with(".png")) {
      order.push_back(k);
    }
  }
  for (size_t k = run.outputs.size(); k-- > 0;) {
    if (!run.outputs[k].ends_with(".png")) {
      order.push_back(k);
    }
  }
  for (const size_t k : order) {
    const std::string temp = child.temporaries.path(run.suffixes[k]);
    struct stat now {};
    if (stat(run.outputs[k].c_str(), &now) == 0 && now.st_dev == texture.dev &&
        now.st_ino == texture.ino) {
      return "velkori-batch: the sheet " + run.outputs[k] + " would overwrite its texture " +
             texture.path;
    }
    if (raster::Result<void> done = commitOutput(temp, run.outputs[k]); !done) {
      return done.error().text;
    }
    child.temporaries.forget(temp);
  }
  return "";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The line of a child that ended with WSTATUS after printing OUTPUT, or ""
// when it succeeded.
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

}  // namespace

bool worthRetrying(const raster::Error& error) {
  return error.kind == raster::ErrorKind::System &&
         (error.err == EMFILE || error.err == ENFILE || error.err == EAGAIN);
}

raster::Result<Child> startChild(const ChildSetup& setup, const Texture& texture,
                                 const std::vector<int>& processors) {
  raster::Result<Temporaries> staged = stage(texture);
  if (!staged) {
    return staged.error();
  }
  Child child;
  child.temporaries = std::move(staged.value());
  child.link = child.temporaries.path(kLinkSuffix);
  child.sheet = child.temporaries.path(kSheetSuffix);
  child.processors = processors;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    const int err = errno;
    return systemError("pipe: " + raster::ErrnoText(err), err);
  }
  SpawnSetup spawn;
  childSignals(spawn.attr, setup.defaults);
  posix_spawn_file_actions_adddup2(&spawn.actions, pipeFds[1], STDOUT_FILENO);
  // Descriptors the batch itself inherited stay with it: velkori gets its
  // standard three and the whole descriptor limit beyond them.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  std::vector<std::string> words{setup.velkori, child.link};
  if (setup.frames > 0) {
    words.push_back(std::to_string(setup.frames));
  }
  if (!texture.layout.self.empty()) {
    words = layoutCommand(texture.layout, child.temporaries.path(""));
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  // The child inherits the calling thread's mask: it is born on its share.
  int err = pinTo(processors);
  if (err == 0) {
    err = posix_spawn(&child.pid, argv[0], &spawn.actions, &spawn.attr, argv.data(), environ);
  }
  pinTo(setup.all);
  close(pipeFds[1]);
  if (err != 0) {
    close(pipeFds[0]);
    return systemError(raster::OsError("run", words[0], err).text, err);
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
      const size_t room = kOutputKept - std::min(kOutputKept, child.output.size());
      child.output.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

std::string endChild(Child& child, int wstatus, const Texture& texture) {
  std::string line = failureLine(wstatus, child.output);
  replaceAll(line, child.link, texture.path);
  replaceAll(line, child.sheet, texture.sheet);
  if (line.empty() && !texture.layout.self.empty()) {
    line = commitLayout(child, texture);
  } else if (line.empty()) {
    // The texture may have been put at the sheet's path meanwhile.
    struct stat now {};
    if (stat(texture.sheet.c_str(), &now) == 0 && now.st_dev == texture.dev &&
        now.st_ino == texture.ino) {
      line = "velkori-batch: the sheet " + texture.sheet + " would overwrite its texture " +
             texture.path;
    } else if (raster::Result<void> done = commitOutput(child.sheet, texture.sheet); !done) {
      line = done.error().text;
    } else {
      child.temporaries.forget(child.sheet);
    }
  }
  child.temporaries.remove();
  return line;
}

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

}  // namespace velkori::batch

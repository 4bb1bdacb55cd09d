// velkori-batch: runs the velkori beside it once for every texture of the
// folders and files it is given, sharing the processors out among the runs.
//
//   velkori-batch [-j N] [-f FRAMES] [-r] [-o DIR] [--force] PATH...
//
// Failures print TEXTURE: LINE on standard output; progress and the summary
// go to standard error. Exit status 0 when all succeeded, 1 when any failed,
// 2 on bad arguments, 128 + N when signal N stopped the batch.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include "raster/raster.h"
#include "tools/velkori-batch/batch.h"
#include "tools/velkori-batch/layout_job.h"
#include "tools/velkori-batch/options.h"
#include "tools/velkori-batch/textures.h"

namespace {

void printError(const std::string& text) {
  std::fprintf(stderr, "velkori-batch: %s\n", text.c_str());
}

// The velkori in the directory of this program, or "" when it cannot be
// run (said on standard error).
std::string velkoriBeside() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    printError(velkori::raster::OsError("readlink", "/proc/self/exe", errno).text);
    return "";
  }
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + "velkori";
  if (access(path.c_str(), X_OK) != 0) {
    printError(velkori::raster::OsError("run", path, errno).text);
    return "";
  }
  return path;
}

// Puts /dev/null on any of descriptors 0 to 2 that is closed, so that no
// file the batch opens (a pipe, a temporary) takes the place of standard
// output or error.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        close(opened);  // fd was taken meanwhile; nothing can be that
      }
    }
  }
}

// The name this program's file has, as /proc/self/exe gives it.
std::string selfName() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : "velkori-batch";
  return path.substr(path.rfind('/') + 1);
}

int run(int argc, char** argv) {
  const velkori::raster::Result<velkori::batch::Options> options =
      velkori::batch::parseOptions(argc, argv);
  if (!options) {
    printError(options.error().text);
    std::fprintf(stderr, "%s\n", std::string(velkori::batch::kUsage).c_str());
    return 2;
  }
  if (options.value().help || options.value().version) {
    const std::string text =
        options.value().help ? velkori::batch::helpText() : velkori::batch::versionLine() + "\n";
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
  }
  const std::string velkori = velkoriBeside();
  if (velkori.empty()) {
    return 1;
  }
  velkori::batch::FindOptions find;
  find.recurse = options.value().recurse;
  find.force = options.value().force;
  find.frames = velkori::batch::framesOf(options.value());
  find.naming.dir = options.value().output;
  find.layout.request = options.value().layout;
  find.layout.frames = find.frames;
  // The layout worker is this very program, beside which velkori was found.
  find.layout.self = velkori.substr(0, velkori.rfind('/') + 1) + selfName();
  const velkori::batch::Found found = velkori::batch::findTextures(options.value().paths, find);
  return velkori::batch::runBatch(options.value(), found, velkori);
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  // The batch runs itself as the worker that renders engine layouts.
  if (argc >= 2 && std::string_view(argv[1]) == velkori::batch::kLayoutWorker) {
    return velkori::batch::layoutWorkerMain(argc, argv);
  }
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    constexpr std::string_view kText = velkori::raster::kOutOfMemoryText;
    std::fwrite(kText.data(), 1, kText.size(), stderr);
    std::fputc('\n', stderr);
  } catch (...) {
    std::fputs("velkori-batch: unexpected failure\n", stderr);
  }
  return 1;
}

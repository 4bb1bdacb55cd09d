// velkori-batch: runs the velkori beside it once for every texture of the
// folders and files it is given, sharing the processors out among the runs.
//
//   velkori-batch [-j N] [-f FRAMES] [-r] [--force] PATH...
//
// Failures print TEXTURE: LINE on standard output; progress and the summary
// go to standard error. Exit status 0 when all succeeded, 1 when any failed,
// 2 on bad arguments, 128 + N when signal N stopped the batch.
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

int run(int argc, char** argv) {
  const velkori::raster::Result<velkori::batch::Options> options =
      velkori::batch::parseOptions(argc, argv);
  if (!options) {
    printError(options.error().text);
    std::fprintf(stderr, "%s\n", std::string(velkori::batch::kUsage).c_str());
    return 2;
  }
  if (options.value().help) {
    std::fputs(velkori::batch::helpText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const std::string velkori = velkoriBeside();
  if (velkori.empty()) {
    return 1;
  }
  velkori::batch::LayoutSetup layout;
  layout.request = options.value().layout;
  layout.frames = options.value().frames.empty() ? 16 : std::stoll(options.value().frames);
  // The layout worker is this very program (velkori was found beside it).
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  layout.self = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  const velkori::batch::Found found = velkori::batch::findTextures(
      options.value().paths, options.value().recurse, options.value().force, layout);
  return velkori::batch::runBatch(options.value(), found, velkori);
}

}  // namespace

int main(int argc, char** argv) {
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

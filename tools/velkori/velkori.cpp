// velkori: renders a PNG texture spinning about its centre into a vertical
// sprite sheet, written next to the texture as NAME_spinning.png.
//
//   velkori <texture> <frames=16>
//   velkori --help | -h | --version
//
// Nothing is printed on success. Every failure prints one line on standard
// output and exits with status 1; standard error is never written. An
// interrupt (SIGINT, SIGTERM, SIGHUP) empties the sheet and ends the process
// by that signal.
#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "parallel/parallel.h"
#include "raster/raster.h"
#include "sheet/sheet.h"
#include "tools/standard_fds.h"
#include "tools/velkori/arguments.h"
#include "tools/velkori/interrupt.h"
#include "tools/velkori/out_of_memory.h"
#include "tools/velkori/sheet_file.h"

namespace velkori::tool {
namespace {

using raster::PicturePtr;
using raster::Result;

// The text on standard output, flushed at once; false when it could not all
// be written. Allocates nothing, so it can report running out of memory.
bool print(std::string_view text) noexcept {
  const size_t put = std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && put == text.size();
}

// The text and a newline, written at once.
bool printLine(std::string_view text) noexcept {
  const size_t put = std::fwrite(text.data(), 1, text.size(), stdout);
  const bool ended = std::fputc('\n', stdout) != EOF;
  return std::fflush(stdout) == 0 && put == text.size() && ended;
}

// The whole run after the arguments. The sheet is created, locked and
// emptied before the texture is opened, so it stays behind (empty) whatever
// fails later. Both descriptors are left to the process exit, which also
// lets go of the lock; every write goes straight to the system.
Result<void> spin(const std::string& name, int64_t frames) {
  const std::string outputPath = outputPathFor(name);
  const Result<int> output = openSheet(outputPath, name);
  if (!output) {
    return output.error();
  }
  armSheet(output.value());
  const Result<int> f = openTexture(name, outputPath, output.value());
  if (!f) {
    return f.error();
  }
  // The sheet, the strip of the frames, is made as soon as the texture's
  // header gives its size: a size that cannot be had is refused before any
  // pixel is decoded.
  std::optional<sheet::Started> strip;
  raster::DecodeOptions options;
  options.OnHeader = [&](const raster::Rectangle& bounds) -> Result<void> {
    Result<sheet::Started> started = sheet::StartLayout(bounds.Width(), bounds.Height(), frames);
    if (!started) {
      return started.error();
    }
    strip = std::move(started.value());
    return {};
  };
  Result<PicturePtr> img = raster::DecodePNGFile(f.value(), name, options);
  if (!img) {
    return img.error();
  }
  raster::PNGEncoder encoder(strip->first);
  if (Result<void> rendered =
          sheet::RenderPage(strip->layout, 0, img.value(), *strip->first, encoder);
      !rendered) {
    return rendered;
  }
  SheetSink sink(output.value(), outputPath);
  // The sheet's rows are not needed once written: their pages go back as
  // the writing goes on, and the rest (the last rows, and the pages that
  // two segments share) on every processor once it is done, instead of one
  // at a time as the process ends.
  Result<void> done = encoder.Encode(sink, raster::PNGEncoder::Afterwards::kReleased);
  if (done) {
    disarmSheet();
  }
  strip->first->pixels.Discard();
  return done;
}

// parse -> files -> decode -> sheet -> frames -> encode; the status to exit with.
int run(int argc, char** argv) {
  const Command command = parseCommand(argc, argv);
  switch (command.request) {
    case Request::Usage:
      printLine(kUsage);
      return 1;
    // Help and version are the whole job: text that cannot be written is a
    // failure (a full disk, a closed standard output).
    case Request::Help:
      return print(helpText()) ? 0 : 1;
    case Request::Version:
      return printLine(versionLine()) ? 0 : 1;
    case Request::Spin:
      break;
  }
  const Result<void> done = spin(command.name, command.frames);
  if (!done) {
    // A failed write keeps what was written before it, and a sheet found to
    // be the texture itself is left alone; every other failure leaves the
    // sheet empty, also one that comes after the first writes (memory running
    // out in the encoder).
    const raster::ErrorKind kind = done.error().kind;
    if (kind != raster::ErrorKind::System && kind != raster::ErrorKind::SameFile) {
      emptyArmedSheet();
    }
    printLine(done.error().text);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace velkori::tool

int main(int argc, char** argv) {
  // Before any file is opened: no file may become standard output.
  if (!velkori::tools::OpenStandardDescriptors()) {
    return 1;
  }
  velkori::tool::installInterruptHandlers();
  // A write beyond the file-size limit (ulimit -f) fails with EFBIG, and one
  // to a FIFO or pipe whose reader has gone with EPIPE: each is reported like
  // any failed write, instead of SIGXFSZ or SIGPIPE ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // Every frame allocates and frees the same few pictures. Blocks of 1 MiB
  // and more come straight from the system (fresh zero pages) and are
  // reused by the pictures' own keep-list; smaller ones come from the heap,
  // which is not handed back to the system after each frame only to be
  // faulted in again for the next.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A heap for each thread, or two under an address-space limit.
  velkori::parallel::ShareHeaps();
  // Nothing is allocated before this: with no room even for the first
  // strings, the run ends here with the out-of-memory line.
  if (!velkori::tool::roomToStart()) {
    return 1;
  }
  velkori::tool::installLastResort();
  // The transforms have no error result: a picture they cannot allocate
  // throws std::bad_alloc.
  try {
    return velkori::tool::run(argc, argv);
  } catch (const std::bad_alloc&) {
    velkori::tool::emptyArmedSheet();
    velkori::tool::printLine(velkori::raster::kOutOfMemoryText);
  } catch (...) {
    velkori::tool::emptyArmedSheet();
    velkori::tool::printLine("velkori: unexpected failure");
  }
  return 1;
}

// The layout worker: one texture decoded, its pages rendered and written
// one after another, with their JSON.
#include "tools/velkori-batch/layout_job.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "parallel/parallel.h"

namespace velkori::batch {
namespace {

using raster::Error;
using raster::Result;

// A file opened for writing (created 0666 less the umask, emptied), closed
// on every return.
class OutputFile {
 public:
  // A failed open leaves a negative descriptor, which the caller must check at once, while errno
  // still holds the reason.
  explicit OutputFile(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {}
  // A copy would close the same descriptor a second time.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Covers the returns that never reach finish(), and does nothing after it, since finish() leaves
  // -1 behind.
  ~OutputFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int fd() const { return fd_; }

  // Closes it, reporting a failure the way a failed write reads.
  Result<void> finish(const std::string& shown) {
    // The descriptor is given up before close, so that even a failed close is not repeated by the
    // destructor: the number might belong to another file by then.
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
      return raster::OsError("write", shown, errno);
    }
    return {};
  }

 private:
  int fd_;
};

// Writes one file with WRITE(sink), named PATH, SHOWN in failure lines.
template <class Fn>
Result<void> writeFile(const std::string& path, const std::string& shown, Fn write) {
  OutputFile file(path);
  if (file.fd() < 0) {
    return raster::OsError("open", shown, errno);
  }
  raster::FileSink sink(file.fd(), shown);
  // The write's own error is the one reported; the destructor then closes the file silently.
  if (Result<void> r = write(sink); !r) {
    return r;
  }
  return file.finish(shown);
}

// FIRST is page 0, already made by the caller, and must be moved in: a reference kept elsewhere
// would hold that page in memory while the later ones are made.
Result<void> renderPages(const LayoutJob& job, const sheet::Layout& layout,
                         std::shared_ptr<raster::StraightImage> first,
                         const raster::PicturePtr& texture) {
  const sheet::JSONNames names{job.frameName, job.sheetStem, "velkori-batch", VELKORI_VERSION};
  for (int64_t k = 0; k < layout.PageCount(); ++k) {
    // Moving empties FIRST, so only the first pass finds a page here and passes from k = 1 on make
    // their own. PAGE and its encoder live for one pass, which keeps one page in memory at a time.
    std::shared_ptr<raster::StraightImage> page = std::move(first);
    if (!page) {
      Result<std::shared_ptr<raster::StraightImage>> made = sheet::MakePage(layout, k);
      if (!made) {
        return made.error();
      }
      page = std::move(made.value());
    }
    raster::PNGEncoder encoder(page);
    if (Result<void> r = sheet::RenderPage(layout, k, texture, *page, encoder); !r) {
      return r;
    }
    // The stems already end in the sheet's name, so PageFileName is given an empty one and adds
    // just the page's part and the extension.
    const std::string png = sheet::PageFileName(layout, "", k, "png");
    if (Result<void> r = writeFile(job.outStem + png, job.shownStem + png,
                                   [&](raster::Sink& s) { return encoder.Encode(s); });
        !r) {
      return r;
    }
    if (job.request.json) {
      const std::string json = sheet::PageFileName(layout, "", k, "json");
      if (Result<void> r =
              writeFile(job.outStem + json, job.shownStem + json,
                        [&](raster::Sink& s) { return sheet::WritePageJSON(s, layout, k, names); });
          !r) {
        return r;
      }
    }
  }
  return {};
}

// Names that the JSON cannot hold are refused before anything is made.
Result<void> checkNames(const LayoutJob& job) {
  if (!job.request.json) {
    return {};
  }
  return sheet::CheckJSONNames(
      sheet::JSONNames{job.frameName, job.sheetStem, "velkori-batch", VELKORI_VERSION});
}

}  // namespace

Result<sheet::Layout> jobLayout(const LayoutJob& job, int64_t w, int64_t h) {
  if (Result<void> ok = checkNames(job); !ok) {
    return ok.error();
  }
  return sheet::MakeLayout(w, h, job.frames, job.request.layout);
}

Result<void> runLayoutJob(const LayoutJob& job) {
  const int f = open(job.texture.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    return raster::OsError("open", job.texture, errno);
  }
  // The layout and its first page are made as soon as the header gives the
  // texture's size.
  std::optional<sheet::Started> started;
  raster::DecodeOptions options;
  options.OnHeader = [&](const raster::Rectangle& bounds) -> Result<void> {
    if (Result<void> ok = checkNames(job); !ok) {
      return ok;
    }
    Result<sheet::Started> made =
        sheet::StartLayout(bounds.Width(), bounds.Height(), job.frames, job.request.layout);
    if (!made) {
      return made.error();
    }
    started = std::move(made.value());
    return {};
  };
  Result<raster::PicturePtr> img = raster::DecodePNGFile(f, job.texture, options);
  close(f);
  if (!img) {
    return img.error();
  }
  return renderPages(job, started->layout, std::move(started->first), img.value());
}

// The counterpart of parseWorkerArgs; a change to the words or their order must be made in both.
std::vector<std::string> workerArgs(const LayoutJob& job) {
  std::vector<std::string> args{std::string(kLayoutWorker)};
  for (std::string& word : layoutWords(job.request)) {
    args.push_back(std::move(word));
  }
  // The paths follow "--" and are read by position, so one that starts with a dash is not taken
  // for an option.
  for (const std::string& word :
       {std::string("-f"), std::to_string(job.frames), std::string("--names"), job.frameName,
        job.sheetStem, std::string("--"), job.texture, job.outStem, job.shownStem}) {
    args.push_back(word);
  }
  return args;
}

Result<LayoutJob> parseWorkerArgs(int argc, const char* const* argv) {
  const Error bad{raster::ErrorKind::Internal,
                  "velkori-batch: a layout worker's arguments are bad"};
  LayoutJob job;
  int i = 2;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view word = argv[i];
    // A "-f" or "--names" with too few words after it falls through to takeLayoutOption, which
    // does not know it, and the line is refused.
    if (word == "-f" && i + 1 < argc) {
      // Text without a number gives 0, which the check on frames below refuses.
      job.frames = std::atoll(argv[++i]);
    } else if (word == "--names" && i + 2 < argc) {
      job.frameName = argv[++i];
      job.sheetStem = argv[++i];
    } else if (Result<bool> taken = takeLayoutOption(argc, argv, i, job.request);
               !taken || !taken.value()) {
      return bad;
    }
  }
  // The index rests on "--", and exactly three words must follow: with "--" at 8, argc is 12. If
  // "--" is missing the index equals argc and this fails too.
  if (i + 4 != argc || job.frames < 1) {
    return bad;
  }
  job.texture = argv[i + 1];
  job.outStem = argv[i + 2];
  job.shownStem = argv[i + 3];
  return job;
}

int layoutWorkerMain(int argc, const char* const* argv) {
  // As in velkori: a write beyond the file-size limit fails like any write,
  // and the heap is tuned for a sequence of equally sized pictures.
  std::signal(SIGXFSZ, SIG_IGN);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  parallel::ShareHeaps();
  Result<void> done;
  try {
    Result<LayoutJob> job = parseWorkerArgs(argc, argv);
    done = job ? runLayoutJob(job.value()) : Result<void>(job.error());
  } catch (const std::bad_alloc&) {
    done = raster::OutOfMemoryError();
  }
  if (done) {
    return 0;
  }
  // Allocates nothing, so that it can report running out of memory.
  const std::string& text = done.error().text;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace velkori::batch

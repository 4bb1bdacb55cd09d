// The batch's side of a layout job: the files a texture's layout names,
// read back from their headers, and the worker's command line.
#include "tools/velkori-batch/layout_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "tools/velkori-batch/layout_job.h"
#include "tools/velkori-batch/layout_outputs.h"

namespace velkori::batch {
namespace {

// Sides are kept in 64 signed bits, the type jobLayout takes, since a header may claim up to
// 4294967295.
struct Size {
  int64_t w = 0;
  int64_t h = 0;
};

// Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 128 or more
// would be shifted into the sign bit. The bytes 0, 0, 1, 0 give 256.
uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// What a PNG file's first and last bytes say: its size from the IHDR right
// after the signature, and whether its last chunk is an empty IEND. Only a
// regular file is read, and opening it never waits.
struct Facts {
  std::optional<Size> size;
  bool endsWithIend = false;
  struct stat st {};
};

// On any failure size stays empty and endsWithIend false, so callers test size before the rest.
// The stat data may be filled in even then.
Facts factsOf(const std::string& path) {
  static constexpr std::array<uint8_t, 16> kHead = {137, 80, 78, 71, 13,  10,  26,  10,
                                                    0,   0,  0,  13, 'I', 'H', 'D', 'R'};
  static constexpr std::array<uint8_t, 12> kEnd = {0,   0,   0,    0,    'I',  'E',
                                                   'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  Facts facts;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return facts;
  }
  std::array<uint8_t, 24> head{};
  std::array<uint8_t, 12> end{};
  // The order matters: the file's type is known before anything is read, and a file shorter than
  // 24 bytes fails the length comparison before its bytes are looked at.
  if (fstat(fd, &facts.st) == 0 && S_ISREG(facts.st.st_mode) &&
      pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
      std::equal(kHead.begin(), kHead.end(), head.begin())) {
    // The signature takes 8 bytes, the chunk's length and type 4 each, so the width starts at byte
    // 16 and the height at byte 20.
    facts.size = Size{bigEndian32(head.data() + 16), bigEndian32(head.data() + 20)};
    // From 36 bytes on, the last 12 cannot overlap the 24 already read as the head.
    facts.endsWithIend = facts.st.st_size >= 24 + 12 &&
                         pread(fd, end.data(), end.size(), facts.st.st_size - 12) ==
                             static_cast<ssize_t>(end.size()) &&
                         end == kEnd;
  }
  close(fd);
  return facts;
}

// Strictly newer: equal times give false, so a page stamped at the same instant as its texture is
// made again. Nanoseconds count only when the seconds are equal.
bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The job's names: the texture's stem for the frames, the sheet's for the
// files ("wheel_spinning"), its path for where they go.
LayoutJob jobFor(const LayoutSetup& setup, const std::string& texture, const std::string& sheet) {
  // SHEET must end in "_spinning.png", as the lengths are cut off unchecked.
  // "out/wheel_spinning.png" gives the stem "out/wheel_spinning", the sheet name "wheel_spinning"
  // and the frame name "wheel".
  constexpr std::string_view kPng = ".png";
  LayoutJob job;
  job.texture = texture;
  job.frames = setup.frames;
  job.request = setup.request;
  const std::string stem = sheet.substr(0, sheet.size() - kPng.size());
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole stem.
  const std::string name = stem.substr(stem.rfind('/') + 1);
  job.sheetStem = name;
  job.frameName = name.substr(0, name.size() - std::string_view("_spinning").size());
  job.outStem = stem;
  job.shownStem = stem;
  return job;
}

}  // namespace

LayoutRun layoutRunFor(const LayoutSetup& setup, const std::string& texture,
                       const std::string& sheet) {
  const LayoutJob job = jobFor(setup, texture, sheet);
  LayoutRun run;
  // The command is complete before the texture is read, so the early returns below still hand back
  // a worker that can be run.
  run.command = workerArgs(job);
  // The program goes in front so that the worker's flag lands in argv[1] and its options start at
  // argv[2], where parseWorkerArgs begins.
  run.command.insert(run.command.begin(), setup.self);
  const Facts facts = factsOf(texture);
  if (!facts.size) {
    return run;
  }
  const raster::Result<sheet::Layout> layout = jobLayout(job, facts.size->w, facts.size->h);
  if (!layout) {
    return run;
  }
  // The whole ending is cut because the suffixes bring "_spinning" back themselves.
  const std::string base = sheet.substr(0, sheet.size() - std::string_view("_spinning.png").size());
  for (const std::string& suffix : layoutSuffixes(layout.value(), setup.request)) {
    run.outputs.push_back(base + suffix);
  }
  return run;
}

bool layoutUpToDate(const LayoutSetup& setup, const std::string& texture,
                    const struct stat& textureStat, const std::string& sheet) {
  const LayoutJob job = jobFor(setup, texture, sheet);
  const Facts facts = factsOf(texture);
  if (!facts.size) {
    return false;
  }
  const raster::Result<sheet::Layout> made = jobLayout(job, facts.size->w, facts.size->h);
  if (!made) {
    return false;
  }
  const sheet::Layout& layout = made.value();
  // These must stay the names renderPages passes: jsonIsCurrent compares the text byte for byte,
  // and a difference that reaches it would have the sheet rendered on every run.
  const sheet::JSONNames names{job.frameName, job.sheetStem, "velkori-batch", VELKORI_VERSION};
  for (int64_t k = 0; k < layout.PageCount(); ++k) {
    const std::string png = job.outStem + sheet::PageFileName(layout, "", k, "png");
    const Facts page = factsOf(png);
    const raster::Rectangle bounds = layout.PageAt(k).Bounds;
    // The size is tested first because the comparisons after it dereference it.
    if (!page.size || page.size->w != bounds.Width() || page.size->h != bounds.Height() ||
        !page.endsWithIend || !newer(page.st.st_mtim, textureStat.st_mtim)) {
      return false;
    }
    if (setup.request.json) {
      const std::string json = job.outStem + sheet::PageFileName(layout, "", k, "json");
      struct stat st {};
      // The cheap time check goes first, so the JSON text is generated only for a file that could
      // still be current.
      if (stat(json.c_str(), &st) != 0 || !newer(st.st_mtim, textureStat.st_mtim) ||
          !jsonIsCurrent(json, layout, k, names)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace velkori::batch

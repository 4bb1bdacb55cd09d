// The batch's side of a layout job: the files a texture's layout names,
// read back from their headers, and the worker's command line.
#include "tools/velkori-batch/layout_batch.h"

#include <optional>

#include "tools/velkori-batch/layout_outputs.h"
#include "tools/velkori-batch/naming.h"

namespace velkori::batch {
namespace {

constexpr std::string_view kSpinning = "_spinning";

bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The texture's layout from its PNG header; none without a header or for a
// layout it cannot have.
std::optional<sheet::Layout> layoutOf(const LayoutJob& job, const PngFacts& facts) {
  if (!facts.size) {
    return std::nullopt;
  }
  raster::Result<sheet::Layout> layout = jobLayout(job, static_cast<int64_t>(facts.size->width),
                                                   static_cast<int64_t>(facts.size->height));
  if (!layout) {
    return std::nullopt;
  }
  return layout.value();
}

}  // namespace

LayoutRun layoutRunFor(const LayoutSetup& setup, const std::string& path, const PngFacts& facts,
                       const std::function<std::string(std::string_view)>& output) {
  LayoutRun run;
  run.self = setup.self;
  LayoutJob& job = run.job;
  job.texture = path;
  job.frames = setup.frames;
  job.request = setup.request;
  job.frameName = std::string(nameOf(stemOf(path)));
  job.sheetStem = job.frameName + std::string(kSpinning);
  const std::string sheet = output(kSheetSuffix);
  job.shownStem = sheet.substr(0, sheet.size() - std::string_view(".png").size());
  const std::optional<sheet::Layout> layout = layoutOf(job, facts);
  if (layout) {
    run.suffixes = layoutSuffixes(*layout, setup.request);
    for (const std::string& suffix : run.suffixes) {
      run.outputs.push_back(output(suffix));
    }
  }
  return run;
}

bool layoutUpToDate(const LayoutRun& run, const PngFacts& texture) {
  const std::optional<sheet::Layout> made = layoutOf(run.job, texture);
  if (!made) {
    return false;
  }
  const sheet::Layout& layout = *made;
  const sheet::JSONNames names{run.job.frameName, run.job.sheetStem, "velkori-batch",
                               VELKORI_VERSION};
  for (int64_t k = 0; k < layout.PageCount(); ++k) {
    const PngFacts page =
        readPngFacts(run.job.shownStem + sheet::PageFileName(layout, "", k, "png"));
    const raster::Rectangle bounds = layout.PageAt(k).Bounds;
    if (!page.regular || !page.size || static_cast<int64_t>(page.size->width) != bounds.Width() ||
        static_cast<int64_t>(page.size->height) != bounds.Height() || !page.endsWithIend ||
        !newer(page.st.st_mtim, texture.st.st_mtim)) {
      return false;
    }
    if (run.job.request.json) {
      const std::string json = run.job.shownStem + sheet::PageFileName(layout, "", k, "json");
      struct stat st {};
      if (stat(json.c_str(), &st) != 0 || !newer(st.st_mtim, texture.st.st_mtim) ||
          !jsonIsCurrent(json, layout, k, names)) {
        return false;
      }
    }
  }
  return true;
}

std::vector<std::string> layoutCommand(const LayoutRun& run, const std::string& tempStem) {
  LayoutJob job = run.job;
  job.outStem = tempStem + std::string(kSpinning);
  std::vector<std::string> command = workerArgs(job);
  command.insert(command.begin(), run.self);
  return command;
}

}  // namespace velkori::batch

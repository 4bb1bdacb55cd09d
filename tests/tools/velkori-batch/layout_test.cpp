// velkori-batch's layouts: the options as the command line gives them,
// the worker's command line, and the worker's files: the strip as velkori
// writes it, paged sheets whose frames are those of one page, and layouts
// refused before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/velkori-batch/layout_job.h"
#include "tools/velkori-batch/layout_options.h"
#include "tools/velkori-batch/layout_outputs.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::batch {
namespace {

using tooltest::Bytes;
using tooltest::Workspace;

// Takes layout words through option parsing, whole worker jobs and the files they leave. parse
// feeds the words to takeLayoutOption and then to checkLayoutRequest, so a refusal from either
// comes back as its error. jobIn puts a parsed request into a job for t.png in a Workspace;
// runLayoutJob writes the sheet, and framePixels cuts one frame out of its page by the cell the
// layout gives. A job test therefore writes the texture first, then runs the job, and only then
// reads pages.
raster::Result<LayoutRequest> parse(const std::vector<std::string>& words, int64_t frames = 16) {
  // Word 0 is the program name, so argv[i] is words[i - 1]. The pointers borrow the strings of
  // words, which outlive them.
  std::vector<const char*> argv{"velkori-batch"};
  for (const std::string& w : words) {
    argv.push_back(w.c_str());
  }
  LayoutRequest request;
  const int argc = static_cast<int>(argv.size());
  for (int i = 1; i < argc; ++i) {
    // i must come back moved past a value in the next word: if --max-side 4096 left it alone, 4096
    // would be read as an option of its own and end in the error below.
    raster::Result<bool> taken = takeLayoutOption(argc, argv.data(), i, request);
    if (!taken) {
      return taken.error();
    }
    if (!taken.value()) {
      return raster::Error{raster::ErrorKind::Internal, "not a layout option: " + words[i - 1]};
    }
  }
  // Checked only after the last word, because some refusals rest on several options together, such
  // as --grid with --columns, and on the frame count.
  if (raster::Result<void> ok = checkLayoutRequest(request, frames); !ok) {
    return ok.error();
  }
  return request;
}

TEST(LayoutOptions, ValuesInTheNextWordOrAfterEquals) {
  const LayoutRequest r =
      parse({"--grid", "--max-side", "4096", "--padding=2", "--extrude", "1", "--whole", "--json"})
          .value();
  EXPECT_TRUE(r.layout.Grid);
  EXPECT_EQ(r.layout.MaxSide, 4096);
  EXPECT_EQ(r.layout.Padding, 2);
  EXPECT_EQ(r.layout.Extrude, 1);
  EXPECT_TRUE(r.layout.Whole);
  EXPECT_TRUE(r.json);
  EXPECT_TRUE(r.any());
  EXPECT_EQ(parse({"--columns=3"}).value().layout.Columns, 3);
  EXPECT_FALSE(LayoutRequest{}.any());
  // the words given back read as the same request
  EXPECT_EQ(parse(layoutWords(r)).value().layout, r.layout);
}

struct Refusal {
  std::vector<std::string> words;
  std::string text;
};

class LayoutOptionRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(LayoutOptionRefusal, OneLine) {
  const raster::Result<LayoutRequest> r = parse(GetParam().words);
  ASSERT_FALSE(r);
  // parse's own error for an unknown word is Internal as well; the text below shows which refusal
  // came.
  EXPECT_EQ(r.error().kind, raster::ErrorKind::Internal);
  EXPECT_EQ(r.error().text, GetParam().text);
}

TEST(LayoutOptions, FramesALayoutHolds) {
  EXPECT_TRUE(parse({"--grid"}, sheet::kMaxLayoutFrames));
  const raster::Result<LayoutRequest> r = parse({"--grid"}, sheet::kMaxLayoutFrames + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "a layout holds at most 1048576 frames, not 1048577");
  // the strip is velkori's, which takes any count
  EXPECT_TRUE(parse({}, sheet::kMaxLayoutFrames + 1));
}

// Padding and extrusion count on both sides of a frame: 2 x 8192 = 16384 and 2 x (2 + 2) = 8 use
// up the whole side, with no pixel left. The side measured against is --max-side, which is 16384
// when --grid is given without one; with neither option it is PNG's own limit, as in the last
// case.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LayoutOptionRefusal,
    testing::Values(
        Refusal{{"--columns", "0"}, "--columns needs a whole number from 1 on, not \"0\""},
        Refusal{{"--columns"}, "--columns needs a value"},
        Refusal{{"--max-side=-5"}, "--max-side needs a whole number from 1 on, not \"-5\""},
        Refusal{{"--padding", "x"}, "--padding needs a whole number from 0 on, not \"x\""},
        Refusal{{"--grid=2"}, "--grid takes no value"},
        Refusal{{"--grid", "--columns", "2"},
                "--grid chooses the columns itself: give --grid or --columns, not both"},
        Refusal{{"--grid", "--padding", "8192"},
                "--padding 8192 and --extrude 0 leave no room for a frame within --max-side "
                "16384"},
        Refusal{{"--max-side", "8", "--padding", "2", "--extrude", "2"},
                "--padding 2 and --extrude 2 leave no room for a frame within --max-side 8"},
        Refusal{{"--padding", "999999999999999999"},
                "--padding 999999999999999999 and --extrude 0 leave no room for a frame within "
                "PNG's 4294967295 pixels"}));

TEST(LayoutWorker, ArgumentsReadBack) {
  LayoutJob job;
  // A path that starts with a dash must come back as the texture and not be taken for an option.
  job.texture = "-odd/t.png";
  job.frames = 7;
  job.request = parse({"--columns", "2", "--json"}).value();
  job.frameName = "t";
  job.sheetStem = "t_spinning";
  job.outStem = "./.t.tmp_spinning";
  job.shownStem = "-odd/t_spinning";
  std::vector<std::string> words = workerArgs(job);
  words.insert(words.begin(), "velkori-batch");
  // The pointers are taken after the insert, which moves the strings and would leave earlier ones
  // dangling.
  std::vector<const char*> argv;
  argv.reserve(words.size());
  for (const std::string& w : words) {
    argv.push_back(w.c_str());
  }
  const LayoutJob back = parseWorkerArgs(static_cast<int>(argv.size()), argv.data()).value();
  EXPECT_EQ(back.texture, job.texture);
  EXPECT_EQ(back.frames, 7);
  EXPECT_EQ(back.request.layout, job.request.layout);
  EXPECT_TRUE(back.request.json);
  EXPECT_EQ(back.frameName, "t");
  EXPECT_EQ(back.sheetStem, "t_spinning");
  EXPECT_EQ(back.outStem, job.outStem);
  EXPECT_EQ(back.shownStem, job.shownStem);
}

// A 24 x 16 texture of many colours and alphas.
Bytes texture() {
  Bytes px;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      // Red gives the column and green the row, at most 230 and 225, so neither wraps and a
      // shifted pixel cannot pass for its neighbour.
      px.push_back(static_cast<uint8_t>(x * 10));
      px.push_back(static_cast<uint8_t>(y * 15));
      px.push_back(static_cast<uint8_t>((x * y) & 255));
      px.push_back(static_cast<uint8_t>(x < 2 ? 0 : 128 + x * 5));
    }
  }
  return tooltest::WriteRGBA(24, 16, px);
}

// The job's files land at t_spinning.* in ws, the place velkori itself would use. The words have
// to pass parse, which checks them against its default of 16 frames; frames goes into the job
// only.
LayoutJob jobIn(const Workspace& ws, const std::vector<std::string>& words, int64_t frames) {
  LayoutJob job;
  job.texture = ws.Path("t.png").string();
  job.frames = frames;
  job.request = parse(words).value();
  job.frameName = "t";
  job.sheetStem = "t_spinning";
  job.outStem = ws.Path("t_spinning").string();
  job.shownStem = job.outStem;
  return job;
}

// With --json alone the sheet is velkori's strip, byte for byte.
TEST(LayoutWorker, StripIsVelkorisSheet) {
  Workspace ws;
  ws.Write("t.png", texture());
  ASSERT_TRUE(runLayoutJob(jobIn(ws, {"--json"}, 7)));
  // Read before velkori runs, because that run writes to the same path.
  const Bytes ours = ws.Read("t_spinning.png");
  EXPECT_FALSE(ws.Read("t_spinning.json").empty());
  ASSERT_EQ(ws.Run({"t.png", "7"}).status, 0);
  EXPECT_EQ(ours, ws.Read("t_spinning.png"));
}

// The pixels of frame i's rectangle on its page, row by row.
Bytes framePixels(const Workspace& ws, const sheet::Layout& layout, int64_t i,
                  const std::string& stem) {
  const sheet::Cell cell = layout.CellOf(i);
  const tooltest::ReadPNGResult png =
      tooltest::ReadPNG(ws.Read(sheet::PageFileName(layout, stem, cell.Page, "png")));
  EXPECT_EQ(png.error, "");
  Bytes out;
  const auto bpp = static_cast<size_t>(png.channels);
  for (int64_t y = cell.Frame.min.y; y < cell.Frame.max.y; ++y) {
    // row is a byte offset into the page. The rectangle's max is exclusive: with 4 channels, a
    // frame from x = 2 to 26 copies bytes 8 up to 104 of each page row.
    const size_t row = static_cast<size_t>(y) * png.width * bpp;
    out.insert(out.end(), png.pixels.begin() + static_cast<ptrdiff_t>(row + cell.Frame.min.x * bpp),
               png.pixels.begin() + static_cast<ptrdiff_t>(row + cell.Frame.max.x * bpp));
  }
  return out;
}

// The frames of a sheet of several pages are those of the same layout on
// one page; every page has the size its layout says, and its JSON.
TEST(LayoutWorker, PagesHoldTheFramesOfOnePage) {
  Workspace ws;
  ws.Write("t.png", texture());
  const std::vector<std::string> common = {"--whole", "--padding", "2", "--extrude", "1"};
  std::vector<std::string> paged = common;
  paged.insert(paged.end(), {"--columns", "2", "--max-side", "80", "--json"});
  std::vector<std::string> single = common;
  single.insert(single.end(), {"--columns", "2"});
  const LayoutJob pagedJob = jobIn(ws, paged, 9);
  LayoutJob singleJob = jobIn(ws, single, 9);
  // Another stem keeps the second job from overwriting the first one's pages, since both start
  // from t_spinning.
  singleJob.outStem = ws.Path("one_spinning").string();
  ASSERT_TRUE(runLayoutJob(pagedJob));
  ASSERT_TRUE(runLayoutJob(singleJob));
  const sheet::Layout pagedLayout = jobLayout(pagedJob, 24, 16).value();
  const sheet::Layout singleLayout = jobLayout(singleJob, 24, 16).value();
  // Without several pages on one side and a single one on the other, the comparison below would
  // show nothing.
  ASSERT_GT(pagedLayout.PageCount(), 1);
  ASSERT_EQ(singleLayout.PageCount(), 1);
  int64_t files = 0;
  for (const std::string& suffix : layoutSuffixes(pagedLayout, pagedJob.request)) {
    EXPECT_TRUE(std::filesystem::exists(ws.Path("t" + suffix))) << suffix;
    ++files;
  }
  // A PNG and, because of --json, a JSON file for each page.
  EXPECT_EQ(files, 2 * pagedLayout.PageCount());
  for (int64_t k = 0; k < pagedLayout.PageCount(); ++k) {
    const tooltest::ReadPNGResult png =
        tooltest::ReadPNG(ws.Read(sheet::PageFileName(pagedLayout, "t_spinning", k, "png")));
    EXPECT_EQ(png.width, pagedLayout.PageAt(k).Bounds.Width());
    EXPECT_EQ(png.height, pagedLayout.PageAt(k).Bounds.Height());
  }
  for (int64_t i = 0; i < 9; ++i) {
    EXPECT_EQ(framePixels(ws, pagedLayout, i, "t_spinning"),
              framePixels(ws, singleLayout, i, "one_spinning"))
        << "frame " << i;
  }
}

// The size covers _spinning, an optional _ with digits, and .png: 9 + 4 = 13 for the plain name, 9
// + 2 + 4 = 15 with _0 and 9 + 4 + 4 = 17 with _123. Nothing needs to stand before the suffix, and
// 0 means the name is no sheet's.
TEST(LayoutOutputs, SheetSuffixes) {
  EXPECT_EQ(sheetSuffixSize("wheel_spinning.png"), 13u);
  EXPECT_EQ(sheetSuffixSize("wheel_spinning_0.png"), 15u);
  EXPECT_EQ(sheetSuffixSize("wheel_spinning_123.png"), 17u);
  EXPECT_EQ(sheetSuffixSize("_spinning_7.png"), 15u);
  for (const char* name : {"wheel.png", "wheel_spinning_.png", "wheel_spinning_x1.png",
                           "wheel_spinning_1.json", "wheel_spinning_1.PNG", "wheel_spin_1.png"}) {
    EXPECT_EQ(sheetSuffixSize(name), 0u) << name;
  }
}

// A JSON file is current when it holds the very text, no more and no less.
TEST(LayoutOutputs, JSONIsCurrentOnlyWithTheSameText) {
  Workspace ws;
  const sheet::Layout layout = sheet::MakeLayout(4, 3, 5, parse({"--grid"}).value().layout).value();
  const sheet::JSONNames names{"t", "t_spinning", "velkori-batch", VELKORI_VERSION};
  raster::VectorSink text;
  ASSERT_TRUE(sheet::WritePageJSON(text, layout, 0, names));
  const std::string path = ws.Path("t_spinning.json").string();
  ws.Write("t_spinning.json", text.bytes);
  EXPECT_TRUE(jsonIsCurrent(path, layout, 0, names));
  Bytes longer = text.bytes;
  longer.push_back('\n');
  ws.Write("t_spinning.json", longer);
  EXPECT_FALSE(jsonIsCurrent(path, layout, 0, names));
  ws.Write("t_spinning.json", Bytes(text.bytes.begin(), text.bytes.end() - 1));
  EXPECT_FALSE(jsonIsCurrent(path, layout, 0, names));
  Bytes changed = text.bytes;
  // Same length, one bit different: a comparison of sizes alone would miss it.
  changed[changed.size() / 2] ^= 1;
  ws.Write("t_spinning.json", changed);
  EXPECT_FALSE(jsonIsCurrent(path, layout, 0, names));
  EXPECT_FALSE(jsonIsCurrent(ws.Path("none.json").string(), layout, 0, names));
  // No one writes to this FIFO, so an open for reading that waited for a writer would hang the
  // test here.
  ASSERT_EQ(mkfifo(ws.Path("fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(jsonIsCurrent(ws.Path("fifo.json").string(), layout, 0, names));
}

// A layout the texture cannot have is refused from its header, with no file
// written.
TEST(LayoutWorker, RefusedLayoutWritesNothing) {
  Workspace ws;
  ws.Write("t.png", texture());
  // The words pass parse, since only the texture's header tells that a frame is 24 wide; the
  // refusal is therefore TooLarge and not the Internal of a bad option.
  const raster::Result<void> r = runLayoutJob(jobIn(ws, {"--grid", "--max-side", "20"}, 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, raster::ErrorKind::TooLarge);
  EXPECT_EQ(r.error().text,
            "velkori: one frame needs 24x16 pixels with its padding and extrusion, more than "
            "--max-side 20");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws.Dir()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace velkori::batch

// velkori-batch with layouts, end to end: sheets and JSON where the layout
// says, pages that later batches neither take as textures nor redo while
// they are up to date, redone when the layout or the JSON differs, the same
// bytes on every processor count, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/limits.h"
#include "sheet/sheet.h"
#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace velkori::batchtest {
namespace {

using tooltest::Bytes;
using tooltest::Workspace;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs velkori-batch with ARGS in WS's directory.
Ran runBatch(const Workspace& ws, const std::vector<std::string>& args) {
  std::vector<std::string> words{"velkori-batch"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  const std::string out = (ws.Dir().parent_path() / "layout-out").string();
  const std::string err = (ws.Dir().parent_path() / "layout-err").string();
  const std::string dir = ws.Dir().string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    execve(VELKORI_BATCH_BIN, argv.data(), environ);
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Ran r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The files of the folder, less the textures.
std::vector<std::string> outputs(const Workspace& ws, const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ws.Path(folder))) {
    const std::string name = e.path().filename().string();
    if (name.find("_spinning") != std::string::npos) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct timespec mtimeOf(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtim;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A paged grid with JSON: its files, the size of every page, and a second
// batch over the same folder that leaves them alone.
TEST(BatchLayouts, PagesWithTheirJSONThenUpToDate) {
  Workspace ws;
  ws.Write("art/a.png", tooltest::NoiseTexture(20, 12, 1));
  const std::vector<std::string> args = {"-f",        "10", "--grid", "--max-side", "45",
                                         "--padding", "1",  "--json", "art"};
  const Ran first = runBatch(ws, args);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  sheet::LayoutOptions o;
  o.Grid = true;
  o.MaxSide = 45;
  o.Padding = 1;
  const sheet::Layout layout = sheet::MakeLayout(20, 12, 10, o).value();
  ASSERT_GT(layout.PageCount(), 1);
  std::vector<std::string> expected;
  for (int64_t k = 0; k < layout.PageCount(); ++k) {
    expected.push_back(sheet::PageFileName(layout, "a_spinning", k, "json"));
    expected.push_back(sheet::PageFileName(layout, "a_spinning", k, "png"));
    const tooltest::ReadPNGResult png =
        tooltest::ReadPNG(ws.Read("art/" + sheet::PageFileName(layout, "a_spinning", k, "png")));
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.width, layout.PageAt(k).Bounds.Width());
    EXPECT_EQ(png.height, layout.PageAt(k).Bounds.Height());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(outputs(ws, "art"), expected);
  // Again: the pages are no textures, and nothing is redone.
  const struct timespec before = mtimeOf(ws.Path("art/a_spinning_0.png"));
  const Ran again = runBatch(ws, args);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(sameTime(mtimeOf(ws.Path("art/a_spinning_0.png")), before));
  EXPECT_EQ(outputs(ws, "art"), expected);
}

// A JSON that differs from the one the layout writes, or a page of another
// size, makes the batch redo the sheet.
TEST(BatchLayouts, RedoneWhenTheJSONOrThePageDiffers) {
  Workspace ws;
  ws.Write("art/a.png", tooltest::NoiseTexture(20, 12, 2));
  const std::vector<std::string> args = {"-f", "4", "--columns", "2", "--json", "art"};
  ASSERT_EQ(runBatch(ws, args).status, 0);
  const std::string json = slurp(ws.Path("art/a_spinning.json"));
  ws.Write("art/a_spinning.json", Bytes(json.begin(), json.end() - 1));
  ASSERT_EQ(runBatch(ws, args).status, 0);
  EXPECT_EQ(slurp(ws.Path("art/a_spinning.json")), json);
  const struct timespec before = mtimeOf(ws.Path("art/a_spinning.png"));
  ASSERT_EQ(runBatch(ws, {"-f", "4", "--columns", "2", "--padding", "3", "--json", "art"}).status,
            0);
  EXPECT_FALSE(sameTime(mtimeOf(ws.Path("art/a_spinning.png")), before));
  EXPECT_NE(slurp(ws.Path("art/a_spinning.json")), json);
}

// Whole frames with padding and extrusion come out the same on one
// processor as on all.
TEST(BatchLayouts, SameBytesOnEveryProcessorCount) {
  std::string one;
  std::string all;
  for (const int cpus : {1, 0}) {
    const testlimits::Affinity affinity(cpus);
    ASSERT_TRUE(affinity.ok());
    Workspace ws;
    ws.Write("a.png", tooltest::NoiseTexture(97, 130, 3));
    const Ran r = runBatch(
        ws, {"-f", "12", "--grid", "--whole", "--padding", "2", "--extrude", "1", "a.png"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    (cpus == 1 ? one : all) = slurp(ws.Path("a_spinning.png"));
  }
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one, all);
}

// Impossible layouts are refused before anything runs; one the texture's
// size rules out fails that texture and leaves nothing behind.
TEST(BatchLayouts, Refusals) {
  Workspace ws;
  ws.Write("a.png", tooltest::NoiseTexture(20, 12, 4));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--columns", "0", "a.png"},
        std::vector<std::string>{"--grid", "--columns", "2", "a.png"},
        std::vector<std::string>{"--padding", "99999999999", "a.png"}}) {
    const Ran r = runBatch(ws, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: velkori-batch"), std::string::npos) << r.err;
  }
  const Ran r = runBatch(ws, {"--grid", "--max-side", "15", "a.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "a.png: velkori: one frame needs 20x12 pixels with its padding and extrusion, more "
            "than --max-side 15\n");
  EXPECT_EQ(outputs(ws, "."), std::vector<std::string>{});
}

}  // namespace
}  // namespace velkori::batchtest

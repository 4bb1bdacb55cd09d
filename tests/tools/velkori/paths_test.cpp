// Odd texture paths: spaces, bytes that are not ASCII (or not UTF-8), a
// leading "-", names and paths longer than the system allows, symbolic links
// and paths through a regular file. Each either works, with the sheet beside
// the name as given, or ends in its "open PATH: reason" line.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

Bytes Texture() {
  Bytes px;
  for (int i = 0; i < 6 * 4; ++i) {
    px.insert(px.end(), {static_cast<uint8_t>(i * 11), static_cast<uint8_t>(200 - i),
                         static_cast<uint8_t>(i * 7)});
  }
  return WriteRGB(6, 4, px);
}

// A directory chain "d/d/.../d/" of `depth` levels.
std::string Chain(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += "d/";
  }
  return s;
}

struct PathCase {
  const char* label;
  std::function<void(const Workspace&)> setup;
  std::string name;    // the argument
  std::string output;  // where the sheet goes
  std::string line;    // "" when the run succeeds
  bool outputExists;   // after a failure: the output was created (empty)
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class OddPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(OddPath, WorksOrPrintsItsLine) {
  const PathCase& c = GetParam();
  Workspace ws;
  c.setup(ws);
  const RunResult r = ws.Run({c.name, "4"});
  EXPECT_EQ(r.err, "");
  if (c.line.empty()) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    const ReadPNGResult png = ReadPNG(ws.Read(c.output));
    EXPECT_EQ(png.error, "");
    EXPECT_EQ(png.width, 6u);
    EXPECT_EQ(png.height, 16u);
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.line + "\n");
  if (c.outputExists) {
    ASSERT_TRUE(ws.IsFile(c.output));
    EXPECT_TRUE(ws.Read(c.output).empty());
  }
}

void WriteAt(const Workspace& ws, const std::string& rel) { ws.Write(rel, Texture()); }

const std::string kLongName(250, 'n');  // 250 bytes: a texture name may have it
const std::string kDeep = Chain(2100);  // 4200 bytes: longer than any path may be

INSTANTIATE_TEST_SUITE_P(
    Table, OddPath,
    ::testing::Values(
        PathCase{"Spaces", [](const Workspace& ws) { WriteAt(ws, "my art/a wheel.png"); },
                 "my art/a wheel.png", "my art/a wheel_spinning.png", "", false},
        PathCase{"Utf8",
                 [](const Workspace& ws) {
                   WriteAt(ws,
                           "r\xc3\xa4"
                           "d.png");
                 },
                 "r\xc3\xa4"
                 "d.png",
                 "r\xc3\xa4"
                 "d_spinning.png",
                 "", false},
        PathCase{"NotUtf8", [](const Workspace& ws) { WriteAt(ws, "\xff\xfe\x01.png"); },
                 "\xff\xfe\x01.png", "\xff\xfe\x01_spinning.png", "", false},
        PathCase{"LeadingDash", [](const Workspace& ws) { WriteAt(ws, "-t.png"); }, "-t.png",
                 "-t_spinning.png", "", false},
        PathCase{"LooksLikeAnOption", [](const Workspace& ws) { WriteAt(ws, "--help"); }, "--help",
                 "--help_spinning.png", "", false},
        // "-" is a file name like any other, not standard input.
        PathCase{"DashAlone", [](const Workspace&) {}, "-", "-_spinning.png",
                 "open -: no such file or directory", true},
        PathCase{"NewlineInName", [](const Workspace& ws) { WriteAt(ws, "a\nb.png"); }, "a\nb.png",
                 "a\nb_spinning.png", "", false},
        // The texture's name fits, the sheet's (9 bytes longer) does not.
        PathCase{"OutputNameTooLong", [](const Workspace& ws) { WriteAt(ws, kLongName + ".png"); },
                 kLongName + ".png", kLongName + "_spinning.png",
                 "open " + kLongName + "_spinning.png: file name too long", false},
        PathCase{"PathTooLong", [](const Workspace&) {}, kDeep + "t.png", kDeep + "t_spinning.png",
                 "open " + kDeep + "t_spinning.png: file name too long", false},
        PathCase{"SymbolicLink",
                 [](const Workspace& ws) {
                   WriteAt(ws, "real/wheel.png");
                   std::filesystem::create_directory(ws.Path("links"));
                   std::filesystem::create_symlink("../real/wheel.png", ws.Path("links/w.png"));
                 },
                 // The sheet goes beside the link, named after it.
                 "links/w.png", "links/w_spinning.png", "", false},
        PathCase{"DanglingLink",
                 [](const Workspace& ws) {
                   std::filesystem::create_symlink("nowhere.png", ws.Path("w.png"));
                 },
                 "w.png", "w_spinning.png", "open w.png: no such file or directory", true},
        PathCase{
            "LinkLoop",
            [](const Workspace& ws) { std::filesystem::create_symlink("w.png", ws.Path("w.png")); },
            "w.png", "w_spinning.png", "open w.png: too many levels of symbolic links", true},
        PathCase{"ThroughARegularFile", [](const Workspace& ws) { WriteAt(ws, "f.png"); },
                 "f.png/t.png", "f.png/t_spinning.png",
                 "open f.png/t_spinning.png: not a directory", false}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velkori::tooltest

// The command line, the naming of the output file and the failure lines of
// the velkori binary, run in a fresh directory per case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

// Runs the velkori binary in a Workspace and judges it from outside, by exit status, the two
// output streams and the files left behind. Failure lines are expected on standard output with
// status 1. The sheet is created and emptied before the texture is opened, so a run that fails on
// its texture leaves an empty _spinning.png; many expectations here rest on this order.
// OpaqueTexture makes the input, ReadPNG takes the sheet apart again, and the TEST_P bodies turn
// one table row into a setup, a run and its checks.
const std::string kUsageLine = "usage: velkori <texture> <frames=16>\n";

// An opaque w x h RGB texture with distinct pixels.
Bytes OpaqueTexture(uint32_t w, uint32_t h) {
  Bytes px;
  for (uint32_t i = 0; i < w * h; ++i) {
    // The casts keep the low byte. As 3 is odd, red repeats only after 256 pixels, more than any
    // texture made here has.
    px.push_back(static_cast<uint8_t>(10 + 3 * i));
    px.push_back(static_cast<uint8_t>(200 - 5 * i));
    px.push_back(static_cast<uint8_t>(77 + 11 * i));
  }
  return WriteRGB(w, h, px);
}

// The sheet's name for a texture name without a directory.
std::string outputPathOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: ./--help has its only dot there, so the
  // sheet is ./--help_spinning.png.
  const bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (ext ? name.substr(0, dot) : name) + "_spinning.png";
}

TEST(VelkoriUsage, NoArgumentPrintsUsageAndTouchesNothing) {
  Workspace ws;
  // The program name is never read.
  for (const std::string argv0 : {"velkori", "/somewhere/else/spinner"}) {
    const RunResult r = ws.Run({}, argv0);
    EXPECT_EQ(r.status, 1);
    // The usage goes to standard output although the status is 1, and the line is the same for
    // both program names.
    EXPECT_EQ(r.out, kUsageLine);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ws.Files().empty());
  }
}

// ---------------------------------------------------------------- help and version

struct WordCase {
  const char* label;
  std::vector<std::string> args;
  bool textureNamedLikeTheWord;  // a file named args[0] is there
  std::string out;               // what the run prints
  int status;
};

// gtest calls this to show a failing case by its label instead of by its bytes.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.label; }

class HelpWordsTest : public ::testing::TestWithParam<WordCase> {};

// --help, -h and --version mean themselves only when alone; every other
// argument list names a texture. Help and version touch no file.
TEST_P(HelpWordsTest, AloneAsksOtherwiseNamesATexture) {
  const WordCase& c = GetParam();
  Workspace ws;
  std::set<std::string> before;
  if (c.textureNamedLikeTheWord) {
    ws.Write(c.args[0], OpaqueTexture(2, 2));
    before.insert(c.args[0]);
  }
  const RunResult r = ws.Run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  // The word help in the table stands for the help text, which is checked in parts instead of as a
  // whole.
  if (c.out == "help") {
    // rfind with position 0 looks only at the start, so the help has to begin with the usage line.
    EXPECT_EQ(r.out.rfind(kUsageLine, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("_spinning.png"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("i * 360 / FRAMES"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("man velkori"), std::string::npos) << r.out;
    EXPECT_EQ(ws.Files(), before);
    return;
  }
  EXPECT_EQ(r.out, c.out);
  // A run that succeeds in silence took the word as a texture, so its sheet is there; one that
  // printed, as --version does, must leave the files as they were. After a failure the files are
  // not compared, since the empty sheet remains.
  if (c.status == 0 && c.out.empty()) {
    const ReadPNGResult png = ReadPNG(ws.Read(outputPathOf(c.args[0])));
    EXPECT_EQ(png.error, "");
  } else if (c.status == 0) {
    EXPECT_EQ(ws.Files(), before);
  }
}

// Only a lone, exactly spelt word asks. --help with a count, ./--help and --HELP are texture
// names, and a missing one fails in the open like any other file.
INSTANTIATE_TEST_SUITE_P(
    Velkori, HelpWordsTest,
    ::testing::Values(
        WordCase{"Help", {"--help"}, false, "help", 0},
        WordCase{"ShortHelp", {"-h"}, false, "help", 0},
        WordCase{"Version", {"--version"}, false, "velkori " VELKORI_VERSION "\n", 0},
        // A file of that name changes nothing: the word alone asks.
        WordCase{"HelpBesideAFileOfThatName", {"--help"}, true, "help", 0},
        WordCase{"HelpByPath", {"./--help"}, true, "", 0},
        WordCase{"HelpWithACount", {"--help", "4"}, true, "", 0},
        WordCase{
            "ShortHelpWithACount", {"-h", "4"}, false, "open -h: no such file or directory\n", 1},
        WordCase{"VersionAndMore",
                 {"--version", "x", "y"},
                 false,
                 "open --version: no such file or directory\n",
                 1},
        WordCase{"OtherCase", {"--HELP"}, false, "open --HELP: no such file or directory\n", 1},
        WordCase{"OneDash", {"-help"}, false, "open -help: no such file or directory\n", 1}),
    [](const ::testing::TestParamInfo<WordCase>& info) { return info.param.label; });

// ---------------------------------------------------------------- frame count

struct CountCase {
  const char* label;
  std::string text;
  int64_t frames;
};

// Quoted, so that the blanks in a text such as " 12" can be seen.
void PrintTo(const CountCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FrameCountTest : public ::testing::TestWithParam<CountCase> {};

// The count is observed through a 3x1 texture: the sheet is 3 wide and
// |frames| tall, and a count of 0 or a sheet PNG cannot record reaches the
// encoder's size check.
TEST_P(FrameCountTest, ReadsAsExpected) {
  const CountCase& c = GetParam();
  Workspace ws;
  ws.Write("t.png", OpaqueTexture(3, 1));
  const RunResult r = ws.Run({"t.png", c.text});
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(ws.IsFile("t_spinning.png"));
  const int64_t f = c.frames;
  // Handled first, because -f below would overflow for the smallest int64, which has no positive
  // counterpart.
  if (f == std::numeric_limits<int64_t>::min()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "velkori: sheet too large: -9223372036854775808 frames of 3x1\n");
    EXPECT_TRUE(ws.Read("t_spinning.png").empty());
    return;
  }
  // A negative count gives as many rows as its positive one: -3 makes a sheet 3 tall.
  const uint64_t rows = f < 0 ? static_cast<uint64_t>(-f) : static_cast<uint64_t>(f);
  // PNG keeps the height in 32 bits and allows no 0. At one row a frame even the largest int64
  // count is still a countable number of rows, so it is the encoder's line that comes; with two
  // rows a frame the same count gets velkori's own line, as SheetRowsOverflow shows.
  if (rows == 0 || rows >= (uint64_t{1} << 32)) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "png: invalid format: invalid image size: 3x" + std::to_string(rows) + "\n");
    EXPECT_TRUE(ws.Read("t_spinning.png").empty());
    return;
  }
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const ReadPNGResult png = ReadPNG(ws.Read("t_spinning.png"));
  ASSERT_EQ(png.error, "");
  EXPECT_EQ(png.width, 3u);
  EXPECT_EQ(png.height, rows);
  if (f < 0) {
    // Colour type 6 is RGB with alpha; all bytes 0 means that a negative count leaves the sheet
    // fully transparent, with no frame to be seen.
    EXPECT_EQ(png.colorType, 6);
    EXPECT_EQ(png.pixels, Bytes(png.pixels.size(), 0));
  }
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Twenty nines are beyond uint64 as well, whose largest value has twenty digits and starts with 1.
const std::string kNines(20, '9');

// An optional sign and decimal digits are a count; other text reads as 0, but for the overflowing
// runs marked below. A number beyond int64 becomes the bound of its sign, so 9223372036854775808
// reads as 9223372036854775807. The value decides and not the length: a long run of zeros before a
// 5 gives 5.
INSTANTIATE_TEST_SUITE_P(
    Velkori, FrameCountTest,
    ::testing::Values(
        CountCase{"Plain", "8", 8}, CountCase{"Plus", "+8", 8}, CountCase{"LeadingZeros", "007", 7},
        CountCase{"MinusZero", "-0", 0}, CountCase{"Negative", "-3", -3},
        CountCase{"TrailingLetters", "12abc", 0}, CountCase{"LeadingSpace", " 12", 0},
        CountCase{"TrailingSpace", "12 ", 0}, CountCase{"Underscore", "1_000", 0},
        CountCase{"HexPrefix", "0x10", 0}, CountCase{"DecimalPoint", "16.0", 0},
        CountCase{"Exponent", "1e3", 0}, CountCase{"Empty", "", 0}, CountCase{"PlusAlone", "+", 0},
        CountCase{"MinusAlone", "-", 0}, CountCase{"TwoSigns", "+-3", 0}, CountCase{"Zero", "0", 0},
        CountCase{"ManyLeadingZeros", "000000000000000000000000000005", 5},
        CountCase{"TwentyNines", kNines, kMax}, CountCase{"MinusTwentyNines", "-" + kNines, kMin},
        CountCase{"Int64Max", "9223372036854775807", kMax},
        CountCase{"JustAboveInt64Max", "9223372036854775808", kMax},
        CountCase{"Int64Min", "-9223372036854775808", kMin},
        CountCase{"JustBelowInt64Min", "-9223372036854775809", kMin},
        CountCase{"Uint64MaxDigits", "18446744073709551615", kMax},
        // Junk after a digit run that still fits uint64 reads as 0 ...
        CountCase{"Uint64MaxThenJunk", "18446744073709551615x", 0},
        // ... and after one that does not, as the bound of its sign.
        CountCase{"BeyondUint64ThenJunk", "18446744073709551616x", kMax},
        CountCase{"MinusBeyondUint64ThenSpace", "-18446744073709551616 ", kMin},
        CountCase{"TwentyNinesThenDot", kNines + ".5", kMax},
        CountCase{"PNGHeightLimit", "4294967296", int64_t{1} << 32},
        CountCase{"NegativePNGHeightLimit", "-4294967296", -(int64_t{1} << 32)}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.label; });

TEST(VelkoriArguments, ThreeOrMoreArgumentsMeanSixteenFrames) {
  Workspace ws;
  ws.Write("t.png", OpaqueTexture(3, 2));
  // The count is read only when it is the sole argument after the texture. The 0 and the empty
  // text here would fail as counts, so success shows that they are ignored.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"t.png", "8", "extra"}, {"t.png", "0", "x", "y"}, {"t.png", "", ""}}) {
    const RunResult r = ws.Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const ReadPNGResult png = ReadPNG(ws.Read("t_spinning.png"));
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 16u * 2u);
  }
}

// ---------------------------------------------------------------- output path

enum class Texture { kFile, kNone, kDirectory };

struct PathCase {
  const char* label;
  std::string name;
  std::string output;
  Texture texture;
  std::string line;  // what the run prints; empty for success
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class OutputPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(OutputPathTest, WritesBesideTheTexture) {
  const PathCase& c = GetParam();
  Workspace ws;
  std::set<std::string> expectedFiles{c.output};
  if (c.texture == Texture::kFile) {
    ws.Write(c.name, OpaqueTexture(2, 3));
    expectedFiles.insert(c.name);
  } else if (c.texture == Texture::kDirectory) {
    // A directory is not added to the expected names, because Files gives files alone.
    std::filesystem::create_directories(ws.Path(c.name));
  }
  // velkori makes no directories, so the sheet's own must be there first.
  if (std::filesystem::path(c.output).has_parent_path()) {
    std::filesystem::create_directories(ws.Path(c.output).parent_path());
  }
  // One frame, so the sheet has the texture's own size, 2 x 3.
  const RunResult r = ws.Run({c.name, "1"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.line.empty() ? "" : c.line + "\n");
  EXPECT_EQ(r.status, c.line.empty() ? 0 : 1);
  EXPECT_EQ(ws.Files(), expectedFiles);
  ASSERT_TRUE(ws.IsFile(c.output));
  if (c.line.empty()) {
    const ReadPNGResult png = ReadPNG(ws.Read(c.output));
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.width, 2u);
    EXPECT_EQ(png.height, 3u);
  } else {
    EXPECT_TRUE(ws.Read(c.output).empty());
  }
}

// Only the last dot of the last path part and what follows it are cut off: wheel.tar.png keeps
// .tar, wheel. loses its bare dot and .png has nothing left before _spinning. A path ending in a
// slash has an empty last part, so its sheet lies inside the directory, and the directory itself
// opens but is no image.
INSTANTIATE_TEST_SUITE_P(
    Velkori, OutputPathTest,
    ::testing::Values(
        PathCase{"Plain", "wheel.png", "wheel_spinning.png", Texture::kFile, ""},
        PathCase{"InDirectory", "art/wheel.png", "art/wheel_spinning.png", Texture::kFile, ""},
        PathCase{"NoExtension", "art/wheel", "art/wheel_spinning.png", Texture::kFile, ""},
        PathCase{"DotInDirectoryOnly", "art.old/wheel", "art.old/wheel_spinning.png",
                 Texture::kFile, ""},
        PathCase{"TwoExtensions", "wheel.tar.png", "wheel.tar_spinning.png", Texture::kFile, ""},
        PathCase{"TrailingDot", "wheel.", "wheel_spinning.png", Texture::kFile, ""},
        PathCase{"ExtensionOnly", ".png", "_spinning.png", Texture::kFile, ""},
        PathCase{"DotDirectoryExtension", "art.old/wheel.png", "art.old/wheel_spinning.png",
                 Texture::kFile, ""},
        PathCase{"TrailingSlash", "art/", "art/_spinning.png", Texture::kDirectory,
                 "image: unknown format"},
        PathCase{"Empty", "", "_spinning.png", Texture::kNone, "open : no such file or directory"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.label; });

// ---------------------------------------------------------------- failures

enum class Output { kAbsent, kEmpty, kDirectory, kNotChecked };

// One failing run: setup fills the workspace, args go to the binary, line is the whole of standard
// output less its newline, and state tells what must be found at output afterwards.
struct FailureCase {
  const char* label;
  std::function<void(const Workspace&)> setup;
  std::vector<std::string> args;
  std::string line;
  std::string output;
  Output state;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, PrintsOneLineAndExitsWithOne) {
  const FailureCase& c = GetParam();
  Workspace ws;
  c.setup(ws);
  const RunResult r = ws.Run(c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.line + "\n");
  EXPECT_EQ(r.err, "");
  switch (c.state) {
    case Output::kAbsent:
      EXPECT_FALSE(ws.Exists(c.output));
      break;
    case Output::kEmpty:
      ASSERT_TRUE(ws.IsFile(c.output));
      EXPECT_TRUE(ws.Read(c.output).empty());
      break;
    case Output::kDirectory:
      EXPECT_TRUE(std::filesystem::is_directory(ws.Path(c.output)));
      break;
    case Output::kNotChecked:
      break;
  }
}

// For cases that start from an empty workspace: setup is called in every case, and an empty
// std::function would throw.
void Nothing(const Workspace&) {}

Bytes DamagedCrc() {
  Bytes png = OpaqueTexture(4, 4);
  // One flipped bit in the checksum stored for IHDR; the chunk's data stays whole, so only the
  // checksum test can refuse it.
  png[kIHDRCrcOffset] ^= 0x01;
  return png;
}

Bytes Truncated() {
  Bytes png = OpaqueTexture(4, 4);
  // The end is IEND's 12 bytes and, before it, the 4 of IDAT's checksum, so 20 also takes 4 bytes
  // of data.
  png.resize(png.size() - 20);  // ends inside the IDAT chunk
  return png;
}

// Where two things are wrong, the first in the order of the run is reported: opening the sheet,
// opening the texture, reading it, sizing the sheet, writing. nodir/t.png therefore names the
// sheet and not the missing texture. 9223372036854775807 frames of two rows fail because the row
// count itself does not fit int64.
INSTANTIATE_TEST_SUITE_P(
    Velkori, FailureTest,
    ::testing::Values(
        FailureCase{"MissingTexture",
                    Nothing,
                    {"missing.png"},
                    "open missing.png: no such file or directory",
                    "missing_spinning.png",
                    Output::kEmpty},
        FailureCase{"EmptyPath",
                    Nothing,
                    {""},
                    "open : no such file or directory",
                    "_spinning.png",
                    Output::kEmpty},
        FailureCase{
            "Directory",
            [](const Workspace& ws) { std::filesystem::create_directory(ws.Path("d.png")); },
            {"d.png"},
            "image: unknown format",
            "d_spinning.png",
            Output::kEmpty},
        FailureCase{"EmptyFile",
                    [](const Workspace& ws) { ws.Write("e.png", {}); },
                    {"e.png"},
                    "image: unknown format",
                    "e_spinning.png",
                    Output::kEmpty},
        FailureCase{"JPEG",
                    [](const Workspace& ws) {
                      // No more than a first few bytes are needed: content that does not start
                      // like a PNG gets the same line as an empty file.
                      ws.Write("j.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                                         0x00, 0x01, 0x01, 0x00, 0x00, 0x01});
                    },
                    {"j.jpg"},
                    "image: unknown format",
                    "j_spinning.png",
                    Output::kEmpty},
        FailureCase{"ShortSignature",
                    [](const Workspace& ws) {
                      ws.Write("s.png", Bytes(std::begin(kSignature), std::end(kSignature) - 1));
                    },
                    {"s.png"},
                    "image: unknown format",
                    "s_spinning.png",
                    Output::kEmpty},
        FailureCase{"BadCrc",
                    [](const Workspace& ws) { ws.Write("c.png", DamagedCrc()); },
                    {"c.png"},
                    "png: invalid format: invalid checksum",
                    "c_spinning.png",
                    Output::kEmpty},
        FailureCase{"TruncatedInsideChunk",
                    [](const Workspace& ws) { ws.Write("t.png", Truncated()); },
                    {"t.png"},
                    "unexpected EOF",
                    "t_spinning.png",
                    Output::kEmpty},
        FailureCase{"ZeroFrames",
                    [](const Workspace& ws) { ws.Write("w.png", OpaqueTexture(32, 2)); },
                    {"w.png", "0"},
                    "png: invalid format: invalid image size: 32x0",
                    "w_spinning.png",
                    Output::kEmpty},
        FailureCase{"CountReadingAsZero",
                    [](const Workspace& ws) { ws.Write("w.png", OpaqueTexture(32, 2)); },
                    {"w.png", "12abc"},
                    "png: invalid format: invalid image size: 32x0",
                    "w_spinning.png",
                    Output::kEmpty},
        // The output is created (and truncated) before the texture is opened.
        FailureCase{"ExistingOutputIsTruncated",
                    [](const Workspace& ws) {
                      // Three bytes that must be gone afterwards, although the texture is missing.
                      ws.Write("old_spinning.png", {1, 2, 3});
                    },
                    {"old.png"},
                    "open old.png: no such file or directory",
                    "old_spinning.png",
                    Output::kEmpty},
        FailureCase{"OutputDirectoryMissing",
                    Nothing,
                    {"nodir/t.png"},
                    "open nodir/t_spinning.png: no such file or directory",
                    "nodir/t_spinning.png",
                    Output::kAbsent},
        // Also shows that the texture is not opened: it does not exist either.
        FailureCase{"OutputIsADirectory",
                    [](const Workspace& ws) {
                      std::filesystem::create_directory(ws.Path("t_spinning.png"));
                    },
                    {"t.png"},
                    "open t_spinning.png: is a directory",
                    "t_spinning.png",
                    Output::kDirectory},
        FailureCase{"SheetRowsOverflow",
                    [](const Workspace& ws) { ws.Write("t.png", OpaqueTexture(3, 2)); },
                    {"t.png", "9223372036854775807"},
                    "velkori: sheet too large: 9223372036854775807 frames of 3x2",
                    "t_spinning.png",
                    Output::kEmpty},
        // 4294967295 rows of 1000000 pixels: countable, but far beyond memory.
        FailureCase{
            "SheetCannotBeAllocated",
            [](const Workspace& ws) { ws.Write("t.png", WriteRGB(1000000, 1, Bytes(3000000, 0))); },
            {"t.png", "4294967295"},
            "velkori: sheet too large: 4294967295 frames of 1000000x1",
            "t_spinning.png",
            Output::kEmpty},
        FailureCase{"WriteFails",
                    [](const Workspace& ws) {
                      ws.Write("t.png", OpaqueTexture(4, 4));
                      // /dev/full can be opened but answers writes with no space left. Reading it
                      // gives zeros without end, so the sheet is not read back in this case.
                      std::filesystem::create_symlink("/dev/full", ws.Path("t_spinning.png"));
                    },
                    {"t.png", "2"},
                    "write t_spinning.png: no space left on device",
                    "t_spinning.png",
                    Output::kNotChecked}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

TEST(VelkoriFailure, UnwritableDirectory) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, which ignores directory permissions";
  }
  Workspace ws;
  ws.Write("ro/t.png", OpaqueTexture(4, 4));
  // Set after the texture is written, which needs the write permission. The directory can still be
  // searched and read, so it is the creation of the sheet that fails.
  ASSERT_EQ(chmod(ws.Path("ro").c_str(), 0555), 0);
  const RunResult r = ws.Run({"ro/t.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open ro/t_spinning.png: permission denied\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(ws.Exists("ro/t_spinning.png"));
}

TEST(VelkoriFailure, UnreadableTexture) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, which ignores file permissions";
  }
  Workspace ws;
  ws.Write("t.png", OpaqueTexture(4, 4));
  ASSERT_EQ(chmod(ws.Path("t.png").c_str(), 0), 0);
  const RunResult r = ws.Run({"t.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open t.png: permission denied\n");
  EXPECT_EQ(r.err, "");
  // The directory is writable, so unlike in the test above the sheet was created before the
  // texture's open failed.
  EXPECT_TRUE(ws.IsFile("t_spinning.png"));
  EXPECT_TRUE(ws.Read("t_spinning.png").empty());
}

// The output is created with mode 0666 less the umask.
TEST(VelkoriFiles, OutputModeFollowsUmask) {
  Workspace ws;
  // The child inherits the umask. It belongs to the whole test process, so it is put back before
  // any check can leave the test.
  const mode_t old = umask(027);
  const RunResult r = ws.Run({"missing.png"});
  umask(old);
  EXPECT_EQ(r.status, 1);
  struct stat st {};
  ASSERT_EQ(stat(ws.Path("missing_spinning.png").c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace velkori::tooltest

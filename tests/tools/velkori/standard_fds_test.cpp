// Runs started with standard input, output or error closed: no file the
// tool opens takes the place of one, so no failure line lands in the sheet
// or in the texture behind a link; and help or version text that cannot be
// written is a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"
#include "tools/velkori/workspace.h"

namespace velkori::tooltest {
namespace {

namespace fs = std::filesystem;

// What the sheet t_spinning.png must be afterwards.
enum class Sheet { kAbsent, kEmpty, kWhole, kLinkToTexture };

struct ClosedCase {
  const char* label;
  std::function<void(const Workspace&)> setup;  // after t.png, 8 x 8 noise
  std::vector<std::string> args;
  Streams streams;
  int status;
  std::string out;  // when standard output is captured
  Sheet sheet;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.label; }

class ClosedStandardDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardDescriptors, TouchNoFileButTheSheet) {
  const ClosedCase& c = GetParam();
  Workspace ws;
  ws.Write("t.png", NoiseTexture(8, 8, 3));
  c.setup(ws);
  const Bytes texture = ws.Read("t.png");
  const RunResult r = ws.RunWith(c.args, c.streams);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ws.Read("t.png"), texture);
  switch (c.sheet) {
    case Sheet::kAbsent:
      EXPECT_FALSE(ws.Exists("t_spinning.png"));
      break;
    case Sheet::kEmpty:
      ASSERT_TRUE(ws.IsFile("t_spinning.png"));
      EXPECT_TRUE(ws.Read("t_spinning.png").empty());
      break;
    case Sheet::kWhole: {
      const ReadPNGResult png = ReadPNG(ws.Read("t_spinning.png"));
      EXPECT_EQ(png.error, "");
      EXPECT_EQ(png.height, 16u);
      break;
    }
    case Sheet::kLinkToTexture:
      EXPECT_TRUE(fs::is_symlink(ws.Path("t_spinning.png")));
      break;
  }
}

void Nothing(const Workspace&) {}

void LinkSheetToTexture(const Workspace& ws) {
  fs::create_symlink("t.png", ws.Path("t_spinning.png"));
}

// A texture that is no PNG: the run fails after the sheet is open.
void TextureNotAPNG(const Workspace& ws) { ws.Write("t.png", {'n', 'o', 't', ' ', 'a'}); }

const Streams kOutClosed{false, true, false, ""};
const Streams kAllClosed{true, true, true, ""};
const Streams kInClosed{true, false, false, ""};
const Streams kOutFull{false, false, false, "/dev/full"};

INSTANTIATE_TEST_SUITE_P(
    Velkori, ClosedStandardDescriptors,
    ::testing::Values(
        // The refusal line would overwrite the start of the texture.
        ClosedCase{"OutClosedSheetLinksToTexture",
                   LinkSheetToTexture,
                   {"t.png"},
                   kOutClosed,
                   1,
                   "",
                   Sheet::kLinkToTexture},
        ClosedCase{"OutClosedNotAPNG", TextureNotAPNG, {"t.png"}, kOutClosed, 1, "", Sheet::kEmpty},
        ClosedCase{"AllClosedNotAPNG", TextureNotAPNG, {"t.png"}, kAllClosed, 1, "", Sheet::kEmpty},
        ClosedCase{"InClosedNotAPNG",
                   TextureNotAPNG,
                   {"t.png"},
                   kInClosed,
                   1,
                   "image: unknown format\n",
                   Sheet::kEmpty},
        ClosedCase{"OutClosedSucceeds", Nothing, {"t.png", "2"}, kOutClosed, 0, "", Sheet::kWhole},
        ClosedCase{"AllClosedSucceeds", Nothing, {"t.png", "2"}, kAllClosed, 0, "", Sheet::kWhole},
        // Text that cannot be written fails the run that was for it alone.
        ClosedCase{"HelpOutClosed", Nothing, {"--help"}, kOutClosed, 1, "", Sheet::kAbsent},
        ClosedCase{"HelpToAFullDisk", Nothing, {"--help"}, kOutFull, 1, "", Sheet::kAbsent},
        ClosedCase{"VersionOutClosed", Nothing, {"--version"}, kOutClosed, 1, "", Sheet::kAbsent},
        ClosedCase{"VersionToAFullDisk", Nothing, {"--version"}, kOutFull, 1, "", Sheet::kAbsent},
        ClosedCase{"UsageOutClosed", Nothing, {}, kOutClosed, 1, "", Sheet::kAbsent}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velkori::tooltest

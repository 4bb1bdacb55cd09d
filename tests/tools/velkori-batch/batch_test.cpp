// velkori-batch end to end: which textures it runs, the lines it prints,
// the sheets it leaves, skips and removes, and its exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/velkori-batch/batch_run.h"
#include "tools/velkori/noise.h"
#include "tools/velkori/png_io.h"

namespace velkori::batchtest {
namespace {

using tooltest::NoiseTexture;
using tooltest::ReadPNG;

const std::string kUsage = "usage: velkori-batch [-j N] [-f FRAMES] [-r] [--force] PATH...\n";

// The last line of TEXT, without its newline.
std::string LastLine(const std::string& text) {
  const std::string body = text.substr(0, text.size() - (text.ends_with('\n') ? 1 : 0));
  return body.substr(body.rfind('\n') + 1);
}

// Expects a sheet of FRAMES frames of a SIDE x SIDE texture at REL.
void ExpectSheet(const Workspace& ws, const std::string& rel, uint32_t side, uint32_t frames) {
  ASSERT_TRUE(ws.IsFile(rel)) << rel;
  const auto png = ReadPNG(ws.Read(rel));
  EXPECT_EQ(png.error, "") << rel;
  EXPECT_EQ(png.width, side) << rel;
  EXPECT_EQ(png.height, side * frames) << rel;
}

void SetMtime(const Workspace& ws, const std::string& rel, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ws.Path(rel).c_str(), times, 0), 0) << rel;
}

// A texture of valid header (40 x 40) whose data ends early: velkori fails
// on it, after it has created the sheet. Its pixel count puts it in the
// middle of the batch below.
TEST(BatchFailure, FailingTextureInTheMiddleIsReportedAndItsSheetRemoved) {
  Workspace ws;
  const std::vector<uint32_t> sides{64, 48, 32, 24, 16};
  for (const uint32_t side : sides) {
    ws.Write("art/t" + std::to_string(side) + ".png", NoiseTexture(side, side, side));
  }
  Bytes bad = NoiseTexture(40, 40, 1);
  bad.resize(bad.size() / 2);
  ws.Write("art/bad.png", bad);
  ws.Write("copy/bad.png", bad);
  const RunResult direct = ws.Run({"copy/bad.png", "4"});
  ASSERT_EQ(direct.status, 1);
  ASSERT_FALSE(direct.out.empty());

  const RunResult r = RunBatch(ws, {"-j", "2", "-f", "4", "art"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "art/bad.png: " + direct.out);
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 5 written, 1 failed, 0 up to date, "))
      << r.err;
  EXPECT_FALSE(ws.Exists("art/bad_spinning.png"));
  for (const uint32_t side : sides) {
    ExpectSheet(ws, "art/t" + std::to_string(side) + "_spinning.png", side, 4);
  }
}

// A velkori that dies of a signal (here the CPU-time limit it inherits)
// gets a line that says so, and its partial sheet is removed.
TEST(BatchFailure, KilledChildIsReportedAndItsSheetRemoved) {
  Workspace ws;
  ws.Write("big.png", NoiseTexture(512, 512, 7));
  ws.Write("small.png", NoiseTexture(16, 16, 8));
  Batch batch(ws, Launch{{"-f", "128", "big.png", "small.png"}, {}, 1, ""});
  const RunResult r = batch.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "big.png: velkori was killed by SIGXCPU (CPU time limit exceeded)\n");
  EXPECT_FALSE(ws.Exists("big_spinning.png"));
  ExpectSheet(ws, "small_spinning.png", 16, 128);
}

TEST(BatchFailure, MissingPathIsReportedAndTheRestRuns) {
  Workspace ws;
  ws.Write("a.png", NoiseTexture(8, 8, 1));
  const RunResult r = RunBatch(ws, {"-f", "2", "nothere", "a.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "nothere: open nothere: no such file or directory\n");
  ExpectSheet(ws, "a_spinning.png", 8, 2);
}

TEST(BatchFolders, TakesTexturesOfFoldersAndWithRTheirSubfolders) {
  Workspace ws;
  ws.Write("art/a.png", NoiseTexture(8, 8, 1));
  ws.Write("art/old_spinning.png", NoiseTexture(8, 8, 2));  // a sheet: never a texture
  ws.Write("art/notes.txt", {'h', 'i'});
  ws.Write("art/sub/b.png", NoiseTexture(6, 6, 3));
  ws.Write("art/sub/deeper/c.png", NoiseTexture(4, 4, 4));
  ASSERT_EQ(symlink("sub", ws.Path("art/link").c_str()), 0);  // not followed
  const std::set<std::string> before = ws.Files();

  RunResult r = RunBatch(ws, {"-f", "2", "art"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  std::set<std::string> expected = before;
  expected.insert("art/a_spinning.png");
  EXPECT_EQ(ws.Files(), expected);

  r = RunBatch(ws, {"-r", "-f2", "art"});
  EXPECT_EQ(r.status, 0) << r.out;
  expected.insert({"art/sub/b_spinning.png", "art/sub/deeper/c_spinning.png"});
  EXPECT_EQ(ws.Files(), expected);
  ExpectSheet(ws, "art/sub/deeper/c_spinning.png", 4, 2);
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 2 written, 0 failed, 1 up to date, "))
      << r.err;
}

// A sheet newer than its texture is kept unless --force; an older one, or
// an empty one that an interrupted run may have left, is made again.
TEST(BatchSkip, NewerSheetsAreKeptUnlessForced) {
  Workspace ws;
  const Bytes keep{'k', 'e', 'e', 'p'};
  for (const std::string name : {"newer", "older", "empty"}) {
    ws.Write(name + ".png", NoiseTexture(8, 8, 5));
    SetMtime(ws, name + ".png", 1000000);
  }
  ws.Write("newer_spinning.png", keep);
  SetMtime(ws, "newer_spinning.png", 1000010);
  ws.Write("older_spinning.png", keep);
  SetMtime(ws, "older_spinning.png", 999990);
  ws.Write("empty_spinning.png", {});
  SetMtime(ws, "empty_spinning.png", 1000010);

  RunResult r = RunBatch(ws, {"-f", "3", "."});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ws.Read("newer_spinning.png"), keep);
  ExpectSheet(ws, "older_spinning.png", 8, 3);
  ExpectSheet(ws, "empty_spinning.png", 8, 3);
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 2 written, 0 failed, 1 up to date, "))
      << r.err;

  r = RunBatch(ws, {"--force", "-f", "3", "."});
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectSheet(ws, "newer_spinning.png", 8, 3);
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 3 written, 0 failed, 0 up to date, "))
      << r.err;
}

struct BadCase {
  std::vector<std::string> args;
  std::string reason;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  for (const std::string& a : c.args) {
    *os << '"' << a << "\" ";
  }
}

class BadArguments : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadArguments, ExitTwoWithTheReasonAndTheUsageLineTouchingNothing) {
  Workspace ws;
  ws.Write("art/a.png", NoiseTexture(8, 8, 1));
  const std::set<std::string> before = ws.Files();
  const RunResult r = RunBatch(ws, GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velkori-batch: " + GetParam().reason + "\n" + kUsage);
  EXPECT_EQ(ws.Files(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadArguments,
    ::testing::Values(BadCase{{}, "no texture or folder given"},
                      BadCase{{"-r", "--force"}, "no texture or folder given"},
                      BadCase{{"art", "-j"}, "-j needs a value"},
                      BadCase{{"-j", "0", "art"}, "-j needs a whole number from 1 on, not \"0\""},
                      BadCase{{"-jtwo", "art"}, "-j needs a whole number from 1 on, not \"two\""},
                      BadCase{{"-f", "-4", "art"}, "-f needs a whole number from 1 on, not \"-4\""},
                      BadCase{{"-f", "12abc", "art"},
                              "-f needs a whole number from 1 on, not \"12abc\""},
                      BadCase{{"-x", "art"}, "unknown option -x"},
                      BadCase{{"-rz", "art"}, "unknown option -z"},
                      BadCase{{"--frames", "4", "art"}, "unknown option --frames"}));

TEST(BatchHelp, HelpPrintsUsageOnStandardOutputAndExitsZero) {
  Workspace ws;
  ws.Write("a.png", NoiseTexture(8, 8, 1));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-x", "a.png", "--help"}}) {
    const RunResult r = RunBatch(ws, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(kUsage)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(ws.Exists("a_spinning.png"));
  }
}

// A path after "--" is a path even when it looks like an option.
TEST(BatchHelp, DoubleDashEndsTheOptions) {
  Workspace ws;
  ws.Write("-j.png", NoiseTexture(8, 8, 1));
  const RunResult r = RunBatch(ws, {"-f", "2", "--", "-j.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectSheet(ws, "-j_spinning.png", 8, 2);
}

// With standard error on a terminal the progress line is drawn there (and
// redrawn in place); failure lines still go to standard output alone.
TEST(BatchProgress, ProgressLineOnATerminalOnly) {
  Workspace ws;
  ws.Write("a.png", NoiseTexture(8, 8, 1));
  ws.Write("b.png", {'x'});
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  Batch batch(ws, Launch{{"-f", "2", "a.png", "b.png"}, {}, std::nullopt, ptsname(master)});
  std::string shown;
  char buf[4096];
  while (batch.Running()) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      shown.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 100) > 0;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    shown.append(buf, static_cast<size_t>(n));
  }
  close(master);
  const RunResult r = batch.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "b.png: image: unknown format\n");
  EXPECT_NE(shown.find("\rvelkori-batch: 0/2 done, 0 failed, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("velkori-batch: 1 written, 1 failed, 0 up to date, "), std::string::npos)
      << shown;
}

}  // namespace
}  // namespace velkori::batchtest

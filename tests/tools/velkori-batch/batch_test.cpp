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

const std::string kUsage =
    "usage: velkori-batch [-j N] [-f FRAMES] [-r] [-o DIR] [--force] PATH...\n";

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
// on it, after it has created its (temporary) sheet. Its pixel count puts it in the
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
// gets a line that says so, and its partial sheet is removed. The big
// texture needs several times the limit even in a Release build; the small
// one a fraction of it even under the sanitizers, whose thread start-up
// alone can take most of a second.
TEST(BatchFailure, KilledChildIsReportedAndItsSheetRemoved) {
  Workspace ws;
  ws.Write("big.png", NoiseTexture(768, 768, 7));
  ws.Write("small.png", NoiseTexture(16, 16, 8));
  Batch batch(ws, Launch{.args = {"-f", "128", "big.png", "small.png"}, .cpuLimit = 3});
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

// A folder's *.png files in any case are textures, but for the sheets of
// textures beside them; a lone X_spinning.png is a texture too.
TEST(BatchFolders, TakesTexturesOfFoldersAndWithRTheirSubfolders) {
  Workspace ws;
  ws.Write("art/a.png", NoiseTexture(8, 8, 1));
  ws.Write("art/Hero.PNG", NoiseTexture(8, 8, 9));
  ws.Write("art/b.Png", NoiseTexture(8, 8, 10));
  ws.Write("art/old_spinning.png", NoiseTexture(8, 8, 2));  // no old.png: a texture
  ws.Write("art/notes.txt", {'h', 'i'});
  ws.Write("art/sub/b.png", NoiseTexture(6, 6, 3));
  ws.Write("art/sub/deeper/c.png", NoiseTexture(4, 4, 4));
  ASSERT_EQ(symlink("sub", ws.Path("art/link").c_str()), 0);  // not followed
  const std::set<std::string> before = ws.Files();

  RunResult r = RunBatch(ws, {"-f", "2", "art"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  std::set<std::string> expected = before;
  expected.insert({"art/a_spinning.png", "art/Hero_spinning.png", "art/b_spinning.png",
                   "art/old_spinning_spinning.png"});
  EXPECT_EQ(ws.Files(), expected);

  // Run again, deeper: the sheets made are not taken as textures.
  r = RunBatch(ws, {"-r", "-f2", "art"});
  EXPECT_EQ(r.status, 0) << r.out;
  expected.insert({"art/sub/b_spinning.png", "art/sub/deeper/c_spinning.png"});
  EXPECT_EQ(ws.Files(), expected);
  ExpectSheet(ws, "art/sub/deeper/c_spinning.png", 4, 2);
  EXPECT_TRUE(
      LastLine(r.err).starts_with("velkori-batch: 2 written, 0 failed, 4 up to date, "
                                  "4 sheets of other textures left out, "))
      << r.err;
}

// velkori-batch *.png, run twice: the second run finds its own sheets
// among the arguments and leaves them out.
TEST(BatchFolders, SheetsNamedBesideTheirTexturesAreLeftOut) {
  Workspace ws;
  ws.Write("a.png", NoiseTexture(8, 8, 1));
  ws.Write("b.png", NoiseTexture(8, 8, 2));
  ASSERT_EQ(RunBatch(ws, {"-f", "2", "a.png", "b.png"}).status, 0);
  const RunResult r =
      RunBatch(ws, {"--force", "-f", "2", "a.png", "a_spinning.png", "b.png", "b_spinning.png"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ws.Files(),
            (std::set<std::string>{"a.png", "a_spinning.png", "b.png", "b_spinning.png"}));
  EXPECT_TRUE(LastLine(r.err).starts_with(
      "velkori-batch: 2 written, 0 failed, 0 up to date, 2 sheets of other textures left out, "))
      << r.err;
}

TEST(BatchFolders, EmptyFolderIsSaid) {
  Workspace ws;
  ws.Write("art/notes.txt", {'h', 'i'});
  const RunResult r = RunBatch(ws, {"art"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("velkori-batch: no textures found in art\n")) << r.err;
}

// With -o the sheets go below the folder given, mirroring the subfolders
// of each folder named; the textures' folders get nothing.
TEST(BatchFolders, OutputFolderMirrorsSubfolders) {
  Workspace ws;
  ws.Write("art/a.png", NoiseTexture(8, 8, 1));
  ws.Write("art/sub/b.png", NoiseTexture(6, 6, 2));
  ws.Write("one.png", NoiseTexture(4, 4, 3));
  const std::set<std::string> before = ws.Files();
  RunResult r = RunBatch(ws, {"-r", "-f", "2", "-o", "out", "art", "one.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> expected = before;
  expected.insert({"out/a_spinning.png", "out/sub/b_spinning.png", "out/one_spinning.png"});
  EXPECT_EQ(ws.Files(), expected);
  ExpectSheet(ws, "out/sub/b_spinning.png", 6, 2);
  // Up to date there next time; the output folder inside the folder named
  // is no source of textures.
  r = RunBatch(ws, {"-r", "-f", "2", "--output=art/out", "art"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = RunBatch(ws, {"-r", "-f", "2", "--output", "art/out", "art"});
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 0 written, 0 failed, 2 up to date, "))
      << r.err;
  EXPECT_EQ(Temporaries(ws), std::set<std::string>{});
}

// Names that velkori would read as options are passed as paths.
TEST(BatchNames, TexturesNamedLikeOptionsGetTheirSheets) {
  Workspace ws;
  for (const std::string name : {"--help", "-h", "--version"}) {
    ws.Write("art/" + name, NoiseTexture(8, 8, 1));
  }
  ws.Write("-h.png", NoiseTexture(8, 8, 2));
  const RunResult r =
      RunBatch(ws, {"-f", "2", "--", "art/--help", "art/-h", "art/--version", "-h.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string sheet : {"art/--help_spinning.png", "art/-h_spinning.png",
                                  "art/--version_spinning.png", "-h_spinning.png"}) {
    ExpectSheet(ws, sheet, 8, 2);
  }
  // Named bare, from inside the folder, too (velkori alone would print its help).
  Workspace bare;
  bare.Write("--help", NoiseTexture(8, 8, 3));
  const RunResult b = RunBatch(bare, {"--", "--help"});
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  ExpectSheet(bare, "--help_spinning.png", 8, 16);
}

// Two textures with one sheet: the second is reported; one texture named
// twice runs once.
TEST(BatchNames, SecondTextureWithTheSameSheetIsReported) {
  Workspace ws;
  ws.Write("a", NoiseTexture(8, 8, 1));
  ws.Write("a.png", NoiseTexture(6, 6, 2));
  const RunResult r = RunBatch(ws, {"-f", "2", "a", "a.png", "./a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a.png: velkori-batch: a_spinning.png is already the sheet of a\n");
  ExpectSheet(ws, "a_spinning.png", 8, 2);
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 1 written, 1 failed, ")) << r.err;
}

// A texture whose path is a link to its own sheet: replacing the sheet
// would lose it.
TEST(BatchNames, SheetThatIsTheTextureIsRefused) {
  Workspace ws;
  ws.Write("t_spinning.png", NoiseTexture(8, 8, 1));
  ASSERT_EQ(symlink("t_spinning.png", ws.Path("t.png").c_str()), 0);
  const Bytes before = ws.Read("t_spinning.png");
  const RunResult r = RunBatch(ws, {"-f", "2", "t.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "t.png: velkori-batch: the sheet t_spinning.png would overwrite its texture t.png\n");
  EXPECT_EQ(ws.Read("t_spinning.png"), before);
}

// A 45-byte PNG whose header claims 4294967295 x 4294967295: the batch
// weighs it without overflowing (UndefinedBehaviorSanitizer watches) and
// reports velkori's line.
TEST(BatchNames, HugeHeaderIsWeighedWithoutOverflow) {
  Workspace ws;
  Bytes ihdr;
  tooltest::PutU32(ihdr, 4294967295u);
  tooltest::PutU32(ihdr, 4294967295u);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  Bytes huge(std::begin(tooltest::kSignature), std::end(tooltest::kSignature));
  tooltest::PutChunk(huge, "IHDR", ihdr);
  tooltest::PutChunk(huge, "IEND", {});
  ASSERT_EQ(huge.size(), 45u);
  ws.Write("huge.png", huge);
  ws.Write("copy/huge.png", huge);
  ws.Write("huge_spinning.png", huge);  // newer, and whole: still not its sheet
  const RunResult direct = ws.Run({"copy/huge.png", "4"});
  ASSERT_EQ(direct.status, 1);
  const RunResult r = RunBatch(ws, {"-f", "4", "huge.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "huge.png: " + direct.out);
  EXPECT_EQ(ws.Read("huge_spinning.png"), huge);
}

// Only a whole sheet of the frames asked for, newer than its texture, is
// up to date and kept unless --force; every other one is made again.
TEST(BatchSkip, UpToDateMeansNewerWholeAndTheSameFrames) {
  Workspace ws;
  ws.Write("model.png", NoiseTexture(8, 8, 5));
  ASSERT_EQ(ws.Run({"model.png", "3"}).status, 0);
  const Bytes three = ws.Read("model_spinning.png");
  ASSERT_EQ(ws.Run({"model.png", "4"}).status, 0);
  const Bytes four = ws.Read("model_spinning.png");
  Bytes cut = three;
  cut.resize(cut.size() - 12);  // all but IEND
  struct Case {
    std::string name;
    Bytes sheet;
    time_t mtime;
  };
  const std::vector<Case> cases{{"kept", three, 1000010},
                                {"older", three, 999990},
                                {"frames", four, 1000010},
                                {"cut", cut, 1000010},
                                {"empty", {}, 1000010}};
  for (const Case& c : cases) {
    ws.Write(c.name + ".png", NoiseTexture(8, 8, 5));
    SetMtime(ws, c.name + ".png", 1000000);
    ws.Write(c.name + "_spinning.png", c.sheet);
    SetMtime(ws, c.name + "_spinning.png", c.mtime);
  }
  RunResult r =
      RunBatch(ws, {"-f", "3", "kept.png", "older.png", "frames.png", "cut.png", "empty.png"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ws.Read("kept_spinning.png"), three);
  for (const Case& c : cases) {
    ExpectSheet(ws, c.name + "_spinning.png", 8, 3);
  }
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 4 written, 0 failed, 1 up to date, "))
      << r.err;

  r = RunBatch(ws, {"--force", "-f", "3", "kept.png"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(LastLine(r.err).starts_with("velkori-batch: 1 written, 0 failed, 0 up to date, "))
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
                      BadCase{{"--frames", "4", "art"}, "unknown option --frames"},
                      BadCase{{"art", "-o"}, "-o needs a value"},
                      BadCase{{"art", "--output"}, "--output needs a value"},
                      BadCase{{"--output=", "art"}, "--output needs a folder"},
                      BadCase{{"--outputs=x", "art"}, "unknown option --outputs"}));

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
  const RunResult r = RunBatch(ws, {"a.png", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "velkori-batch " VELKORI_VERSION "\n");
  EXPECT_FALSE(ws.Exists("a_spinning.png"));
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
  Batch batch(ws, Launch{.args = {"-f", "2", "a.png", "b.png"}, .errPath = ptsname(master)});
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
  EXPECT_NE(shown.find("\rvelkori-batch: 0/2 done (0%), 0 failed, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("velkori-batch: 1 written, 1 failed, 0 up to date, "), std::string::npos)
      << shown;
}

}  // namespace
}  // namespace velkori::batchtest

// The batch's file rules without running it: header arithmetic at the
// limits of what a header can claim, the names of temporaries, and where
// outputs go.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "tools/velkori-batch/headers.h"
#include "tools/velkori-batch/naming.h"
#include "tools/velkori-batch/temporary.h"

namespace velkori::batch {
namespace {

// Feeds made-up inputs to the naming and header functions and compares the plain return values.
// Facts builds the header records for the arithmetic tests, while two tables drive the
// parameterised suites, one row per test case. The tests create no files, so the paths in the
// tables are only strings.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kSide = 4294967295u;

// Describes an intact PNG of the given size; a test that needs a damaged one spoils a single field
// afterwards.
PngFacts Facts(uint64_t w, uint64_t h) {
  PngFacts f;
  f.regular = true;
  f.size = PngSize{w, h};
  f.endsWithIend = true;
  return f;
}

TEST(HeaderArithmetic, WorkSaturatesAtTheLargestHeader) {
  // The area alone, 2^64 - 2^33 + 1, fits uint64_t but is above kMax, so one frame already
  // saturates.
  EXPECT_EQ(workOf(Facts(kSide, kSide), 1), kMax);
  EXPECT_EQ(workOf(Facts(kSide, kSide), 16), kMax);
  // 2^32 pixels x 16 frames is exactly 2^36: large work below the limit must not be clamped.
  EXPECT_EQ(workOf(Facts(65536, 65536), 16), int64_t{1} << 36);
  EXPECT_EQ(workOf(Facts(kSide, 1), kMax), kMax);
  EXPECT_EQ(saturatingAdd(kMax, kMax), kMax);
}

TEST(HeaderArithmetic, SheetHeightThatOverflowsMatchesNothing) {
  // 2^32 - 1 rows x 2^33 frames wraps to 2^64 - 2^33 in 64 bits; a check
  // that wrapped could take a crafted sheet for a whole one.
  const PngFacts texture = Facts(8, kSide);
  EXPECT_FALSE(isWholeSheetOf(Facts(8, kSide), texture, int64_t{1} << 33));
  // With one frame the sheet is as high as the texture, so the same facts now match.
  EXPECT_TRUE(isWholeSheetOf(Facts(8, kSide), texture, 1));
  PngFacts cut = Facts(8, kSide);
  cut.endsWithIend = false;
  EXPECT_FALSE(isWholeSheetOf(cut, texture, 1));
}

struct NameCase {
  const char* name;
  // The process id taken from the name, or nullopt when the name is not a batch temporary's.
  std::optional<pid_t> owner;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class TemporaryNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(TemporaryNames, Owner) { EXPECT_EQ(temporaryOwner(GetParam().name), GetParam().owner); }

// The first number is the owner; the second must be present but does not change the result, as
// 123-0 and 123-7 show.
INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryNames,
    ::testing::Values(NameCase{".a.velkori-tmp-123-0_spinning.png", 123},
                      NameCase{".a.velkori-tmp-123-7.texture", 123},
                      NameCase{".a.b.velkori-tmp-9-12_spinning_0.png", 9},
                      NameCase{"a.velkori-tmp-123-0_spinning.png", std::nullopt},  // not hidden
                      NameCase{".a.velkori-tmp-123-0.png", std::nullopt},  // not a batch's suffix
                      NameCase{".a.velkori-tmp-x-0.texture", std::nullopt},
                      NameCase{".a.velkori-tmp-123.texture", std::nullopt},
                      NameCase{".velkori-tmp-123-0.texture", std::nullopt},
                      NameCase{".a_spinning.png", std::nullopt}));

struct PathCase {
  const char* texture;
  const char* rel;
  // Empty puts the output beside the texture; otherwise rel goes between this folder and the file
  // name.
  const char* dir;
  const char* output;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.texture << " in " << c.dir; }

class OutputPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(OutputPaths, Sheet) {
  const PathCase& c = GetParam();
  EXPECT_EQ(outputPathFor(OutputNaming{c.dir}, c.texture, c.rel, kSheetSuffix), c.output);
}

// Only the file name's last extension goes, in either case: a.tar.png keeps a.tar, and the dot in
// art.old stays. The slash ending "out/" is not doubled.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputPaths,
    ::testing::Values(PathCase{"art/wheel.png", "", "", "art/wheel_spinning.png"},
                      PathCase{"art.old/wheel", "", "", "art.old/wheel_spinning.png"},
                      PathCase{".png", "", "", "_spinning.png"},
                      PathCase{"art/sub/a.PNG", "sub", "out", "out/sub/a_spinning.png"},
                      PathCase{"/x/a.png", "", "out/", "out/a_spinning.png"},
                      PathCase{"a.tar.png", "", "/o", "/o/a.tar_spinning.png"}));

}  // namespace
}  // namespace velkori::batch

// How velkori-batch shares its processors: the share of one child as a
// table, and whole batches played through the same rules.
#include "tools/velkori-batch/share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <vector>

namespace velkori::batch {
namespace {

// Checks shareFor against a table and then in a simulated batch, where no process runs and time is
// only a number. play keeps the state a batch would have: it asks shareFor for the next texture's
// share, takes that many processors with takeProcessors, and when nothing more can start jumps to
// the earliest end and returns them with giveBack. The list of free processors passes through both
// functions and has to stay in ascending order.
struct ShareCase {
  const char* label;
  ShareInput in;
  int64_t share;
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.label; }

class ShareTable : public ::testing::TestWithParam<ShareCase> {};

// An equal part is rounded up: 15 free for 14 textures gives 2, and with -j 4 it is 15 / 4 = 3.75,
// so 4. A texture with more of the pending work gets its part by work instead: 600 of 1000 is 9 of
// 15 processors, and 2.4 of 4 gives 2.
TEST_P(ShareTable, Share) { EXPECT_EQ(shareFor(GetParam().in), GetParam().share); }

// Fields: free, running, cap, pending, jobWork, pendingWork.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareTable,
    ::testing::Values(
        ShareCase{"many equal textures: one processor each", {15, 0, 15, 100, 10, 1000}, 1},
        ShareCase{"one fewer texture than free processors: the largest gets two",
                  {15, 0, 15, 14, 10, 140},
                  2},
        ShareCase{"the last texture gets every free processor", {6, 9, 15, 1, 10, 10}, 6},
        ShareCase{"two left, five free: three then two", {5, 10, 15, 2, 10, 20}, 3},
        ShareCase{"-j 4 on 15: a quarter each, rounded up", {15, 0, 4, 100, 10, 1000}, 4},
        ShareCase{"-j 4, three running, the rest free", {3, 3, 4, 50, 10, 500}, 3},
        ShareCase{"a texture holding 60% of the work gets 60% of the machine",
                  {15, 0, 15, 40, 60'000'000, 100'000'000},
                  9},
        ShareCase{"its part by work of what is free", {4, 11, 15, 40, 60'000'000, 100'000'000}, 2},
        // Two 512 x 512 textures and 98 of 32 x 32, 16 frames each: by pixels
        // alone the first would take 6 processors, while the small ones' 98
        // starts cost as much again as their pixels.
        ShareCase{"starts count: two large among many small textures",
                  {15, 0, 15, 100, 4'194'304, 2 * 4'194'304 + 98 * 16'384},
                  4},
        ShareCase{"no processor free", {0, 15, 15, 10, 10, 100}, 0},
        ShareCase{"cap reached with processors free", {11, 4, 4, 10, 10, 100}, 0},
        ShareCase{"nothing pending", {15, 0, 15, 0, 0, 0}, 0},
        ShareCase{"textures of no pixels still get one", {15, 0, 15, 30, 0, 0}, 1}),
    [](const auto& info) { return std::to_string(info.index); });

// A whole batch on P processors with -j CAP: the largest textures start
// first, each on its share; a child takes time proportional to its work
// over its processors. Checks at every start that the shares are disjoint,
// within the machine, and that no processor stays idle while a texture
// could start.
struct Played {
  int64_t idleWhileWaiting = 0;  // starts that were refused with processors free and cap unmet
  int64_t mostHeld = 0;          // processors held at once
  int64_t started = 0;
};

// processors and cap must be at least 1, so that a texture can start whenever nothing runs and
// min_element below finds a child.
Played play(const std::vector<int64_t>& work, int processors, int64_t cap) {
  std::vector<int> all(static_cast<size_t>(processors));
  std::iota(all.begin(), all.end(), 0);
  std::vector<int> free = all;
  struct Running {
    double end;
    std::vector<int> cpus;
  };
  std::vector<Running> running;
  int64_t pendingWork = std::accumulate(work.begin(), work.end(), int64_t{0});
  size_t next = 0;
  double now = 0;
  Played p;
  while (next < work.size() || !running.empty()) {
    while (next < work.size()) {
      // The counts still include the texture about to start, so the last one makes up all of the
      // pending work.
      const ShareInput in{
          std::ssize(free), std::ssize(running), cap, std::ssize(work) - static_cast<int64_t>(next),
          work[next],       pendingWork};
      const int64_t n = shareFor(in);
      if (n == 0) {
        p.idleWhileWaiting += !free.empty() && std::ssize(running) < cap ? 1 : 0;
        break;
      }
      std::vector<int> cpus = takeProcessors(free, n);
      // takeProcessors hands out fewer when fewer are free, so the count is checked.
      EXPECT_EQ(std::ssize(cpus), n);
      pendingWork -= work[next];
      running.push_back({now + static_cast<double>(work[next]) / static_cast<double>(n), cpus});
      ++next;
      ++p.started;
      std::vector<int> held;
      for (const Running& r : running) {
        held.insert(held.end(), r.cpus.begin(), r.cpus.end());
      }
      std::sort(held.begin(), held.end());
      // Once sorted, a processor held by two children would stand next to itself.
      EXPECT_TRUE(std::adjacent_find(held.begin(), held.end()) == held.end());
      EXPECT_LE(std::ssize(held) + std::ssize(free), processors);
      p.mostHeld = std::max<int64_t>(p.mostHeld, std::ssize(held));
    }
    // The child that ends first gives its processors back.
    auto first = std::min_element(running.begin(), running.end(),
                                  [](const Running& a, const Running& b) { return a.end < b.end; });
    now = first->end;
    // Before the erase, which destroys the child's list.
    giveBack(free, first->cpus);
    EXPECT_TRUE(std::is_sorted(free.begin(), free.end()));
    running.erase(first);
  }
  EXPECT_EQ(std::ssize(free), processors);
  return p;
}

TEST(SharePlay, ManyTexturesFillTheMachineWithoutOverlap) {
  std::vector<int64_t> work;
  for (int i = 0; i < 100; ++i) {
    const int64_t side = 512 - int64_t{4} * i;
    work.push_back(side * side);
  }
  for (const int64_t cap : {int64_t{15}, int64_t{4}, int64_t{1}}) {
    const Played p = play(work, 15, cap);
    EXPECT_EQ(p.started, 100);
    EXPECT_EQ(p.idleWhileWaiting, 0) << "cap " << cap;
    // Even one child at a time fills the machine, because a lower cap raises each share. With cap
    // 4 the first shares are 4, 4, 4 and 3.
    EXPECT_EQ(p.mostHeld, 15) << "cap " << cap;
  }
}

TEST(SharePlay, OneHugeTextureGetsMostOfTheMachine) {
  // Pixels times 16 frames, as the batch counts them.
  std::vector<int64_t> work{int64_t{4096} * 4096 * 16};
  for (int i = 0; i < 30; ++i) {
    work.push_back(int64_t{64} * 64 * 16);
  }
  std::vector<int> free{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const int64_t pendingWork = std::accumulate(work.begin(), work.end(), int64_t{0});
  EXPECT_EQ(shareFor({15, 0, 15, 31, work[0], pendingWork}), 15);
  EXPECT_EQ(play(work, 15, 15).started, 31);
}

TEST(ShareProcessors, TakesTheHighestAndGivesBackInOrder) {
  std::vector<int> free{1, 3, 4, 8};
  EXPECT_EQ(takeProcessors(free, 2), (std::vector<int>{4, 8}));
  EXPECT_EQ(free, (std::vector<int>{1, 3}));
  // Asking for more than is free yields what there is.
  EXPECT_EQ(takeProcessors(free, 5), (std::vector<int>{1, 3}));
  EXPECT_TRUE(free.empty());
  giveBack(free, {8, 1});
  giveBack(free, {3});
  EXPECT_EQ(free, (std::vector<int>{1, 3, 8}));
}

TEST(ShareProcessors, OwnProcessorsAreTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const std::vector<int> own = ownProcessors();
  // The count alone would pass wrong numbers, and membership alone a missing processor.
  EXPECT_EQ(std::ssize(own), CPU_COUNT(&set));
  for (const int cpu : own) {
    EXPECT_TRUE(CPU_ISSET(cpu, &set)) << cpu;
  }
}

}  // namespace
}  // namespace velkori::batch

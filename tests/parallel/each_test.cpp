// Each: every index exactly once, on the caller and the pool, with the
// writes visible when it returns; failures come back to the caller after
// every call has ended; calls from inside the pool and from several threads
// at once complete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/parallel.h"

namespace velkori::parallel {
namespace {

class EachCount : public ::testing::TestWithParam<int64_t> {};

TEST_P(EachCount, CallsEveryIndexOnce) {
  const int64_t count = GetParam();
  std::vector<std::atomic<int>> seen(static_cast<size_t>(count > 0 ? count : 0));
  std::vector<int64_t> written(seen.size(), -1);
  std::atomic<int64_t> calls{0};
  Each(count, [&](int64_t i) {
    ASSERT_GE(i, 0);
    ASSERT_LT(i, count);
    seen[static_cast<size_t>(i)].fetch_add(1);
    written[static_cast<size_t>(i)] = i * 3;  // plain writes, published by Each
    calls.fetch_add(1);
  });
  EXPECT_EQ(calls.load(), count > 0 ? count : 0);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].load(), 1) << "index " << i;
    EXPECT_EQ(written[i], static_cast<int64_t>(i) * 3) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, EachCount,
                         ::testing::Values(-3, 0, 1, 2, 3, 15, 16, 17, 100, 1000, 20000));

TEST(Each, TheFirstFailureReachesTheCallerAfterEveryCallEnds) {
  std::atomic<int64_t> running{0};
  std::atomic<int64_t> ended{0};
  bool caught = false;
  try {
    Each(500, [&](int64_t i) {
      running.fetch_add(1);
      if (i == 7) {
        running.fetch_sub(1);
        ended.fetch_add(1);
        throw std::runtime_error("seven");
      }
      std::this_thread::yield();
      running.fetch_sub(1);
      ended.fetch_add(1);
    });
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "seven";
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(running.load(), 0) << "a call was still running when Each returned";
  EXPECT_LE(ended.load(), 500);
}

TEST(Each, InsideLineRunsOnTheWorkersOwnThread) {
  // Line hands its ranges to the pool; an Each from there must not wait for
  // the pool it is running on.
  const int64_t procs = Procs();
  const int64_t length = procs * (procs + 1) + 5;
  std::vector<std::atomic<int64_t>> sums(static_cast<size_t>(length));
  Line(length, [&](int64_t start, int64_t end) {
    for (int64_t y = start; y < end; ++y) {
      const std::thread::id self = std::this_thread::get_id();
      Each(50, [&](int64_t i) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        sums[static_cast<size_t>(y)].fetch_add(i);
      });
    }
  });
  for (const auto& s : sums) {
    EXPECT_EQ(s.load(), 50 * 49 / 2);
  }
}

TEST(Each, LineInsideRunsAsOneCallOnTheThreadOfEachIndex) {
  // Several frames at once, each turned by Line: every index's Line is one
  // call (0, length) on the thread running that index, the caller's
  // included, so no index waits for pool threads busy with the others.
  const int64_t procs = Procs();
  const int64_t length = procs * (procs + 1) + 5;
  constexpr int64_t kCount = 40;
  std::vector<std::atomic<int>> lineCalls(kCount);
  std::atomic<bool> elsewhere{false};
  Each(kCount, [&](int64_t i) {
    const std::thread::id self = std::this_thread::get_id();
    Line(length, [&](int64_t start, int64_t end) {
      EXPECT_EQ(start, 0);
      EXPECT_EQ(end, length);
      elsewhere = elsewhere || std::this_thread::get_id() != self;
      lineCalls[static_cast<size_t>(i)].fetch_add(1);
    });
  });
  EXPECT_FALSE(elsewhere.load());
  for (const auto& n : lineCalls) {
    EXPECT_EQ(n.load(), 1);
  }
  // Outside Each, the same Line spreads over the pool again.
  std::atomic<int> calls{0};
  Line(length, [&](int64_t, int64_t) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load() > 1, procs > 1);
}

TEST(Each, CallsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int64_t kCount = 3000;
  std::vector<int64_t> totals(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&totals, t] {
      std::atomic<int64_t> sum{0};
      for (int round = 0; round < 20; ++round) {
        Each(kCount, [&](int64_t i) { sum.fetch_add(i + t); });
      }
      totals[static_cast<size_t>(t)] = sum.load();
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(totals[static_cast<size_t>(t)], 20 * (kCount * (kCount - 1) / 2 + kCount * t));
  }
}

}  // namespace
}  // namespace velkori::parallel

/*
 * Checks how rows are cut into ranges, how many workers the process may use, and how Line spreads
 * those ranges over threads. Cut is tested on its own, by worked examples and by a sweep, and the
 * Line tests then take its output as the split they expect. Record gathers the calls of one Line
 * run, and row counts are derived from Procs(), so they reach the worker path whatever the
 * affinity set holds. Tests that need workers skip themselves when that set has fewer than two
 * processors.
 */
#include "parallel/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkori::parallel {
namespace {

// ---------------------------------------------------------------- Cut

// count ranges of size rows each, cut downward from end.
std::vector<Range> Down(int64_t end, int64_t size, int64_t count) {
  std::vector<Range> out;
  for (int64_t i = 0; i < count; ++i) {
    // Each range ends where the one before it started, so there are no gaps: Down(100, 12, 8)
    // gives {88, 100}, {76, 88} and so on down to {4, 16}.
    out.push_back({end - size * (i + 1), end - size * i});
  }
  return out;
}

struct CutCase {
  int64_t length;
  int64_t procs;
  std::vector<Range> want;  // empty: one call on the calling thread
};

class CutTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTable, GivesTheRangesInStartOrder) {
  const CutCase& c = GetParam();
  // Vector equality is sensitive to order, so the right ranges in another order fail too.
  EXPECT_EQ(Cut(c.length, c.procs), c.want);
}

std::vector<Range> Hundred() {
  auto r = Down(100, 12, 8);
  // 100 / 8 is 12 with 4 left over: eight full ranges reach down to row 4, and the remainder
  // becomes a ninth range at the bottom.
  r.push_back({0, 4});
  return r;
}

// Several cases sit on either side of the point where length / procs first exceeds procs: 71 / 8
// is 8, so there is no split, while 72 / 8 is 9 and gives eight ranges. 271 and 272 do the same
// for 16.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, CutTable,
    ::testing::Values(CutCase{10, 2, {{5, 10}, {0, 5}}}, CutCase{7, 2, {{4, 7}, {1, 4}, {0, 1}}},
                      CutCase{5, 2, {}}, CutCase{10, 4, {}}, CutCase{16, 4, {}},
                      CutCase{20, 4, {{15, 20}, {10, 15}, {5, 10}, {0, 5}}},
                      CutCase{23, 4, {{18, 23}, {13, 18}, {8, 13}, {3, 8}, {0, 3}}},
                      CutCase{64, 8, {}}, CutCase{71, 8, {}}, CutCase{72, 8, Down(72, 9, 8)},
                      CutCase{100, 8, Hundred()}, CutCase{1080, 8, Down(1080, 135, 8)},
                      CutCase{271, 16, {}}, CutCase{272, 16, Down(272, 17, 16)},
                      CutCase{1000, 1, {}}, CutCase{0, 8, {}}, CutCase{-5, 8, {}},
                      CutCase{6, 2, {{3, 6}, {0, 3}}}, CutCase{1000, 0, {}},
                      CutCase{1000, -3, {}}));

// Every length and worker count: the ranges cover each row once, from the top
// down, with full ranges of partSize rows and at most one short range at 0.
TEST(Cut, EveryLengthAndProcs) {
  for (int64_t procs = -1; procs <= 20; ++procs) {
    for (int64_t length = -3; length <= 320; ++length) {
      SCOPED_TRACE("length " + std::to_string(length) + ", procs " + std::to_string(procs));
      const std::vector<Range> ranges = Cut(length, procs);
      // The test of procs must come first, since it keeps a count of 0 out of the division.
      // Lengths of 0 and below also land here, as their quotient is never above a positive procs.
      const bool single = procs <= 1 || length / procs <= procs;
      if (single) {
        EXPECT_TRUE(ranges.empty());
        continue;
      }
      const int64_t partSize = length / procs;
      const int64_t r = length % procs;
      ASSERT_EQ(static_cast<int64_t>(ranges.size()), r == 0 ? procs : procs + 1);
      // The end the next range must have; comparing it each time rules out both gaps and overlaps.
      int64_t next = length;
      for (const Range& range : ranges) {
        EXPECT_EQ(range.End, next);
        EXPECT_LT(range.Start, range.End);
        if (range.Start != 0) {
          EXPECT_EQ(range.End - range.Start, partSize);
        } else {
          // A range at 0 is full when the division is exact and short otherwise, hence at most
          // partSize.
          EXPECT_LE(range.End - range.Start, partSize);
          if (r > 0) {
            EXPECT_EQ(range.End, r);
            EXPECT_LT(range.End, procs);
          }
        }
        next = range.Start;
      }
      EXPECT_EQ(next, 0);
    }
  }
}

// ---------------------------------------------------------------- Procs

TEST(Procs, IsTheAffinitySetSize) {
  // Far more bits than a plain cpu_set_t has, because sched_getaffinity fails when the mask is
  // smaller than the kernel's.
  constexpr int kCpus = 1 << 16;
  cpu_set_t* set = CPU_ALLOC(kCpus);
  ASSERT_NE(set, nullptr);
  const size_t size = CPU_ALLOC_SIZE(kCpus);
  CPU_ZERO_S(size, set);
  ASSERT_EQ(sched_getaffinity(0, size, set), 0);
  const int64_t count = CPU_COUNT_S(size, set);
  CPU_FREE(set);
  EXPECT_EQ(Procs(), std::max<int64_t>(count, 1));
}

// ---------------------------------------------------------------- Line

struct Call {
  int64_t start;
  int64_t end;
  std::thread::id thread;
};

// Runs Line and records every call of fn.
std::vector<Call> Record(int64_t length) {
  // Workers may call fn at the same time, so the lock guards the vector; calls end up in the order
  // they got the lock, not in row order.
  std::mutex mu;
  std::vector<Call> calls;
  Line(length, [&](int64_t start, int64_t end) {
    const std::lock_guard<std::mutex> lock(mu);
    calls.push_back({start, end, std::this_thread::get_id()});
  });
  return calls;
}

// The smallest row count that takes the worker path here.
int64_t WorkerLength() { return Procs() * (Procs() + 1); }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test itself would carry on.
#define SKIP_WITHOUT_WORKERS()                                                    \
  if (Procs() < 2) {                                                              \
    GTEST_SKIP() << "one processor in the affinity set: Line never uses workers"; \
  }

class SingleCall : public ::testing::TestWithParam<int64_t> {};

TEST_P(SingleCall, RunsOnceOnTheCallingThread) {
  // With 8 processors -1 becomes 71 rows, the longest length that is not split.
  const int64_t length = GetParam() == -1 ? WorkerLength() - 1 : GetParam();
  const std::vector<Call> calls = Record(length);
  ASSERT_EQ(calls.size(), 1u);
  // Lengths of 0 and -5 still bring one call, as (0, 0) and (0, -5), so fn has to cope with an end
  // that is not above its start.
  EXPECT_EQ(calls[0].start, 0);
  EXPECT_EQ(calls[0].end, length);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

// -1 stands for one row fewer than the worker path needs.
INSTANTIATE_TEST_SUITE_P(Lengths, SingleCall, ::testing::Values(0, -5, 1, -1));

TEST(Line, ExceptionOnTheCallingThreadPropagates) {
  // Three rows are too few to split even for two workers, which need 6, so this holds on any
  // machine without a skip.
  EXPECT_THROW(Line(3, [](int64_t, int64_t) { throw std::runtime_error("x"); }),
               std::runtime_error);
}

class WorkerPath : public ::testing::TestWithParam<int64_t> {};

// The ranges of Cut, each once, none on the calling thread, and every row
// that a worker wrote visible afterwards.
TEST_P(WorkerPath, RunsTheRangesOfCutOnOtherThreads) {
  SKIP_WITHOUT_WORKERS();
  const int64_t length = WorkerLength() + GetParam();
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<int64_t> rows(static_cast<size_t>(length), 0);
  Line(length, [&](int64_t start, int64_t end) {
    for (int64_t y = start; y < end; ++y) {
      // The ranges are disjoint, so plain elements need no lock. Adding rather than assigning
      // makes a row that ran twice show up as 2 * (y + 1).
      rows[static_cast<size_t>(y)] += y + 1;
    }
    const std::lock_guard<std::mutex> lock(mu);
    calls.push_back({start, end, std::this_thread::get_id()});
  });
  for (int64_t y = 0; y < length; ++y) {
    ASSERT_EQ(rows[static_cast<size_t>(y)], y + 1) << "row " << y;
  }
  std::vector<Range> got;
  for (const Call& c : calls) {
    EXPECT_NE(c.thread, std::this_thread::get_id());
    got.push_back({c.start, c.end});
  }
  std::vector<Range> want = Cut(length, Procs());
  auto byStart = [](const Range& a, const Range& b) { return a.Start < b.Start; };
  // Workers finish in no fixed order, so both lists are sorted before they are compared.
  std::sort(got.begin(), got.end(), byStart);
  std::sort(want.begin(), want.end(), byStart);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Extra, WorkerPath, ::testing::Values(0, 1, 7, 1000, 100003));

// The same few threads serve every call: no thread is started per call.
TEST(Line, ReusesAFixedPool) {
  SKIP_WITHOUT_WORKERS();
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    for (const Call& c : Record(WorkerLength() + i)) {
      threads.insert(c.thread);
    }
  }
  // Cut may give Procs() + 1 ranges, as 73 rows do for 8 workers, so the bound also means that
  // threads take further ranges when they are done.
  EXPECT_LE(static_cast<int64_t>(threads.size()), Procs());
}

// The first exception reaches the caller, and only after every other range
// has run to its end.
TEST(Line, RethrowsAfterEveryRangeEnded) {
  SKIP_WITHOUT_WORKERS();
  const int64_t length = WorkerLength() + 3;
  const auto ranges = static_cast<int64_t>(Cut(length, Procs()).size());
  std::atomic<int64_t> finished{0};
  std::atomic<int64_t> thrown{0};
  try {
    Line(length, [&](int64_t start, int64_t) {
      // Picks the bottom range and the top one: with 8 processors there are 75 rows in ranges of
      // 9, so those starting at 0 and 66 throw.
      if (start == 0 || start == length - length / Procs()) {
        thrown.fetch_add(1);
        throw std::runtime_error("range at " + std::to_string(start));
      }
      // The delay keeps the other ranges running after the throws, so a Line that returned early
      // would leave finished too low.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished.fetch_add(1);
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // Either of the two exceptions may come first, so only their common prefix is checked.
    EXPECT_EQ(std::string(e.what()).rfind("range at ", 0), 0u) << e.what();
  }
  EXPECT_EQ(thrown.load(), 2);
  EXPECT_EQ(finished.load(), ranges - 2);
  // The pool is still whole afterwards.
  EXPECT_EQ(Record(length).size(), static_cast<size_t>(ranges));
}

TEST(Line, ConcurrentCallersEachGetTheirRows) {
  SKIP_WITHOUT_WORKERS();
  constexpr int kCallers = 6;
  const int64_t length = WorkerLength() + 101;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int t = 0; t < kCallers; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::vector<int64_t> rows(static_cast<size_t>(length), 0);
        // Differs for each caller and round, 2005 for caller 2 in round 5, so rows written on
        // behalf of another call would stand out.
        const int64_t mark = t * 1000 + round;
        Line(length, [&](int64_t start, int64_t end) {
          for (int64_t y = start; y < end; ++y) {
            rows[static_cast<size_t>(y)] += mark;
          }
        });
        for (int64_t v : rows) {
          if (v != mark) {
            bad.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& t : callers) {
    t.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

// A call from inside a range runs there as one call instead of waiting on the
// pool that is running it.
TEST(Line, NestedCallRunsOnTheWorker) {
  SKIP_WITHOUT_WORKERS();
  const int64_t length = WorkerLength();
  std::atomic<int> wrong{0};
  std::atomic<int64_t> innerRows{0};
  Line(length, [&](int64_t start, int64_t end) {
    const std::thread::id outer = std::this_thread::get_id();
    Line(length, [&](int64_t innerStart, int64_t innerEnd) {
      // length is enough for the worker path, so a single inner call over all rows on the same
      // thread shows that nesting decided it.
      if (std::this_thread::get_id() != outer || innerStart != 0 || innerEnd != length) {
        wrong.fetch_add(1);
      }
      innerRows.fetch_add(innerEnd - innerStart);
    });
    (void)start;
    (void)end;
  });
  EXPECT_EQ(wrong.load(), 0);
  // Every outer range runs all rows once more: 72 rows in 8 ranges add up to 576.
  EXPECT_EQ(innerRows.load(), length * static_cast<int64_t>(Cut(length, Procs()).size()));
}

}  // namespace
}  // namespace velkori::parallel

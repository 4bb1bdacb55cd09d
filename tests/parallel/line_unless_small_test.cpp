// LineUnlessSmall: work below 512 KiB stays on the calling thread as one
// call, however many rows it has; from 512 KiB on it is Line's.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "parallel/parallel.h"

namespace velkori::parallel {
namespace {

struct Call {
  int64_t start;
  int64_t end;
  std::thread::id thread;
};

std::vector<Call> record(int64_t length, int64_t bytes) {
  std::mutex mu;
  std::vector<Call> calls;
  LineUnlessSmall(length, bytes, [&](int64_t start, int64_t end) {
    const std::lock_guard<std::mutex> lock(mu);
    calls.push_back({start, end, std::this_thread::get_id()});
  });
  return calls;
}

// Enough rows for Line to hand out to workers.
int64_t workerLength() { return Procs() * (Procs() + 1) + 1000; }

TEST(LineUnlessSmall, SmallWorkIsOneCallOnTheCallingThread) {
  const std::vector<Call> calls = record(workerLength(), int64_t{512} * 1024 - 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start, 0);
  EXPECT_EQ(calls[0].end, workerLength());
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST(LineUnlessSmall, FromTheThresholdOnTheRowsGoToLine) {
  if (Procs() < 2) {
    GTEST_SKIP() << "one processor in the affinity set: Line never uses workers";
  }
  const std::vector<Call> calls = record(workerLength(), int64_t{512} * 1024);
  EXPECT_EQ(calls.size(), Cut(workerLength(), Procs()).size());
  for (const Call& c : calls) {
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace velkori::parallel

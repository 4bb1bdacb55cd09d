// Spare: tasks run on threads of their own at low priority, without
// anyone waiting for them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "parallel/parallel.h"

namespace velkori::parallel {
namespace {

// Waits up to two minutes for pred: spare threads get little processor
// time where other threads want it, which on a machine busy with other
// tests may take a while.
template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 120000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Low, but never idle: a spare thread at idle priority gets no processor
// at all while other work wants every one, and whatever lock it holds then
// (the allocator's, for one) stops every other thread that needs it.
TEST(Spare, EveryTaskRunsOnceAtLowPriority) {
  if (Procs() <= 1) {
    EXPECT_FALSE(Spare([] {})) << "one processor: there is no idle processor to use";
    GTEST_SKIP() << "one processor in the affinity set";
  }
  constexpr int kTasks = 200;
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(kTasks);
  auto low = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(Spare([runs, low, finished, i] {
      (*runs)[static_cast<size_t>(i)].fetch_add(1);
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      if (sched_getscheduler(0) == SCHED_BATCH && errno == 0 && nice == 10) {
        low->fetch_add(1);
      }
      finished->fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return finished->load() == kTasks; }));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ((*runs)[static_cast<size_t>(i)].load(), 1) << "task " << i;
  }
  EXPECT_EQ(low->load(), kTasks) << "tasks must run at SCHED_BATCH, nice 10";
}

TEST(Spare, LineInsideATaskRunsOnThatThread) {
  if (Procs() <= 1) {
    GTEST_SKIP() << "one processor in the affinity set";
  }
  // A spare thread must never wait for the pool, which may be busy with
  // work that waits for nothing but processors.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto sameThread = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(Spare([calls, sameThread, finished] {
    const auto me = std::this_thread::get_id();
    bool same = true;
    Line(100000, [&](int64_t start, int64_t end) {
      calls->fetch_add(1);
      same = same && std::this_thread::get_id() == me && start == 0 && end == 100000;
    });
    sameThread->store(same);
    finished->store(true);
  }));
  ASSERT_TRUE(WaitFor([&] { return finished->load(); }));
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(sameThread->load());
}

TEST(Spare, DoesNotHoldUpLine) {
  if (Procs() <= 1) {
    GTEST_SKIP() << "one processor in the affinity set";
  }
  // Every spare thread busy until told to stop: Line must still finish,
  // since its ranges go to the pool's own threads.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<int64_t>>(0);
  for (int64_t i = 0; i < Procs(); ++i) {
    ASSERT_TRUE(Spare([stop, running] {
      running->fetch_add(1);
      while (!stop->load()) {
        std::this_thread::yield();
      }
      running->fetch_sub(1);
    }));
  }
  std::atomic<int64_t> rows{0};
  const int64_t length = 64 * Procs() * Procs();
  Line(length, [&](int64_t start, int64_t end) { rows.fetch_add(end - start); });
  EXPECT_EQ(rows.load(), length);
  stop->store(true);
  EXPECT_TRUE(WaitFor([&] { return running->load() == 0; }));
}

}  // namespace
}  // namespace velkori::parallel

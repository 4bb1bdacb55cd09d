// Signal: waiters sleep until the count moves on, or until their time is up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "parallel/parallel.h"

namespace velkori::parallel {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Long enough that a waiter still asleep when the test checks was never woken.
constexpr seconds kLong{60};

TEST(Signal, NotifyMovesTheCountOn) {
  Signal signal;
  const uint32_t before = signal.Count();
  signal.Notify();
  EXPECT_EQ(signal.Count(), before + 1);
}

TEST(Signal, AWaitForACountAlreadyMovedReturnsAtOnce) {
  Signal signal;
  const uint32_t seen = signal.Count();
  signal.Notify();
  const steady_clock::time_point start = steady_clock::now();
  signal.WaitFor(seen, kLong);
  EXPECT_LT(steady_clock::now() - start, kLong / 2);
}

TEST(Signal, AWaitEndsWithItsTimeWhenNothingMoves) {
  Signal signal;
  for (const microseconds most : {microseconds{0}, microseconds{-5}, microseconds{200}}) {
    signal.WaitFor(signal.Count(), most);
  }
  EXPECT_EQ(signal.Count(), 0U);
}

// Every thread asleep in WaitFor is woken by one Notify long before its
// time is up; the waiters count themselves in before the Notify, so that
// most of them are asleep when it comes.
TEST(Signal, OneNotifyWakesEveryWaiter) {
  constexpr int kWaiters = 8;
  Signal signal;
  const uint32_t seen = signal.Count();
  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  threads.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      waiting.fetch_add(1);
      const steady_clock::time_point start = steady_clock::now();
      signal.WaitFor(seen, kLong);
      // The count is the only way out, short of the time limit.
      while (signal.Count() == seen && steady_clock::now() - start < kLong) {
        signal.WaitFor(seen, kLong);
      }
      if (steady_clock::now() - start < kLong / 2) {
        woken.fetch_add(1);
      }
    });
  }
  while (waiting.load() < kWaiters) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signal.Notify();
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(woken.load(), kWaiters);
}

// Many rounds of one thread waiting while another notifies at once: a
// Notify that came between the waiter's look at the count and its sleep
// must still end the wait (a lost wake would hold a round for a minute).
TEST(Signal, NoNotifyIsLostBetweenTheLookAndTheSleep) {
  constexpr int kRounds = 2000;
  Signal signal;
  std::atomic<int> round{0};
  std::thread notifier([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() != r) {
        std::this_thread::yield();
      }
      signal.Notify();
    }
  });
  const steady_clock::time_point start = steady_clock::now();
  for (int r = 1; r <= kRounds; ++r) {
    const uint32_t seen = signal.Count();
    round.store(r);
    while (signal.Count() == seen) {
      signal.WaitFor(seen, kLong);
    }
  }
  notifier.join();
  EXPECT_LT(steady_clock::now() - start, kLong / 2);
}

}  // namespace
}  // namespace velkori::parallel

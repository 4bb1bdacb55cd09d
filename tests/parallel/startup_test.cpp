// Threads are started only when work needs them, and a process that can
// start none still gets all its work done, on the calling thread. Each case
// runs in a fresh process (a death test in the threadsafe style re-runs the
// test program), whose pool has not started yet.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "parallel/parallel.h"

namespace velkori::parallel {
namespace {

// The threads of this process, from /proc.
int64_t Threads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int64_t n = 0;
      status >> n;
      return n;
    }
  }
  return -1;
}

// Bytes of address space this process has mapped now.
rlim_t Mapped() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Line, Each and Spare with no room left for a thread's stack: every row
// and index still runs, on the calling thread, and Spare says it took
// nothing. Exits 0 when all of that held.
void RunWithoutThreads() {
  // A little room for the heap; none for a 256 KiB stack.
  const rlimit lim{Mapped() + rlim_t{128} * 1024, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lim) != 0) {
    std::exit(3);
  }
  const std::thread::id self = std::this_thread::get_id();
  const int64_t length = 64 * Procs() * Procs();
  std::atomic<int64_t> rows{0};
  std::atomic<bool> elsewhere{false};
  Line(length, [&](int64_t start, int64_t end) {
    rows.fetch_add(end - start);
    elsewhere = elsewhere || std::this_thread::get_id() != self;
  });
  std::atomic<int64_t> calls{0};
  Each(1000, [&](int64_t) {
    calls.fetch_add(1);
    elsewhere = elsewhere || std::this_thread::get_id() != self;
  });
  const bool spare = Spare([] {});
  std::exit(rows.load() == length && calls.load() == 1000 && !elsewhere && !spare && Threads() == 1
                ? 0
                : 1);
}

TEST(StartupDeathTest, NoThreadCanStartAndAllWorkIsDone) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  }
  if (Procs() <= 1) {
    GTEST_SKIP() << "one processor in the affinity set: no thread is ever started";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

// A call whose rows run on the calling thread starts no thread, and Each
// over two indices starts one helper at most.
void CountStartedThreads() {
  const int64_t before = Threads();
  Line(Procs() * (Procs() + 1) - 1, [](int64_t, int64_t) {});
  const int64_t afterSmallLine = Threads();
  Each(2, [](int64_t) {});
  const int64_t afterEach = Threads();
  std::exit(afterSmallLine == before && afterEach <= before + 1 ? 0 : 1);
}

TEST(StartupDeathTest, StartsOnlyTheThreadsTheWorkHasPartsFor) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
  }
  if (Procs() <= 1) {
    GTEST_SKIP() << "one processor in the affinity set: no thread is ever started";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CountStartedThreads(), ::testing::ExitedWithCode(0), "");
}

// StartSpares starts the spare threads asked for, no more than one per
// processor, in the background, and only once; a task handed over later
// runs on one of them. Exits 0 when all of that held.
void StartSparesAndCount() {
  const int64_t before = Threads();
  const auto settlesAt = [&](int64_t want) {
    for (int i = 0; i < 5000 && Threads() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The starting thread may still be ending: a moment later, the count
    // must be the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Threads() == want;
  };
  StartSpares(2);
  const bool two = settlesAt(before + 2);
  StartSpares(2);
  StartSpares(1);
  const bool stillTwo = settlesAt(before + 2);
  StartSpares(Procs() + 5);
  const bool all = settlesAt(before + Procs());
  std::atomic<bool> ran{false};
  const bool handed = Spare([&] { ran.store(true); });
  for (int i = 0; i < 5000 && !ran.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool noMore = Threads() == before + Procs();
  std::exit(two && stillTwo && all && handed && ran.load() && noMore ? 0 : 1);
}

TEST(StartupDeathTest, StartSparesStartsThemOnceAndAtMostOnePerProcessor) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
  }
  if (Procs() <= 2) {
    GTEST_SKIP() << "two processors or fewer: too few spare threads to tell";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartSparesAndCount(), ::testing::ExitedWithCode(0), "");
}

// The heaps (glibc's arenas) that malloc_info lists once four threads hold
// a block each at the same time, after ShareHeaps under an address-space
// limit. Exits with that count.
void CountHeapsUnderALimit() {
  const rlimit lim{rlim_t{64} << 30, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lim) != 0) {
    std::exit(100);
  }
  ShareHeaps();
  std::atomic<int> holding{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      void* p = std::malloc(100);
      holding.fetch_add(1);
      while (holding.load() < 4) {
        std::this_thread::yield();
      }
      std::free(p);
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
    ++heaps;
  }
  std::exit(heaps);
}

// Each heap reserves 64 MiB of a limited address space, which the pictures
// need: under a limit the threads share two at most. (Without one, each
// thread that may run at once is allowed a heap of its own; how many glibc
// then makes depends on the moment each thread first allocates, which in a
// death test on a busy machine varied from two to five, so only the limit
// is checked here.)
TEST(StartupDeathTest, TwoHeapsAtMostUnderAnAddressSpaceLimit) {
  if (testlimits::kSanitized) {
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      CountHeapsUnderALimit(),
      [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= 2;
      },
      "");
}

}  // namespace
}  // namespace velkori::parallel

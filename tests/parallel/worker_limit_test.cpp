// The worker limit is the size of the affinity set the process started
// with, not the number of processors the machine has. The two differ only
// under a narrowed set, so ctest runs this test a second time under
// taskset -c 0,1; on the whole machine it says so and is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "parallel/parallel.h"

namespace velkori::parallel {
namespace {

TEST(WorkerLimit, IsTheAffinitySetsSize) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    GTEST_SKIP() << "the affinity set cannot be read into a set of " << CPU_SETSIZE
                 << " processors";
  }
  const int inSet = CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (inSet >= online) {
    GTEST_SKIP() << "the affinity set holds all " << online
                 << " processors, so it cannot be told from the machine's count; ctest runs "
                    "this test under taskset -c 0,1 too";
  }
  EXPECT_EQ(Procs(), inSet);
}

}  // namespace
}  // namespace velkori::parallel

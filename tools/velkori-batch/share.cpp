// The batch's processors: its affinity mask, and the share of it each child
// gets when it starts.
#include "tools/velkori-batch/share.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>

namespace velkori::batch {

std::vector<int> ownProcessors() {
  // The mask may be wider than a cpu_set_t on machines with many processors.
  for (int width = CPU_SETSIZE; width <= (1 << 16); width *= 2) {
    cpu_set_t* set = CPU_ALLOC(width);
    if (set == nullptr) {
      break;
    }
    const size_t size = CPU_ALLOC_SIZE(width);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      std::vector<int> cpus;
      for (int cpu = 0; cpu < width; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) {
          cpus.push_back(cpu);
        }
      }
      CPU_FREE(set);
      if (!cpus.empty()) {
        return cpus;
      }
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) {
      break;
    }
  }
  return {0};
}

int64_t shareFor(const ShareInput& in) {
  if (in.free <= 0 || in.running >= in.cap || in.pending <= 0) {
    return 0;
  }
  // An even part of the free processors among the children that can start.
  const int64_t starting = std::min(in.pending, in.cap - in.running);
  const int64_t even = (in.free + starting - 1) / starting;
  // The texture's part of the free processors by its work, rounded to
  // nearest: the largest texture starts first, when all of them are free.
  // Each texture's work counts its child's start as well, which costs the
  // same for every texture.
  const double job = static_cast<double>(in.jobWork) + static_cast<double>(kStartWork);
  const double all = static_cast<double>(in.pendingWork) +
                     static_cast<double>(in.pending) * static_cast<double>(kStartWork);
  const int64_t byWork = std::llround(job / all * static_cast<double>(in.free));
  return std::clamp<int64_t>(std::max(even, byWork), 1, in.free);
}

std::vector<int> takeProcessors(std::vector<int>& free, int64_t n) {
  const auto count = static_cast<ptrdiff_t>(std::clamp<int64_t>(n, 0, std::ssize(free)));
  std::vector<int> taken(free.end() - count, free.end());
  free.erase(free.end() - count, free.end());
  return taken;
}

void giveBack(std::vector<int>& free, const std::vector<int>& processors) {
  free.insert(free.end(), processors.begin(), processors.end());
  std::sort(free.begin(), free.end());
}

}  // namespace velkori::batch

// Limits that the tool inherits from the test process: each class sets one
// for this process while it lives (the tests run the tool in between) and
// restores it afterwards.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <csignal>

namespace velkori::testlimits {

// Address-space limits mean nothing under the sanitizers, whose runtimes
// reserve terabytes of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The soft address-space limit (ulimit -v).
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(rlim_t bytes) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_AS, &lim) == 0;
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The soft file-size limit (ulimit -f), with SIGXFSZ set to `onExceed`
// meanwhile: SIG_DFL ends a process that writes past the limit without
// ignoring the signal (what the tool must survive), SIG_IGN turns such a
// write into an EFBIG failure (for writing past it in this process).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes, void (*onExceed)(int) = SIG_DFL) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_ = std::signal(SIGXFSZ, onExceed);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_)(int) = nullptr;
  bool ok_ = false;
};

// The processor-affinity set (taskset -c): the first `count` processors of
// the current set, or all of it when count is 0.
class Affinity {
 public:
  explicit Affinity(int count) {
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (!ok_ || count == 0) {
      return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
    ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Affinity() { sched_setaffinity(0, sizeof saved_, &saved_); }
  Affinity(const Affinity&) = delete;
  Affinity& operator=(const Affinity&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_{};
  bool ok_ = false;
};

}  // namespace velkori::testlimits

// Signal: a count to wait on with a time limit, on the Linux futex.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "parallel/parallel.h"

namespace velkori::parallel {

namespace {

// The futex word: the count's own four bytes, as the kernel reads them.
uint32_t* word(std::atomic<uint32_t>& count) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&count);
}

}  // namespace

// The waiter counts itself in before it reads the count, and Notify moves
// the count before it reads the waiters (both sequentially consistent): a
// Notify that finds no waiter moved the count before the waiter read it,
// and the kernel sleeps only while the word is still `seen`. So no waiter
// sleeps through a Notify.
void Signal::WaitFor(uint32_t seen, std::chrono::microseconds most) noexcept {
  if (most.count() <= 0) {
    return;
  }
  waiters_.fetch_add(1);
  if (count_.load() == seen) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(most);
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(most - seconds).count());
    // A wake, the time limit, a signal or a word already moved: each ends
    // the wait, and the caller looks again.
    (void)syscall(SYS_futex, word(count_), FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
  }
  waiters_.fetch_sub(1);
}

void Signal::Notify() noexcept {
  count_.fetch_add(1);
  if (waiters_.load() != 0) {
    (void)syscall(SYS_futex, word(count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

}  // namespace velkori::parallel

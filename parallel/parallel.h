// Row-parallel dispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace velkori::parallel {

// A half-open range of rows [Start, End).
struct Range {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The process-wide worker limit: the processors in the affinity set as read
// at start-up, at least 1.
int64_t Procs();

// How Line cuts `length` rows for `procs` workers, in the order the workers
// start. Empty when the rows run as one call on the calling thread.
std::vector<Range> Cut(int64_t length, int64_t procs);

// Calls fn(start, end) over rows 0 .. length-1 and returns when every call has
// returned and its writes are visible. With procs <= 1 or length / procs <=
// procs, fn runs once, on the calling thread, with (0, length); otherwise the
// ranges of Cut run on the pool's threads, never on the caller's (on the
// caller's, as one call, when no pool thread can be started). If fn
// throws on a worker, the first exception is rethrown after all ranges end.
void Line(int64_t length, const std::function<void(int64_t, int64_t)>& fn);

// Line for rows that write `bytes` bytes in all, except that below 512 KiB,
// where the rows are done faster than they can be handed out, fn runs once,
// on the calling thread, with (0, length).
inline void LineUnlessSmall(int64_t length, int64_t bytes,
                            const std::function<void(int64_t, int64_t)>& fn) {
  constexpr int64_t kSmallBytes = int64_t{512} * 1024;
  if (bytes < kSmallBytes) {
    fn(0, length);
    return;
  }
  Line(length, fn);
}

// Calls fn(i) once for every i in 0 .. count-1 and returns when every call has
// returned and its writes are visible. The calls are taken in increasing i by
// the calling thread and up to Procs() - 1 of the pool's threads, as each
// becomes free, so their order and their threads vary from run to run; fn
// must give the same result whichever thread runs it. A call made on a pool
// thread runs every i on that thread. When the calls are spread over
// threads, a Line (or Each) inside fn runs as one call on the thread that
// runs fn, the calling thread's included. If fn throws, the indices not yet taken
// are skipped and the first exception is rethrown once every call has ended.
void Each(int64_t count, const std::function<void(int64_t)>& fn);

// Line for rows whose cost varies from row to row: fn(start, end) over rows
// 0 .. length-1 in up to four ranges per worker, contiguous and in order of
// rows, taken by the threads of an Each as each becomes free, so that a
// worker that drew cheap rows takes more instead of waiting. As Line, fn
// runs once on the calling thread with (0, length) when procs <= 1 or
// length / procs <= procs.
void Balance(int64_t length, const std::function<void(int64_t, int64_t)>& fn);

// Hands task to one of the process's spare threads and returns at once. The
// spare threads are a second set of up to Procs() threads, each started when
// a task finds no idle one and then reused, that run at a low priority
// (SCHED_BATCH, nice 10): where other threads want a processor they get
// about a tenth of its time, and they never take a processor from a running
// thread when they wake, so work done there delays Line, Each and the rest
// of the system little. They are not starved, though: a spare thread holds
// locks it shares with every other thread (the allocator's, the address
// space's), and one that got no processor at all while holding one would
// stop the others as well. Tasks start in the order given; nothing waits for
// them but briefly, while they run, so a task must own (or share) what it
// uses and must not throw. Returns false, without running task, when there
// is only one processor or no spare thread can be started.
bool Spare(std::function<void()> task);

// Starts up to n spare threads (at most Procs()) in the background and
// returns at once, so that tasks handed over later find them waiting
// instead of the caller starting them one at a time as it hands them over.
// Does nothing when there is one processor or n spare threads were asked
// for before.
void StartSpares(int64_t n);

// A count that threads wait on to change, each for at most a given time,
// and that any thread moves on to wake them all. Nothing is locked (a
// futex on the count), so a thread that moves it and is then kept off its
// processor, a spare thread above all, holds up no waiter.
class Signal {
 public:
  // The count now, to pass to WaitFor.
  uint32_t Count() const noexcept { return count_.load(); }

  // Returns once the count is no longer `seen`, after about `most` if it
  // stays, or, rarely, sooner for no reason: a waiter looks again at what
  // it waits for.
  void WaitFor(uint32_t seen, std::chrono::microseconds most) noexcept;

  // Moves the count on and wakes every thread in WaitFor.
  void Notify() noexcept;

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> waiters_{0};
};

// For a program whose work runs on these threads: how many malloc heaps
// (glibc's arenas) its threads share. Each heap reserves 64 MiB of address
// space, so under an address-space limit (RLIMIT_AS) there are two, which
// leaves that space to the pictures; without one, one for every thread that
// may run at once (the caller, the pool and the spare threads), so that they
// do not queue for each other's heap locks. Call it before other threads start.
void ShareHeaps();

}  // namespace velkori::parallel

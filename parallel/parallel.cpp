// Row-parallel dispatch over a fixed pool of worker threads, and a second
// set of spare threads at low priority for work that nothing waits on.
//
// The pool has up to one thread per processor of the worker limit, started
// as calls hand over more parts than there are idle threads. A call of Line registers each of its
// ranges on its own completion counter before handing the ranges to the pool, then blocks until the
// counter is back at zero. Calls from several threads share the pool's queue; their ranges run in
// the order they were handed over.
#include "parallel/parallel.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velkori::parallel {
namespace {

// The processors in this process's affinity set, or 1 when the set cannot be
// read or is empty. The kernel refuses a set smaller than its own with
// EINVAL, so the set grows until it fits.
int64_t affinityCount() {
  constexpr int kMaxCpus = 1 << 20;
  for (int cpus = 1024; cpus <= kMaxCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      return 1;
    }
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) {
      return std::max(count, 1);
    }
    if (err != EINVAL) {
      return 1;
    }
  }
  return 1;
}

// What the ranges of one call share: the count of ranges registered and not
// yet done, and the first exception that a range threw.
struct Call {
  std::atomic<int64_t> pending{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the range that set failed
};

// One range of one call. The call's state is shared so that it outlives the
// done signal; fn belongs to the caller, who waits for every range before
// returning, so it is never touched after the done signal.
struct Task {
  std::shared_ptr<Call> call;
  const std::function<void(int64_t, int64_t)>* fn = nullptr;
  int64_t start = 0;
  int64_t end = 0;

  void Run() const {
    try {
      (*fn)(start, end);
    } catch (...) {
      if (!call->failed.exchange(true, std::memory_order_relaxed)) {
        call->error = std::current_exception();
      }
    }
    // Publishes this range's writes (and the error) to the waiting caller.
    if (call->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      call->pending.notify_all();
    }
  }
};

// True on the pool's own threads. A plain bool: a thread-local object with
// a destructor would have that destructor registered on first use, which
// ends the process when the registration finds no memory.
thread_local bool inPool = false;

// How the threads of a queue run: at normal priority, or asking the
// scheduler for a low one when they start.
enum class Priority { Normal, Low };

// The spare threads' nice value: a weight of 110 against the 1024 of a
// thread at 0. At the idle priority (a weight of 3, and nothing while every
// processor had other work) a spare thread preempted while it held the
// allocator's lock kept W2 waiting for 3 to 5 seconds on a machine fully
// busy with other processes, against 0.3 s at this one.
constexpr int kSpareNice = 10;

// Stack bytes of each thread. The work handed to these threads keeps its
// data on the heap and needs under 16 KiB of stack (every workload runs
// with the stacks cut to that); the default of 8 MiB per thread would
// reserve address space for nothing. The sanitizers' instrumented frames
// are larger and get the system default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 0;
#else
constexpr size_t kStackBytes = size_t{256} * 1024;
#endif

// Starts a detached thread running fn(arg) on a stack of kStackBytes; false
// when the system refuses.
bool startDetached(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (kStackBytes != 0) {
    pthread_attr_setstacksize(&attr, kStackBytes);
  }
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// Up to a fixed number of threads taking items from one queue, in order:
// Task for the pool, a plain function for the spare threads. A thread is
// started only when an item is handed over that no idle thread can take, so
// a process whose work has few parts starts few threads. When the system
// refuses a thread (no memory for its stack, too many processes), the
// threads already there go on alone and no further one is tried.
template <typename Item>
class Threads {
 public:
  Threads(int64_t most, Priority priority) : most_(most), priority_(priority) {}

  // Makes sure that up to `n` threads (at most the limit) are running, and
  // returns how many there are: 0 when none could be started.
  int64_t Grow(int64_t n) {
    const std::lock_guard<std::mutex> lock(mu_);
    while (started_ < std::min(n, most_) && start()) {
    }
    return started_;
  }

  // Appends items to the queue and starts threads for the ones that no idle
  // thread will take. Splicing allocates nothing, so once the items are
  // built the hand-over cannot fail.
  void Submit(std::list<Item>& items) {
    const auto count = static_cast<int64_t>(items.size());
    int64_t idle = 0;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      queue_.splice(queue_.end(), items);
      const int64_t wanted = started_ + static_cast<int64_t>(queue_.size()) - idle_;
      while (started_ < std::min(wanted, most_) && start()) {
      }
      idle = idle_;
    }
    // Only as many threads as there are new items are woken: the others
    // would find the queue empty and go back to sleep.
    if (count >= idle) {
      ready_.notify_all();
      return;
    }
    for (int64_t i = 0; i < count; ++i) {
      ready_.notify_one();
    }
  }

 private:
  static void run(Task& task) { task.Run(); }
  static void run(std::function<void()>& fn) { fn(); }

  // Starts one more thread, detached: the threads wait for work until the
  // process ends. Called with mu_ held; false when the system refuses.
  bool start() {
    if (!startDetached(&Threads::entry, this)) {
      most_ = started_;
      return false;
    }
    // Idle from the start: it takes the first item it finds.
    ++started_;
    ++idle_;
    return true;
  }

  static void* entry(void* self) {
    static_cast<Threads*>(self)->work();
    return nullptr;
  }

  void work() {
    inPool = true;
    if (priority_ == Priority::Low) {
      // Where the system refuses either the thread keeps what it has; the
      // work is the same either way.
      sched_param param{};
      param.sched_priority = 0;
      (void)sched_setscheduler(0, SCHED_BATCH, &param);
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kSpareNice);
    }
    std::list<Item> next;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      next.splice(next.end(), queue_, queue_.begin());
      lock.unlock();
      run(next.front());
      next.clear();
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::list<Item> queue_;
  int64_t most_;         // the most threads to start
  int64_t started_ = 0;  // threads started
  int64_t idle_ = 0;     // threads waiting for an item
  Priority priority_;
};

using Pool = Threads<Task>;
using SparePool = Threads<std::function<void()>>;

// The pool, started on first use. It is never destroyed: its threads wait for
// work until the process ends, and a Line call made while statics are torn
// down still finds it.
Pool& pool() {
  static Pool* const instance = new Pool(Procs(), Priority::Normal);
  return *instance;
}

// The spare threads, started on first use and, like the pool, never
// destroyed.
SparePool& sparePool() {
  static SparePool* const instance = new SparePool(Procs(), Priority::Low);
  return *instance;
}

// The most spare threads StartSpares was asked for.
std::atomic<int64_t> sparesAsked{0};

// Fixes the worker limit during start-up, before main runs.
[[maybe_unused]] const int64_t kStartupProcs = Procs();

}  // namespace

int64_t Procs() {
  static const int64_t procs = affinityCount();
  return procs;
}

std::vector<Range> Cut(int64_t length, int64_t procs) {
  std::vector<Range> ranges;
  if (procs <= 1) {
    return ranges;
  }
  const int64_t partSize = length / procs;
  if (partSize <= procs) {
    return ranges;
  }
  // Full ranges cut from the end; the last one may be short and begin at 0.
  for (int64_t counter = length; counter > 0; counter -= partSize) {
    ranges.push_back({std::max<int64_t>(counter - partSize, 0), counter});
  }
  return ranges;
}

void Line(int64_t length, const std::function<void(int64_t, int64_t)>& fn) {
  // A pool thread that waited here for other pool threads could deadlock
  // the pool, so a call made from inside a range runs on its own thread.
  std::vector<Range> ranges;
  if (!inPool) {
    ranges = Cut(length, Procs());
  }
  if (ranges.empty() || pool().Grow(static_cast<int64_t>(ranges.size())) == 0) {
    fn(0, length);
    return;
  }

  auto call = std::make_shared<Call>();
  std::list<Task> tasks;
  for (const Range& r : ranges) {
    tasks.push_back({call, &fn, r.Start, r.End});
    call->pending.fetch_add(1, std::memory_order_relaxed);
  }
  pool().Submit(tasks);

  for (int64_t n = call->pending.load(std::memory_order_acquire); n != 0;
       n = call->pending.load(std::memory_order_acquire)) {
    call->pending.wait(n, std::memory_order_acquire);
  }
  // The caller takes the exception over, so that it is freed on this thread
  // and not by whichever range lets go of the call's state last.
  if (std::exception_ptr error = std::exchange(call->error, nullptr)) {
    std::rethrow_exception(error);
  }
}

void Each(int64_t count, const std::function<void(int64_t)>& fn) {
  if (count <= 0) {
    return;
  }
  const int64_t helpers = inPool ? 0 : std::min(count, Procs()) - 1;
  const int64_t threads = helpers <= 0 ? 0 : pool().Grow(helpers);
  if (threads == 0) {
    for (int64_t i = 0; i < count; ++i) {
      fn(i);
    }
    return;
  }

  // Every thread takes the next index until none is left or a call failed.
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  const std::function<void(int64_t, int64_t)> take = [&](int64_t, int64_t) {
    for (int64_t i = next.fetch_add(1, std::memory_order_relaxed);
         i < count && !stop.load(std::memory_order_relaxed);
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        fn(i);
      } catch (...) {
        stop.store(true, std::memory_order_relaxed);
        throw;
      }
    }
  };

  auto call = std::make_shared<Call>();
  std::list<Task> tasks;
  for (int64_t k = 0; k < std::min(helpers, threads); ++k) {
    tasks.push_back({call, &take, 0, 0});
    call->pending.fetch_add(1, std::memory_order_relaxed);
  }
  pool().Submit(tasks);

  // The calling thread takes its share as a pool thread would: a Line
  // inside fn runs on it, instead of waiting for pool threads that are
  // busy with this very call.
  std::exception_ptr mine;
  const bool wasInPool = std::exchange(inPool, true);
  try {
    take(0, 0);
  } catch (...) {
    mine = std::current_exception();
  }
  inPool = wasInPool;
  for (int64_t n = call->pending.load(std::memory_order_acquire); n != 0;
       n = call->pending.load(std::memory_order_acquire)) {
    call->pending.wait(n, std::memory_order_acquire);
  }
  std::exception_ptr theirs = std::exchange(call->error, nullptr);
  if (mine) {
    std::rethrow_exception(mine);
  }
  if (theirs) {
    std::rethrow_exception(theirs);
  }
}

void Balance(int64_t length, const std::function<void(int64_t, int64_t)>& fn) {
  const int64_t procs = Procs();
  if (procs <= 1 || length / procs <= procs) {
    fn(0, length);
    return;
  }
  const int64_t pieces = std::min(length, 4 * procs);
  const int64_t size = length / pieces;
  const int64_t extra = length % pieces;
  // Piece k starts after k pieces of `size` rows and one more row for each
  // of the first `extra` pieces.
  const auto startOf = [&](int64_t k) { return size * k + std::min(k, extra); };
  Each(pieces, [&](int64_t k) { fn(startOf(k), startOf(k + 1)); });
}

bool Spare(std::function<void()> task) {
  if (Procs() <= 1 || sparePool().Grow(1) == 0) {
    return false;
  }
  std::list<std::function<void()>> one;
  one.push_back(std::move(task));
  sparePool().Submit(one);
  return true;
}

void StartSpares(int64_t n) {
  n = std::min(n, Procs());
  int64_t before = sparesAsked.load();
  while (n > 1 && before < n && !sparesAsked.compare_exchange_weak(before, n)) {
  }
  if (n <= 1 || before >= n) {
    return;
  }
  // One short-lived thread of its own starts them one after another, so that
  // a task handed over meanwhile waits for one start at most. Where the
  // system refuses it, the spare threads start as tasks need them.
  (void)startDetached(
      [](void*) -> void* {
        for (int64_t k = 1; k <= sparesAsked.load() && sparePool().Grow(k) >= k; ++k) {
        }
        return nullptr;
      },
      nullptr);
}

void ShareHeaps() {
  rlimit as{};
  const bool unlimited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur == RLIM_INFINITY;
  const int64_t heaps = unlimited ? 2 * Procs() + 1 : 2;
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::min<int64_t>(heaps, 1024)));
}

}  // namespace velkori::parallel

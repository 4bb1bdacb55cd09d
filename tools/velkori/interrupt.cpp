// The interrupt handler and the writes it waits for. Everything the handler
// touches is a lock-free atomic, and it calls only async-signal-safe
// functions.
#include "tools/velkori/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>

namespace velkori::tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> sheetFd{-1};        // the sheet to empty, or -1
std::atomic<bool> ending{false};     // an interrupt is being handled
std::atomic<int> writesInFlight{0};  // SheetSink writes under way
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The longest the handler waits for a write in flight, in milliseconds: a
// write to a regular file ends long before; one to a stalled device or pipe
// must not keep the process alive.
constexpr int kWriteWaitMs = 5000;

void onInterrupt(int sig) {
  if (ending.exchange(true)) {
    // Another thread is handling an interrupt and ends the process.
    for (;;) {
      pause();
    }
  }
  // Writes block these signals, so none is in flight on this thread.
  const timespec step{0, 1000000};
  for (int waited = 0; writesInFlight.load() > 0 && waited < kWriteWaitMs; ++waited) {
    nanosleep(&step, nullptr);
  }
  const int fd = sheetFd.load();
  if (fd >= 0) {
    (void)ftruncate(fd, 0);
  }
  // Blocked while this handler runs, the signal raised again is delivered
  // with its default action as soon as the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// The three signals, for blocking them around a write.
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) {
    sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_mask = interruptSet();
  action.sa_flags = SA_RESTART;
  for (const int sig : kSignals) {
    struct sigaction old {};
    // A signal ignored from the start (nohup, a background job) stays so.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaction(sig, &action, nullptr);
    }
  }
}

void armSheet(int fd) { sheetFd.store(fd); }

void disarmSheet() { sheetFd.store(-1); }

void emptyArmedSheet() noexcept {
  const int fd = sheetFd.load();
  if (fd >= 0) {
    (void)ftruncate(fd, 0);
  }
}

raster::Result<void> SheetSink::Write(const uint8_t* buf, int64_t n) {
  const sigset_t set = interruptSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  writesInFlight.fetch_add(1);
  if (ending.load()) {
    // The run is being ended: the sheet is not touched again.
    writesInFlight.fetch_sub(1);
    for (;;) {
      pause();
    }
  }
  raster::Result<void> done = file_.Write(buf, n);
  writesInFlight.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return done;
}

}  // namespace velkori::tool

// Preloaded into the tool by its tests (LD_PRELOAD): once the tool has made
// VELKORI_TEST_WRITES successful writes to descriptors above 2 (its sheet),
// every allocation through malloc and its relatives of at least
// VELKORI_TEST_FAIL_FROM bytes (0: every one) fails, as when memory runs out
// at that very point, and the file VELKORI_TEST_MARK is created to say that
// the failures have begun. Unlike an address-space limit, this fails the
// same allocations on every run.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

// The C library's own allocator, under the names it exports for this.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<long> writes{0};
std::atomic<bool> failing{false};
std::atomic<size_t> failFrom{0};

// The number in the environment variable, or `otherwise`.
long number(const char* name, long otherwise) {
  const char* text = getenv(name);
  return text == nullptr ? otherwise : strtol(text, nullptr, 10);
}

void startFailing() {
  failFrom.store(static_cast<size_t>(number("VELKORI_TEST_FAIL_FROM", 0)));
  failing.store(true);
  if (const char* mark = getenv("VELKORI_TEST_MARK")) {
    const long fd = syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      syscall(SYS_close, fd);
    }
  }
}

bool refuse(size_t size) {
  if (!failing.load() || size < failFrom.load()) {
    return false;
  }
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  const long done = syscall(SYS_write, fd, buf, n);
  if (done > 0 && fd > 2 && writes.fetch_add(1) + 1 == number("VELKORI_TEST_WRITES", -1)) {
    startFailing();
  }
  return done;
}

void* malloc(size_t size) { return refuse(size) ? nullptr : __libc_malloc(size); }

void* calloc(size_t n, size_t size) { return refuse(n * size) ? nullptr : __libc_calloc(n, size); }

void* realloc(void* p, size_t size) { return refuse(size) ? nullptr : __libc_realloc(p, size); }

void free(void* p) { __libc_free(p); }

void* memalign(size_t alignment, size_t size) {
  return refuse(size) ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return refuse(size) ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (refuse(size)) {
    return ENOMEM;
  }
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}

}  // extern "C"

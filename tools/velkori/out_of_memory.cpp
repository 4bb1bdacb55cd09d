// The last resort when memory runs out: fixed lines written with write(2),
// which allocates nothing.
#include "tools/velkori/out_of_memory.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>
#include <typeinfo>

#include "raster/raster.h"
#include "tools/velkori/interrupt.h"

namespace velkori::tool {
namespace {

// The heap room made sure of at start: below the size from which blocks come
// straight from the system (main sets it to 1 MiB), so the block stays in
// the heap once freed, for the small allocations of the first steps and for
// the exceptions that report a large one failing. Every run that can succeed
// needs more than this anyway (deflate alone takes about 256 KiB).
constexpr size_t kStartBytes = size_t{256} * 1024;

// The text and a newline on standard output, in one write.
void writeLine(std::string_view text) noexcept {
  char line[64];
  size_t n = text.size() < sizeof line - 1 ? text.size() : sizeof line - 1;
  for (size_t i = 0; i < n; ++i) {
    line[i] = text[i];
  }
  line[n++] = '\n';
  (void)!write(STDOUT_FILENO, line, n);
}

// Whether the exception being handled, if any, is a failed allocation. With
// none, the runtime could not allocate the exception itself.
bool outOfMemory() noexcept {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type == nullptr || *type == typeid(std::bad_alloc) ||
         *type == typeid(std::bad_array_new_length);
}

[[noreturn]] void lastResort() noexcept {
  emptyArmedSheet();
  writeLine(outOfMemory() ? raster::kOutOfMemoryText : "velkori: unexpected failure");
  _exit(1);
}

}  // namespace

bool roomToStart() noexcept {
  void* room = std::malloc(kStartBytes);
  if (room == nullptr) {
    writeLine(raster::kOutOfMemoryText);
    return false;
  }
  std::free(room);
  return true;
}

void installLastResort() noexcept { std::set_terminate(lastResort); }

}  // namespace velkori::tool

// Internal header of the velkori tool: running out of memory where no
// exception can be thrown. A std::bad_alloc is caught in main and reported
// like any failure; these two cover the cases where the C++ runtime cannot
// even allocate the exception.
#pragma once

namespace velkori::tool {

// Whether the heap has room to start in: a block that the run's first
// strings and exceptions come from, given back to the heap at once. False
// after printing "velkori: out of memory" when there is none. Called in main
// before the first allocation.
bool roomToStart() noexcept;

// From now on std::terminate prints "velkori: out of memory" (or, for an
// exception of another type left uncaught, "velkori: unexpected failure")
// with a plain write, empties the armed sheet and ends the process with
// status 1, instead of aborting.
void installLastResort() noexcept;

}  // namespace velkori::tool

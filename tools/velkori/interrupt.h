// Internal header of the velkori tool: an interrupted run leaves its sheet
// empty.
//
// SIGINT, SIGTERM and SIGHUP (each unless it was ignored when the process
// started) run a handler that waits for a write to the sheet in flight to
// end, lets no other one start, empties the sheet, and ends the process by
// the same signal with its default action, so that the parent sees the
// signal (a shell reports 128 + its number). Until a sheet is armed, and
// after it is disarmed, the handler only ends the process that way.
#pragma once

#include <cstdint>
#include <string>

#include "raster/raster.h"

namespace velkori::tool {

// Installs the handlers; called once, at the start of main.
void installInterruptHandlers();

// From now on an interrupt empties the sheet open on fd. Called once the
// sheet is locked: an interrupt while waiting for the lock leaves another
// run's sheet alone.
void armSheet(int fd);

// The sheet is complete: an interrupt from now on leaves it as it is.
void disarmSheet();

// Empties the armed sheet now, if there is one: for a run that fails after
// some of the sheet was written, other than in writing it.
void emptyArmedSheet() noexcept;

// Writes to the sheet, as raster::FileSink does, each write fenced against
// the interrupt handler: no write starts once an interrupt is being handled,
// and the handler empties the sheet only after the write in flight is done.
class SheetSink : public raster::Sink {
 public:
  SheetSink(int fd, std::string path) : file_(fd, std::move(path)) {}
  raster::Result<void> Write(const uint8_t* buf, int64_t n) override;

 private:
  raster::FileSink file_;
};

}  // namespace velkori::tool

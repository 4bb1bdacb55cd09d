// Internal header of velkori-batch: one velkori run as a child process.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "raster/raster.h"
#include "tools/velkori-batch/textures.h"

namespace velkori::batch {

// What a sheet was before its child started, to tell later whether the
// child created or rewrote it.
struct SheetState {
  bool exists = false;
  struct stat st {};
};

struct Child {
  pid_t pid = -1;
  int out = -1;                 // the read end of the child's standard output
  std::string output;           // what it printed so far (the first few KiB)
  std::vector<int> processors;  // the processors it runs on
  SheetState before;
  std::vector<SheetState> outputsBefore;  // of a layout's files, in the texture's order
  size_t texture = 0;                     // its index in the batch's textures
};

// Starts VELKORI TEXTURE [FRAMES] (or the texture's layout worker) on PROCESSORS with its standard
// output into a pipe (left non-blocking for the parent). The child starts with default signal
// handling, nothing blocked, and no descriptor of the batch but its standard input and error. ALL
// is the batch's own mask, restored for the calling thread afterwards.
raster::Result<Child> startChild(const std::string& velkori, const Texture& texture,
                                 const std::string& frames, const std::vector<int>& processors,
                                 const std::vector<int>& all);

// Reads what the child printed and is waiting in the pipe; false at the end
// of its output or on a read error.
bool readOutput(Child& child);

// The sheet's state now.
SheetState sheetState(const std::string& sheet);

// Removes SHEET if the child created, truncated or wrote it since BEFORE.
void removeLeftSheet(const std::string& sheet, const SheetState& before);

// Removes what the child left of TEXTURE's sheet, or of its layout's files.
void removeLeftOutputs(const Texture& texture, const Child& child);

// The failure line of a child that ended with WSTATUS after printing
// OUTPUT, or "" when it succeeded: its first line of output, or a line
// that says how it ended when it printed none.
std::string failureLine(int wstatus, const std::string& output);

// "SIGINT" for SIGINT, "signal N" for a number without a name.
std::string signalName(int sig);

}  // namespace velkori::batch

// Internal header of velkori-batch: one velkori run as a child process.
//
// velkori names its sheet after its texture, so a child is given a link to
// the texture under a temporary name in the sheet's folder and writes the
// temporary sheet that goes with it. Only a child that succeeded has its
// sheet put in place; whatever else happens, both temporaries go.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "raster/raster.h"
#include "tools/velkori-batch/temporary.h"
#include "tools/velkori-batch/textures.h"

namespace velkori::batch {

struct Child {
  pid_t pid = -1;
  int out = -1;                 // the read end of the child's standard output
  std::string output;           // what it printed so far (the first few KiB)
  std::vector<int> processors;  // the processors it runs on
  size_t texture = 0;           // its index in the batch's textures
  Temporaries temporaries;      // its link to the texture and its sheet
  std::string link;
  std::string sheet;
};

// What a child is started with.
struct ChildSetup {
  std::string velkori;
  int64_t frames = 0;    // handed to velkori when above 0
  std::vector<int> all;  // the batch's own processors
  sigset_t defaults{};   // signals the child gets at their default action
};

// Starts velkori (or, for a layout, the layout worker) for TEXTURE on
// PROCESSORS with its standard output into a pipe (left non-blocking for
// the parent). The child starts with nothing blocked, SETUP.defaults at
// their default action, and no descriptor but its standard input, output
// and error (not even those the batch inherited). A failure is of kind
// System with its errno; EMFILE, ENFILE and EAGAIN are worth another try
// later.
raster::Result<Child> startChild(const ChildSetup& setup, const Texture& texture,
                                 const std::vector<int>& processors);

// Whether starting failed for want of a descriptor or a process, which a
// child that ends gives back.
bool worthRetrying(const raster::Error& error);

// Reads what the child printed and is waiting in the pipe; false at the end
// of its output or on a read error.
bool readOutput(Child& child);

// Ends CHILD, which ended with WSTATUS: after success its sheet (or every
// file of its layout) is committed over TEXTURE's; its temporaries are
// removed. Returns ""
// when the sheet is in place, else the failure line, in which the
// temporary names read as the texture and sheet they stand for.
std::string endChild(Child& child, int wstatus, const Texture& texture);

// "SIGINT" for SIGINT, "signal N" for a number without a name.
std::string signalName(int sig);

}  // namespace velkori::batch

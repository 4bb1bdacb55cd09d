// Internal header of velkori-batch: the signals that stop a batch.
//
// SIGINT, SIGTERM and SIGHUP stop the batch unless they were ignored when it
// started (nohup, a background job without job control): those stay
// ignored, by the batch and by its children. The others are blocked and
// read from a descriptor, with SIGCHLD, so that one poll waits for all.
#pragma once

#include <signal.h>

#include "raster/raster.h"

namespace velkori::batch {

class StopSignals {
 public:
  // Blocks the stop signals that are not ignored and SIGCHLD (put back to
  // its default first: an ignored SIGCHLD would reap the children unseen),
  // ignores SIGPIPE, and opens the descriptor.
  static raster::Result<StopSignals> Catch();

  StopSignals() = default;
  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // The descriptor to poll for POLLIN.
  int fd() const { return fd_; }
  // Reads every signal waiting; the first stop signal is kept.
  void take();
  // The stop signal that came, or 0.
  int stopped() const { return stopped_; }
  // The signals a child gets back at their default action: those the batch
  // catches or ignores itself, not those ignored when it started.
  const sigset_t& childDefaults() const { return childDefaults_; }

 private:
  int fd_ = -1;
  int stopped_ = 0;
  sigset_t childDefaults_{};
};

}  // namespace velkori::batch

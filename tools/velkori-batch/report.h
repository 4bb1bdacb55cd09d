// Internal header of velkori-batch: what the batch tells its user.
//
// Failure lines go to standard output, one per texture, as TEXTURE: LINE.
// On a terminal, standard error carries a progress line that is redrawn in
// place; notes and the summary line go to standard error in every case.
//
// No write waits past a stop signal: while standard output or error
// cannot take more (a full pipe, a terminal on hold), the wait also watches
// the stop signals; once one has come, a write gives up after a short
// while, and nothing more is written where one gave up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/velkori-batch/signals.h"

namespace velkori::batch {

struct Tally {
  int64_t total = 0;          // textures to run
  int64_t written = 0;        // sheets written
  int64_t failed = 0;         // textures (and paths) that failed
  int64_t upToDate = 0;       // sheets left alone, being up to date
  int64_t sheetsLeftOut = 0;  // sheets of other textures, not taken as textures
  int64_t totalWork = 0;      // pixels x frames of the textures to run (saturating)
  int64_t doneWork = 0;       // of the textures finished, failed ones included
};

class Report {
 public:
  explicit Report(StopSignals& signals);

  // Whether a progress line is drawn (standard error is a terminal).
  bool live() const { return live_; }
  // Redraws the progress line (on a terminal).
  void progress(const Tally& tally);
  // TEXTURE: LINE on standard output, above the progress line.
  void failure(const std::string& texture, const std::string& line, const Tally& tally);
  // velkori-batch: TEXT on standard error.
  void note(const std::string& text);
  // The last line; STOPPED names the signal that ended the batch, or is empty.
  void summary(const Tally& tally, const std::string& stopped);

 private:
  double elapsed() const;
  void clearLine();
  void writeAll(int fd, std::string_view text);

  StopSignals& signals_;
  bool live_;
  bool drawn_ = false;
  bool outAbandoned_ = false;  // after a stop, standard output had no room in time
  bool errAbandoned_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velkori::batch

// Internal header of velkori-batch: what the batch tells its user.
//
// Failure lines go to standard output, one per texture, as TEXTURE: LINE.
// On a terminal, standard error carries a progress line that is redrawn in
// place; the summary line goes to standard error in every case.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velkori::batch {

struct Tally {
  int64_t total = 0;    // textures to run
  int64_t written = 0;  // sheets written
  int64_t failed = 0;   // textures (and paths) that failed
  int64_t skipped = 0;  // sheets newer than their texture
  int64_t totalWork = 0;
  int64_t doneWork = 0;  // the pixels of the textures finished, failed ones included
};

class Report {
 public:
  Report();

  // Whether a progress line is drawn (standard error is a terminal).
  bool live() const { return live_; }
  // Redraws the progress line (on a terminal).
  void progress(const Tally& tally);
  // TEXTURE: LINE on standard output, above the progress line.
  void failure(const std::string& texture, const std::string& line, const Tally& tally);
  // The last line; STOPPED names the signal that ended the batch, or is empty.
  void summary(const Tally& tally, const std::string& stopped);

 private:
  double elapsed() const;
  void clearLine();

  bool live_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velkori::batch

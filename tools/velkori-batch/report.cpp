// The progress line, the failure lines and the summary of a batch.
#include "tools/velkori-batch/report.h"

#include <unistd.h>

#include <cstdio>

namespace velkori::batch {
namespace {

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, s < 10 ? "%.1f s" : "%.0f s", s);
  return buf;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;  // nowhere to report a failed report
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Report::Report() : live_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

double Report::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Report::clearLine() {
  if (drawn_) {
    writeAll(STDERR_FILENO, "\r\033[K");
    drawn_ = false;
  }
}

void Report::progress(const Tally& tally) {
  if (!live_) {
    return;
  }
  const double t = elapsed();
  std::string line = "\rvelkori-batch: " + std::to_string(tally.written + tally.failed) + "/" +
                     std::to_string(tally.total) + " done, " + std::to_string(tally.failed) +
                     " failed, " + seconds(t);
  // The rest takes as long per pixel as what is done so far.
  if (tally.doneWork > 0 && tally.doneWork < tally.totalWork) {
    const double left = t * static_cast<double>(tally.totalWork - tally.doneWork) /
                        static_cast<double>(tally.doneWork);
    line += ", about " + seconds(left) + " left";
  }
  writeAll(STDERR_FILENO, line + "\033[K");
  drawn_ = true;
}

void Report::failure(const std::string& texture, const std::string& line, const Tally& tally) {
  clearLine();
  writeAll(STDOUT_FILENO, texture + ": " + line + "\n");
  progress(tally);
}

void Report::summary(const Tally& tally, const std::string& stopped) {
  clearLine();
  std::string line = "velkori-batch: ";
  if (!stopped.empty()) {
    line += "stopped by " + stopped + ": ";
  }
  line += std::to_string(tally.written) + " written, " + std::to_string(tally.failed) +
          " failed, " + std::to_string(tally.skipped) + " up to date";
  const int64_t notRun = tally.total - tally.written - tally.failed;
  if (notRun > 0) {
    line += ", " + std::to_string(notRun) + " not done";
  }
  writeAll(STDERR_FILENO, line + ", " + seconds(elapsed()) + "\n");
}

}  // namespace velkori::batch

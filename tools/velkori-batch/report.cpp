// The progress line, the failure lines, the notes and the summary of a
// batch, written so that a stop signal is never kept waiting.
#include "tools/velkori-batch/report.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace velkori::batch {
namespace {

// After a stop signal, how long a write may wait for room.
constexpr int kGiveUpMs = 1000;

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, s < 10 ? "%.1f s" : "%.0f s", s);
  return buf;
}

}  // namespace

Report::Report(StopSignals& signals)
    : signals_(signals),
      live_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

// Waits for room in FD and for the stop signals together; writes at most
// PIPE_BUF bytes at a time, which a pipe that polls writable takes whole.
void Report::writeAll(int fd, std::string_view text) {
  bool& abandoned = fd == STDOUT_FILENO ? outAbandoned_ : errAbandoned_;
  while (!text.empty() && !abandoned) {
    const bool stopping = signals_.stopped() != 0;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {signals_.fd(), POLLIN, 0}};
    const int ready = poll(fds, stopping ? 1 : 2, stopping ? kGiveUpMs : -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      abandoned = stopping;  // no room in time after a stop: none will come
      return;
    }
    if (!stopping && (fds[1].revents & POLLIN) != 0) {
      signals_.take();
      continue;
    }
    const ssize_t n = write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      return;  // nowhere to report a failed report
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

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
                     std::to_string(tally.total) + " done";
  // Done and left are weighed by pixels x frames, not by count.
  if (tally.totalWork > 0) {
    const double part = static_cast<double>(tally.doneWork) / static_cast<double>(tally.totalWork);
    line += " (" + std::to_string(static_cast<int>(std::clamp(part, 0.0, 1.0) * 100)) + "%)";
  }
  line += ", " + std::to_string(tally.failed) + " failed, " + seconds(t);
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

void Report::note(const std::string& text) {
  clearLine();
  writeAll(STDERR_FILENO, "velkori-batch: " + text + "\n");
}

void Report::summary(const Tally& tally, const std::string& stopped) {
  clearLine();
  std::string line = "velkori-batch: ";
  if (!stopped.empty()) {
    line += "stopped by " + stopped + ": ";
  }
  line += std::to_string(tally.written) + " written, " + std::to_string(tally.failed) +
          " failed, " + std::to_string(tally.upToDate) + " up to date";
  if (tally.sheetsLeftOut > 0) {
    line += ", " + std::to_string(tally.sheetsLeftOut) +
            (tally.sheetsLeftOut == 1 ? " sheet of another texture" : " sheets of other textures") +
            " left out";
  }
  const int64_t notRun = tally.total - tally.written - tally.failed;
  if (notRun > 0) {
    line += ", " + std::to_string(notRun) + " not done";
  }
  writeAll(STDERR_FILENO, line + ", " + seconds(elapsed()) + "\n");
}

}  // namespace velkori::batch

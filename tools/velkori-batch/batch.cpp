// The batch's loop: start children while processors are free, wait for
// output, ends and signals in one poll, and clean up after failures and
// interrupts.
#include "tools/velkori-batch/batch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>

#include "tools/velkori-batch/child.h"
#include "tools/velkori-batch/report.h"
#include "tools/velkori-batch/share.h"

namespace velkori::batch {
namespace {

// How often the progress line is redrawn while nothing else happens.
constexpr int kTickMs = 250;

class Batch {
 public:
  Batch(const Options& options, const Found& found, std::string velkori)
      : options_(options), textures_(found.textures), velkori_(std::move(velkori)) {
    all_ = ownProcessors();
    free_ = all_;
    cap_ = options.jobs > 0 ? options.jobs : std::ssize(all_);
    tally_.total = std::ssize(textures_) + std::ssize(found.failures);
    tally_.skipped = found.skipped;
    for (const Texture& t : textures_) {
      tally_.totalWork += t.work;
      pendingWork_ += t.work;
    }
    for (const PathFailure& f : found.failures) {
      ++tally_.failed;
      report_.failure(f.path, f.error.text, tally_);
    }
  }

  // The loop; the signal that stopped it, or 0.
  int run(int signals) {
    report_.progress(tally_);
    for (;;) {
      if (stopSignal_ == 0) {
        startAll();
      }
      if (stopSignal_ != 0 || children_.empty()) {
        break;
      }
      wait(signals);
    }
    if (stopSignal_ != 0) {
      stopChildren();
    }
    report_.summary(tally_, stopSignal_ != 0 ? signalName(stopSignal_) : "");
    return stopSignal_;
  }

  bool anyFailed() const { return tally_.failed > 0; }

 private:
  // Starts the next textures while shareFor gives them processors.
  void startAll() {
    while (next_ < textures_.size()) {
      const Texture& texture = textures_[next_];
      const ShareInput in{std::ssize(free_),
                          std::ssize(children_),
                          cap_,
                          std::ssize(textures_) - static_cast<int64_t>(next_),
                          texture.work,
                          pendingWork_};
      const int64_t n = shareFor(in);
      if (n == 0) {
        return;
      }
      std::vector<int> processors = takeProcessors(free_, n);
      pendingWork_ -= texture.work;
      raster::Result<Child> child =
          startChild(velkori_, texture, options_.frames, processors, all_);
      if (!child) {
        giveBack(free_, processors);
        finish(next_++, child.error().text);
        continue;
      }
      child.value().texture = next_++;
      children_.emplace(child.value().pid, std::move(child.value()));
    }
  }

  // Sleeps until a child prints or ends, a signal comes, or the next tick.
  void wait(int signals) {
    std::vector<pollfd> fds{{signals, POLLIN, 0}};
    for (const auto& [pid, child] : children_) {
      if (child.out >= 0) {
        fds.push_back({child.out, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), report_.live() ? kTickMs : -1) < 0 && errno != EINTR) {
      return;
    }
    for (auto& [pid, child] : children_) {
      if (child.out >= 0 && !readOutput(child)) {
        close(child.out);
        child.out = -1;
      }
    }
    takeSignals(signals);
    reap();
    report_.progress(tally_);
  }

  void takeSignals(int signals) {
    signalfd_siginfo info{};
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD && stopSignal_ == 0) {
        stopSignal_ = static_cast<int>(info.ssi_signo);
      }
    }
  }

  // Collects every child that has ended. One that fails after a stop
  // signal is not reported: it was ended or interrupted, and counts as not
  // done. Whatever sheet a failed child left is removed.
  void reap() {
    int wstatus = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &wstatus, WNOHANG)) > 0) {
      auto it = children_.find(pid);
      if (it == children_.end()) {
        continue;
      }
      Child& child = it->second;
      if (child.out >= 0) {
        readOutput(child);
        close(child.out);
      }
      giveBack(free_, child.processors);
      const bool ok = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
      if (!ok) {
        removeLeftOutputs(textures_[child.texture], child);
      }
      if (ok || stopSignal_ == 0) {
        finish(child.texture, failureLine(wstatus, child.output));
      }
      children_.erase(it);
    }
  }

  // Counts texture I as written (LINE empty) or failed with LINE.
  void finish(size_t i, const std::string& line) {
    tally_.doneWork += textures_[i].work;
    if (line.empty()) {
      ++tally_.written;
      return;
    }
    ++tally_.failed;
    report_.failure(textures_[i].path, line, tally_);
  }

  // Ends the running children and removes their unfinished sheets.
  void stopChildren() {
    for (const auto& [pid, child] : children_) {
      kill(pid, SIGTERM);
      kill(pid, SIGCONT);  // a stopped child takes SIGTERM only once continued
    }
    while (!children_.empty()) {
      int wstatus = 0;
      const pid_t pid = waitpid(-1, &wstatus, 0);
      if (pid < 0 && errno != EINTR) {
        break;
      }
      auto it = children_.find(pid);
      if (it == children_.end()) {
        continue;
      }
      Child& child = it->second;
      if (child.out >= 0) {
        close(child.out);
      }
      if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
        finish(child.texture, "");
      } else {
        removeLeftOutputs(textures_[child.texture], child);
      }
      children_.erase(it);
    }
  }

  const Options& options_;
  const std::vector<Texture>& textures_;
  std::string velkori_;
  std::vector<int> all_;
  std::vector<int> free_;
  int64_t cap_ = 0;
  int64_t pendingWork_ = 0;
  size_t next_ = 0;
  std::map<pid_t, Child> children_;
  Tally tally_;
  Report report_;
  int stopSignal_ = 0;
};

}  // namespace

int runBatch(const Options& options, const Found& found, const std::string& velkori) {
  // Signals arrive through a descriptor in the same poll as the children's
  // output; the children get default handling back (startChild).
  sigset_t caught;
  sigemptyset(&caught);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&caught, sig);
  }
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    const std::string line = "velkori-batch: signalfd: " + raster::ErrnoText(errno) + "\n";
    write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  Batch batch(options, found, velkori);
  const int stopped = batch.run(signals);
  close(signals);
  if (stopped != 0) {
    return 128 + stopped;
  }
  return batch.anyFailed() ? 1 : 0;
}

}  // namespace velkori::batch

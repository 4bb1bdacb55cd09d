// The batch's loop: start children while processors (and descriptors) are
// free, wait for output, ends and signals in one poll, and end the children
// on a stop signal.
#include "tools/velkori-batch/batch.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>

#include "tools/velkori-batch/child.h"
#include "tools/velkori-batch/headers.h"
#include "tools/velkori-batch/report.h"
#include "tools/velkori-batch/share.h"
#include "tools/velkori-batch/temporary.h"

namespace velkori::batch {
namespace {

// How often the progress line is redrawn while nothing else happens.
constexpr int kTickMs = 250;
// How long stopped children get to end before they are killed.
constexpr auto kStopGrace = std::chrono::seconds(10);

class Batch {
 public:
  Batch(const Options& options, const Found& found, std::string velkori, StopSignals& signals)
      : textures_(found.textures), signals_(signals), report_(signals) {
    setup_.velkori = std::move(velkori);
    setup_.frames = options.frames;
    setup_.all = ownProcessors();
    setup_.defaults = signals.childDefaults();
    free_ = setup_.all;
    cap_ = options.jobs > 0 ? options.jobs : std::ssize(setup_.all);
    tally_.total = std::ssize(textures_) + std::ssize(found.failures);
    tally_.upToDate = found.upToDate;
    tally_.sheetsLeftOut = found.sheetsLeftOut;
    for (const Texture& t : textures_) {
      tally_.totalWork = saturatingAdd(tally_.totalWork, t.work);
      pendingWork_ = saturatingAdd(pendingWork_, t.work);
    }
    for (const std::string& dir : found.empty) {
      report_.note("no textures found in " + dir);
    }
    for (const PathFailure& f : found.failures) {
      ++tally_.failed;
      report_.failure(f.path, f.line, tally_);
    }
    for (const std::string& folder : found.outputFolders) {
      removeStaleTemporaries(folder);
    }
  }

  // The loop; the signal that stopped it, or 0.
  int run() {
    report_.progress(tally_);
    for (;;) {
      if (signals_.stopped() == 0) {
        startAll();
      }
      if (signals_.stopped() != 0 || children_.empty()) {
        break;
      }
      wait();
    }
    const int stopped = signals_.stopped();
    if (stopped != 0) {
      stopChildren(stopped);
    }
    report_.summary(tally_, stopped != 0 ? signalName(stopped) : "");
    return stopped;
  }

  bool anyFailed() const { return tally_.failed > 0; }

 private:
  // Starts the next textures while shareFor gives them processors. Short
  // of descriptors or processes, it waits for a running child to end.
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
      raster::Result<Child> child = startChild(setup_, texture, processors);
      if (!child) {
        giveBack(free_, processors);
        if (worthRetrying(child.error()) && !children_.empty()) {
          return;
        }
        pendingWork_ -= texture.work;
        finish(next_++, child.error().text);
        continue;
      }
      pendingWork_ -= texture.work;
      child.value().texture = next_++;
      const pid_t pid = child.value().pid;
      children_.emplace(pid, std::move(child.value()));
    }
  }

  // Sleeps until a child prints or ends, a signal comes, or the next tick.
  void wait() {
    std::vector<pollfd> fds{{signals_.fd(), POLLIN, 0}};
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
    signals_.take();
    reap();
    report_.progress(tally_);
  }

  // Collects the children that have ended. One that fails after a stop
  // signal is not reported: it was ended or interrupted, and counts as not
  // done.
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
      const std::string line = endChild(child, wstatus, textures_[child.texture]);
      if (line.empty() || signals_.stopped() == 0) {
        finish(child.texture, line);
      }
      children_.erase(it);
    }
  }

  // Counts texture I as written (LINE empty) or failed with LINE.
  void finish(size_t i, const std::string& line) {
    tally_.doneWork = saturatingAdd(tally_.doneWork, textures_[i].work);
    if (line.empty()) {
      ++tally_.written;
      return;
    }
    ++tally_.failed;
    report_.failure(textures_[i].path, line, tally_);
  }

  // Passes the stop signal SIG on to the running children (velkori then
  // ends at once) and collects them; one still there after the grace time
  // is killed. Their temporaries go with them.
  void stopChildren(int sig) {
    for (const auto& [pid, child] : children_) {
      kill(pid, sig);
      kill(pid, SIGCONT);  // a stopped child takes the signal only once continued
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    bool killed = false;
    while (!children_.empty()) {
      reap();
      if (children_.empty()) {
        break;
      }
      if (!killed && std::chrono::steady_clock::now() >= deadline) {
        for (const auto& [pid, child] : children_) {
          kill(pid, SIGKILL);
        }
        killed = true;
      }
      pollfd p{signals_.fd(), POLLIN, 0};
      poll(&p, 1, 100);
      signals_.take();
    }
  }

  const std::vector<Texture>& textures_;
  StopSignals& signals_;
  ChildSetup setup_;
  std::vector<int> free_;
  int64_t cap_ = 0;
  int64_t pendingWork_ = 0;
  size_t next_ = 0;
  std::map<pid_t, Child> children_;
  Tally tally_;
  Report report_;
};

}  // namespace

int runBatch(const Options& options, const Found& found, const std::string& velkori) {
  raster::Result<StopSignals> signals = StopSignals::Catch();
  if (!signals) {
    const std::string line = "velkori-batch: " + signals.error().text + "\n";
    (void)write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  Batch batch(options, found, velkori, signals.value());
  const int stopped = batch.run();
  if (stopped != 0) {
    return 128 + stopped;
  }
  return batch.anyFailed() ? 1 : 0;
}

}  // namespace velkori::batch

// Catching the stop signals through a signalfd, leaving alone the ones that
// were ignored at start.
#include "tools/velkori-batch/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace velkori::batch {
namespace {

// Turns the stop signals and SIGCHLD into records read from a descriptor, so they are handled
// where the batch polls rather than in a handler. Catch sorts the signals by their disposition at
// start, and take drains the descriptor into stopped_.
bool ignoredAtStart(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

raster::Result<StopSignals> StopSignals::Catch() {
  StopSignals s;
  sigset_t caught;
  sigemptyset(&caught);
  sigemptyset(&s.childDefaults_);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (!ignoredAtStart(sig)) {
      sigaddset(&caught, sig);
      sigaddset(&s.childDefaults_, sig);
    }
  }
  // Asked before SIGPIPE is set to ignored below; afterwards it would look ignored at start and be
  // missing from childDefaults_.
  if (!ignoredAtStart(SIGPIPE)) {
    sigaddset(&s.childDefaults_, SIGPIPE);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  sigaddset(&caught, SIGCHLD);
  sigaddset(&s.childDefaults_, SIGCHLD);
  // Blocking keeps these signals pending for the descriptor; unblocked, a SIGTERM would take its
  // default action and end the batch.
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  s.fd_ = signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.fd_ < 0) {
    const int err = errno;
    return raster::Error{raster::ErrorKind::System, "signalfd: " + raster::ErrnoText(err), err};
  }
  return s;
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : fd_(other.fd_), stopped_(other.stopped_), childDefaults_(other.childDefaults_) {
  // Leaves the moved-from object nothing to close, so the descriptor has one owner.
  other.fd_ = -1;
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void StopSignals::take() {
  signalfd_siginfo info{};
  // The descriptor is non-blocking, so the loop ends once nothing is pending.
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD && stopped_ == 0) {
      stopped_ = static_cast<int>(info.ssi_signo);
    }
  }
}

}  // namespace velkori::batch

// The standard descriptors 0, 1 and 2 kept taken, for the programs in
// tools/: called first thing in main, before anything opens a file.
//
// A program started with one of them closed would get that number for the
// first file it opens, and a line meant for standard output would then go
// into that file (a sheet, or the texture behind a link). Each closed one is
// opened on /dev/null instead, standard input write-only and the other two
// read-only, so that using them still fails (EBADF) as it would with the
// descriptor closed: a program that checks its writes still learns that its
// output went nowhere.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velkori::tools {

// False when a closed standard descriptor could not be opened on /dev/null:
// the program should then end with status 1 before opening anything, since
// it has nowhere safe to say why.
inline bool OpenStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lower descriptors are taken, so open gives fd itself.
    const int got = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (got != fd) {
      if (got >= 0) {
        close(got);
      }
      return false;
    }
  }
  return true;
}

}  // namespace velkori::tools

// A file descriptor owned by OwnedHandle (POSIX files of os/ only).
#pragma once

#include <unistd.h>

#include "station/os/owned_handle.h"

struct PosixFdTraits {
  using Native = int;
  static int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  // EINTR leaves the descriptor closed on Linux: never closed twice.
  static bool close(int fd) { return ::close(fd) == 0; }
};

using OwnedFd = OwnedHandle<PosixFdTraits>;

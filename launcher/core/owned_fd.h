// A descriptor with one owner: closed when the owner goes out of scope, so
// every way out of the function that opened it releases it (and its flock).
#pragma once

#include <unistd.h>

struct OwnedFd {
  int fd = -1;

  explicit OwnedFd(int descriptor) : fd(descriptor) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  // Closes now and answers whether the close succeeded.
  bool Close() {
    int descriptor = fd;
    fd = -1;
    return descriptor < 0 || ::close(descriptor) == 0;
  }
};

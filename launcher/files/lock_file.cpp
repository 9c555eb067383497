// Opening the launcher's lock files (update/swap.lock, the game cache's
// build.lock) for flock.
//
// Their names are known, so whatever stands under one is taken with care: a
// link is never followed (nothing is created at its target), the open never
// waits (a FIFO would block it for ever), and only a regular file is kept.
#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

int OpenLockFile(const std::string& path, int access) {
  const int fd = ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link, and a folder answers EISDIR.
    if (errno == ELOOP || errno == EISDIR) errno = EINVAL;
    return -1;
  }
  struct stat info;
  const bool examined = ::fstat(fd, &info) == 0;
  if (!examined || !S_ISREG(info.st_mode)) {
    const int error = examined ? EINVAL : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

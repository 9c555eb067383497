// The two primitives under the temporary file and the whole-file writers:
// writing every byte to a descriptor, and flushing a folder's entries.
#include "files/files.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace fs = std::filesystem;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool SyncDirectory(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  int syncError = errno;
  bool closed = ::close(fd) == 0;
  if (!synced) errno = syncError; // the fsync's error is the one that counts
  return synced && closed;
}

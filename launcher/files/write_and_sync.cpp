// The primitives under the temporary file and the whole-file writers:
// writing every byte to a descriptor, flushing a file's data or a folder's
// entries, opening a regular file, and making folders whose entries are
// on disk.
#include "files/files.h"

#include "core/owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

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

int OpenRegularFile(const std::string& path, int flags, struct stat& info) {
  OwnedFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.fd < 0) return -1;
  if (::fstat(fd.fd, &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int opened = fd.fd;
  fd.fd = -1;
  return opened;
}

bool SyncFile(const fs::path& path) {
  struct stat info;
  OwnedFd fd(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, info));
  return fd.fd >= 0 && ::fsync(fd.fd) == 0 && fd.Close();
}

bool CreateFoldersDurably(const fs::path& folder, std::error_code& error) {
  error.clear();
  // The missing folders, outermost last.
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat info;
    if (::lstat(at.c_str(), &info) == 0) break;
    if (errno != ENOENT) {
      error.assign(errno, std::generic_category());
      return false;
    }
    missing.push_back(at);
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::mkdir(made->c_str(), 0777) != 0 && errno != EEXIST) {
      error.assign(errno, std::generic_category());
      return false;
    }
    fs::path parent = made->parent_path();
    if (parent.empty()) parent = ".";
    if (!SyncDirectory(parent)) {
      error.assign(errno, std::generic_category());
      return false;
    }
  }
  if (fs::is_directory(folder, error)) return true;
  if (!error) error = std::make_error_code(std::errc::not_a_directory);
  return false;
}

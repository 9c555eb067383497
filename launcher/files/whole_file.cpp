// Whole-file operations: reading a file whole or searching it, replacing a
// file so that readers see the old or the new bytes, and copying a file with
// everything on disk before it takes the destination's name.
//
// ReadWholeFile reads regular files only, up to a size cap, and opens them so
// that a FIFO or a device planted under a known name cannot block or flood
// the launcher. Both writers go through a TemporaryFile: WriteFileReplacing
// through the fixed name path + ".tmp", syncing the data before the rename
// and the folder after it (the build record and iso.cfg decide what the next
// start keeps and deletes); CopyFileAtomically through a unique path +
// ".part.XXXXXX", syncing the data and the folder before and after the
// rename.
#include "files/files.h"

#include "core/owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace fs = std::filesystem;

namespace {

// Copies the bytes and the permission bits of a regular file onto an open
// descriptor; errno tells the failure.
bool CopyContents(const fs::path& source, int destination) {
  struct stat info;
  OwnedFd in(OpenRegularFile(source, O_RDONLY, info));
  if (in.fd < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(in.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!WriteAll(destination, std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
  }
  return ::fchmod(destination, info.st_mode & 07777) == 0;
}

// Reads a regular file up to maxBytes. Whole: a larger file (or one that
// grows past the cap while it is read) gives nothing; otherwise the first
// maxBytes are the answer.
std::string ReadRegularFile(const std::string& path, std::size_t maxBytes, bool whole) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer, and O_NOCTTY: a
  // terminal planted under the name must not become the launcher's. Neither
  // changes reading a regular file, the only kind read past fstat.
  struct stat info;
  OwnedFd fd(OpenRegularFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, info));
  if (fd.fd < 0) return {};
  if (whole && static_cast<std::uintmax_t>(info.st_size) > maxBytes) return {};
  // Read straight into the answer, sized from fstat with a byte to spare,
  // so that a file as long as it said ends after one read and a short one.
  // Read whole, one byte past the cap shows a file too long.
  const std::size_t cap = whole ? maxBytes + 1 : maxBytes;
  std::string bytes(std::min(static_cast<std::size_t>(info.st_size) + 1, cap), '\0');
  std::size_t filled = 0;
  while (filled < cap) {
    if (filled == bytes.size()) bytes.resize(std::min(cap, std::max<std::size_t>(2 * filled, 4096)));
    ssize_t got = ::read(fd.fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (whole && filled > maxBytes) return {};
  bytes.resize(filled);
  return bytes;
}

} // namespace

std::string ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  return ReadRegularFile(path, maxBytes, true);
}

std::string ReadFileStart(const std::string& path, std::size_t maxBytes) {
  return ReadRegularFile(path, maxBytes, false);
}

TextSearch FindInFile(int fd, std::string_view text) {
  // Pieces overlap by the text's length less one, so that no occurrence is
  // cut.
  char buffer[65536];
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return TextSearch::Unreadable;
    if (got == 0) return TextSearch::Absent;
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    if (::memmem(buffer, filled, text.data(), text.size())) return TextSearch::Found;
    kept = std::min(filled, text.size() - 1);
    std::memmove(buffer, buffer + filled - kept, kept);
  }
}

bool WriteFileReplacing(const fs::path& path, std::string_view bytes) {
  TemporaryFile temporary(path, TemporaryName::Fixed, SyncPolicy::DataThenFolder);
  return temporary.Create() && WriteAll(temporary.file.fd, bytes) && temporary.MoveIntoPlace();
}

bool CopyFileAtomically(const fs::path& source, const fs::path& destination, bool executable, int& error) {
  error = 0;
  TemporaryFile temporary(destination, TemporaryName::Unique, SyncPolicy::DataAndFolder);
  const bool copied = temporary.Create() && CopyContents(source, temporary.file.fd) &&
                      (!executable || ::fchmod(temporary.file.fd, 0755) == 0) && temporary.MoveIntoPlace();
  if (!copied) error = errno ? errno : EIO;
  return copied;
}

// The temporary file behind every replacing write: made beside its final
// name, written, synced as its caller asks, and renamed over the final name,
// so that a reader sees the old file or the whole new one. Unless it was
// renamed into place, the file it made is removed on every way out.
//
// A fixed name (final + ".tmp") is created afresh and never through a link,
// since a stale one from a crash or a planted link may stand there; a unique
// name (final + ".part.XXXXXX") comes from mkostemp.
#include "files/files.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// Creates the file for writing afresh and exclusively: whatever stands under
// the name is removed first, and what reappears there is refused rather than
// written through. -1 with errno on failure.
int OpenFreshTemporary(const std::string& temporary) {
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

} // namespace

TemporaryFile::TemporaryFile(const fs::path& finalPath, TemporaryName name, SyncPolicy syncPolicy)
    : destination(finalPath),
      path(finalPath.string() + (name == TemporaryName::Fixed ? ".tmp" : ".part.XXXXXX")),
      naming(name),
      sync(syncPolicy) {}

TemporaryFile::~TemporaryFile() {
  // The caller may still be reading the errno of the failure that got here.
  const int error = errno;
  file.Close();
  if (created) ::unlink(path.c_str());
  errno = error;
}

bool TemporaryFile::Create() {
  file.fd = naming == TemporaryName::Fixed ? OpenFreshTemporary(path) : ::mkostemp(path.data(), O_CLOEXEC);
  created = file.fd >= 0;
  return created;
}

bool TemporaryFile::MoveIntoPlace() {
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  if (::fsync(file.fd) != 0) return false;
  // A failing close can be the first report of a failed write (NFS, quotas).
  if (!file.Close()) return false;
  if (sync == SyncPolicy::DataAndFolder && !SyncDirectory(folder)) return false;
  if (::rename(path.c_str(), destination.c_str()) != 0) return false;
  created = false;
  // The destination is already replaced; a failed sync still answers false.
  return sync == SyncPolicy::Data || SyncDirectory(folder);
}

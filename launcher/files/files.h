// File operations: whole files read with a size cap, files replaced through
// a temporary file beside them, folders synced, and lock files opened with
// care. The descriptor owner OwnedFd comes with them.
//
// Nothing here shows anything; operations answer false (or nothing) and
// leave errno where the comments say so.
#pragma once

#include "core/owned_fd.h"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// The bytes of a regular file of at most maxBytes; empty when it is missing,
// not a regular file (a FIFO, a device, a folder), larger, or a read fails.
// The JSON files, the journal and iso.cfg are far below the default.
inline constexpr std::size_t kWholeFileDefaultCap = std::size_t{1} << 20;
std::string ReadWholeFile(const std::string& path, std::size_t maxBytes = kWholeFileDefaultCap);
// The first maxBytes of a regular file (all of it when smaller), read the
// same careful way; empty for anything else.
std::string ReadFileStart(const std::string& path, std::size_t maxBytes);
// Whether the bytes (at least one, fewer than 64 KiB) appear anywhere in
// what remains to be read from the descriptor.
enum class TextSearch { Found, Absent, Unreadable };
TextSearch FindInFile(int fd, std::string_view text);
// Replaces the file through a TemporaryFile named path + ".tmp": its data
// synced, renamed over the file, and the folder synced, so that after a
// power cut the file holds the old bytes or the new ones, never nothing.
bool WriteFileReplacing(const std::filesystem::path& path, std::string_view bytes);
// Writes all the bytes, going on after short writes and interruptions.
bool WriteAll(int fd, std::string_view bytes);
// Copies through a unique destination + ".part.XXXXXX", synced to disk
// before the rename; error receives the first failure's errno.
bool CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination, bool executable,
                        int& error);
// Opens the path with the flags given, close-on-exec, and keeps it only
// when a regular file stands there, its status in info. -1 with errno on
// failure, EINVAL when something other than a regular file was opened.
int OpenRegularFile(const std::string& path, int flags, struct stat& info);
// True when the folder's entries were flushed to disk.
bool SyncDirectory(const std::filesystem::path& folder);
// True when the regular file's data reached the disk (a link under the name
// is not followed).
bool SyncFile(const std::filesystem::path& path);
// Creates the folder with its missing parents, syncing the parent of each
// folder made so that its entry survives a power cut. error receives the
// first failure; true when the folder exists as a folder afterwards.
bool CreateFoldersDurably(const std::filesystem::path& folder, std::error_code& error);

// A file written under a temporary name beside its final one and renamed
// over it, so that readers see the old file or the whole new one. Fixed:
// final + ".tmp", created afresh and exclusively (a stale file or a planted
// link under the name is removed first, never written through). Unique:
// final + ".part.XXXXXX", from mkostemp. The descriptor is close-on-exec.
// Unless MoveIntoPlace renamed it, the file made is removed when the owner
// goes out of scope.
enum class TemporaryName { Fixed, Unique };
// What reaches the disk: the file's data before the rename; the data, then
// the folder's entries after the rename; or the data and the folder's
// entries both before and after it.
enum class SyncPolicy { Data, DataThenFolder, DataAndFolder };

struct TemporaryFile {
  std::filesystem::path destination;
  std::string path;
  TemporaryName naming;
  SyncPolicy sync;
  OwnedFd file{-1}; // the open temporary file, close-on-exec
  bool created = false;

  TemporaryFile(const std::filesystem::path& finalPath, TemporaryName name, SyncPolicy syncPolicy);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Makes the file; false with errno on failure.
  bool Create();
  // Syncs as the policy says, closes and renames over the destination; false
  // with errno at the first failure. A failed folder sync after the rename
  // also answers false, though the destination is already replaced.
  bool MoveIntoPlace();
};

// Opens a lock file with the access given (O_RDONLY or O_RDWR), creating it
// with 0644 when missing; close-on-exec. A link is not followed and the open
// does not wait; only a regular file is taken. -1 with errno on failure,
// EINVAL when something other than a regular file stands under the name.
int OpenLockFile(const std::string& path, int access);

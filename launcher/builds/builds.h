// Prepared builds and updates: the build record current.json, the repair of
// an interrupted update swap, and the whole-file operations.
//
// Nothing here shows anything; callers word the messages.
#pragma once

#include "files/owned_fd.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The parsed current.json; strings as they stand in the file.
struct BuildRecord {
  std::string rawText;
  std::string buildKey;
  std::string exe;
  std::string exeBytes;
  std::string previous;
  std::size_t exeBytesOffset = 0;
};

// Where the builds are looked for and what a ready one must match: the
// game cache, the package's build key, the package folder (whose
// update/previous may hold an older game) and the running launcher's file.
struct BuildPlaces {
  std::filesystem::path gameCacheDir;
  std::string expectedBuildKey;
  std::filesystem::path packageDir;
  std::filesystem::path launcherExe;
};

// Strict reader of a current.json text; true when the record is valid.
bool ParseBuildRecord(std::string_view text, BuildRecord& record);
// Reads gameCacheDir/current.json and parses it.
bool ReadBuildRecord(const std::filesystem::path& gameCacheDir, BuildRecord& record);
// gameCacheDir joined with an "exe" or "previous" value that begins
// "builds/" and cannot climb out; empty when the value is refused.
std::filesystem::path ResolveBuildPath(const std::filesystem::path& gameCacheDir, std::string_view value);
// The record's executable when it is a regular file of exactly exeBytes and
// no launcher (neither the running one nor a file with the usage text).
std::filesystem::path VerifiedGameExe(const std::filesystem::path& gameCacheDir, const BuildRecord& record);
// The verified executable of a record made for expectedBuildKey, or empty.
std::filesystem::path FindReadyGame(const BuildPlaces& places);
// An older playable executable (never the exclusion when it is the current
// one), or empty.
std::filesystem::path FindPreviousGame(const BuildPlaces& places, const std::filesystem::path& exclusion);
// Loose lookup of one member of a JSON text, or an empty string: the first
// occurrence of the quoted name wins, even inside a value.
std::string GetJsonField(std::string_view text, std::string_view name);
// The same lookup, where only an occurrence followed by its colon counts, so
// that the name standing as a value ("ev":"step") is passed over.
std::string GetJsonMember(std::string_view text, std::string_view name);

// Whole-file operations.
// The bytes of a regular file of at most maxBytes; empty when it is missing,
// not a regular file (a FIFO, a device, a folder), larger, or a read fails.
// The JSON files, the journal and iso.cfg are far below the default.
inline constexpr std::size_t kWholeFileDefaultCap = std::size_t{1} << 20;
std::string ReadWholeFile(const std::filesystem::path& path, std::size_t maxBytes = kWholeFileDefaultCap);
// The first maxBytes of a regular file (all of it when smaller), read the
// same careful way; empty for anything else.
std::string ReadFileStart(const std::filesystem::path& path, std::size_t maxBytes);
// Replaces the file through a TemporaryFile named path + ".tmp" and a
// rename; nothing is synced.
bool WriteFileReplacing(const std::filesystem::path& path, std::string_view bytes);
// Writes all the bytes, going on after short writes and interruptions.
bool WriteAll(int fd, std::string_view bytes);
// Copies through a unique destination + ".part.XXXXXX", synced to disk
// before the rename; error receives the first failure's errno.
bool CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination, bool executable,
                        int& error);
// True when the folder's entries were flushed to disk.
bool SyncDirectory(const std::filesystem::path& folder);

// A file written under a temporary name beside its final one and renamed
// over it, so that readers see the old file or the whole new one. Fixed:
// final + ".tmp", created afresh and exclusively (a stale file or a planted
// link under the name is removed first, never written through). Unique:
// final + ".part.XXXXXX", from mkostemp. The descriptor is close-on-exec.
// Unless MoveIntoPlace renamed it, the file made is removed when the owner
// goes out of scope.
enum class TemporaryName { Fixed, Unique };
// What reaches the disk before the rename: nothing, the file's data, or the
// data and the folder's entries both before and after the rename.
enum class SyncPolicy { Nothing, Data, DataAndFolder };

struct TemporaryFile {
  std::filesystem::path destination;
  std::string path;
  TemporaryName naming;
  SyncPolicy sync;
  OwnedFd fd{-1};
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
int OpenLockFile(const std::filesystem::path& path, int access);

// Update swap journal.
// Restart: the launcher's file in the package was replaced by the repair.
enum class RecoveryResult { Continue, Restart, Failed };

struct JournalEntry {
  bool replaced = false; // the old version is kept in update/previous
  std::string name;
};

// Parses swap.journal; false for any malformed line, invalid name or an
// empty journal.
bool ParseSwapJournal(std::string_view text, std::vector<JournalEntry>& entries);
bool IsValidJournalName(std::string_view name);
// Completes a committed swap or rolls back an uncommitted one; prints one
// line to standard error after a successful repair.
RecoveryResult RecoverInterruptedUpdate(const std::filesystem::path& installRoot,
                                        const std::filesystem::path& launcherExe);
// True when the launcher may go on; lockFd keeps the shared swap lock (or -1).
bool CheckPackageForUpdate(const std::filesystem::path& packageDir, int& lockFd);

// Prepared builds and updates: the build record current.json, the repair of
// an interrupted update swap, and the whole-file operations.
//
// Nothing here shows anything; callers word the messages.
#pragma once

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

// Strict reader of a current.json text; true when the record is valid.
bool ParseBuildRecord(std::string_view text, BuildRecord& record);
// Reads GameCacheDir/current.json and parses it.
bool ReadBuildRecord(BuildRecord& record);
// GameCacheDir joined with an "exe" or "previous" value that begins
// "builds/" and cannot climb out; empty when the value is refused.
std::filesystem::path ResolveBuildPath(std::string_view value);
// The record's executable when it is a regular file of exactly exeBytes and
// no launcher (neither the running one nor a file with the usage text).
std::filesystem::path VerifiedGameExe(const BuildRecord& record);
// The verified executable of a record made for ExpectedBuildKey, or empty.
std::filesystem::path FindReadyGame();
// An older playable executable (never the exclusion when it is the current
// one), or empty.
std::filesystem::path FindPreviousGame(const std::filesystem::path& exclusion);
// Loose lookup of one member of a JSON text, or an empty string. Anywhere:
// the first occurrence of the quoted name wins, even inside a value.
// MemberName: only an occurrence followed by its colon counts.
enum class JsonMatch { Anywhere, MemberName };
std::string GetJsonField(std::string_view text, std::string_view name, JsonMatch match = JsonMatch::Anywhere);

// Whole-file operations.
// The bytes of a regular file of at most maxBytes; empty when it is missing,
// not a regular file (a FIFO, a device, a folder), larger, or a read fails.
// The JSON files, the journal and iso.cfg are far below the default.
inline constexpr std::size_t kWholeFileDefaultCap = std::size_t{1} << 20;
std::string ReadWholeFile(const std::filesystem::path& path, std::size_t maxBytes = kWholeFileDefaultCap);
// The first maxBytes of a regular file (all of it when smaller), read the
// same careful way; empty for anything else.
std::string ReadFileStart(const std::filesystem::path& path, std::size_t maxBytes);
// Replaces the file through path + ".tmp" (made by OpenFreshTemporary) and a
// rename; nothing is synced.
bool WriteFileReplacing(const std::filesystem::path& path, std::string_view bytes);
// Creates the file for writing afresh and exclusively: whatever stands under
// the name (a stale file from a crash, a planted link) is removed first, and
// what reappears there is refused rather than written through. The
// descriptor is close-on-exec; -1 with errno on failure.
int OpenFreshTemporary(const std::filesystem::path& temporary);
// Writes all the bytes, going on after short writes and interruptions.
bool WriteAll(int fd, std::string_view bytes);
// Copies through a unique destination + ".part.XXXXXX", synced to disk
// before the rename; error receives the first failure's errno.
bool CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination,
                        bool executable, int& error);
// True when the folder's entries were flushed to disk.
bool SyncDirectory(const std::filesystem::path& folder);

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
// Removes swap.journal, then swap.done, syncing the update folder after each.
bool FinishSwap(const std::filesystem::path& updateDir);

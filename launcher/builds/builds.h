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
std::filesystem::path ResolveBuildPath(std::string_view value);
std::filesystem::path VerifiedGameExe(const BuildRecord& record);
std::filesystem::path FindReadyGame();
std::filesystem::path FindPreviousGame(const std::filesystem::path& exclusion);
// Loose lookup of one member of a JSON text, or an empty string.
std::string GetJsonField(std::string_view text, std::string_view name);

// Whole-file operations.
std::string ReadWholeFile(const std::filesystem::path& path);
bool WriteFileReplacing(const std::filesystem::path& path, std::string_view bytes);
bool CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination,
                        bool executable, int& error);
bool SyncDirectory(const std::filesystem::path& folder);

// Update swap journal.
enum class RecoveryResult { Continue, Restart, Failed };

struct JournalEntry {
  bool replaced = false; // the old version is kept in update/previous
  std::string name;
};

// Parses swap.journal; false for any malformed line, invalid name or an
// empty journal.
bool ParseSwapJournal(std::string_view text, std::vector<JournalEntry>& entries);
bool IsValidJournalName(std::string_view name);
RecoveryResult RecoverInterruptedUpdate(const std::filesystem::path& installRoot,
                                        const std::filesystem::path& launcherExe);
// True when the launcher may go on; lockFd keeps the shared swap lock (or -1).
bool CheckPackageForUpdate(const std::filesystem::path& packageDir, int& lockFd);
bool FinishSwap(const std::filesystem::path& updateDir);

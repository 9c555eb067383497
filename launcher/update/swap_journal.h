// The repair of an interrupted update swap, the pending-update test, and
// the swap journal's format.
//
// Nothing here shows anything but the one line after a repair; callers word
// the messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
// Whether a file can take the running launcher's place: a regular file its
// owner may run, and a whole x86-64 ELF program for this machine. The
// repair refuses a swap that would leave any other launcher in place.
bool IsRunnableLauncher(const std::filesystem::path& path);
// In update/ while install-update's package is in update/new, from before
// that folder is made until after it is gone. The game stages its own
// updates in update/new too, without holding the lock until it swaps, so
// only a staging folder under this mark is known to be a leftover.
inline constexpr const char* kInstallerStagingMark = "install-update.staging";
// Completes a committed swap or rolls back an uncommitted one; prints one
// line to standard error after a successful repair. When no swap is under
// way (and the lock is free), it takes away instead what an update cut
// short left: install-update's update/new and the journal's temporary
// files.
RecoveryResult RecoverInterruptedUpdate(const std::filesystem::path& installRoot,
                                        const std::filesystem::path& launcherExe);
// Removes swap.journal, then swap.done, syncing the update folder after each;
// true when both are gone and that is on disk.
bool FinishSwap(const std::filesystem::path& updateDir);
// True when the launcher may go on; lockFd keeps the shared swap lock (or -1).
bool CheckPackageForUpdate(const std::filesystem::path& packageDir, int& lockFd);

// The repair of an interrupted update swap, the pending-update test, and the
// journal format.
//
// The game swaps the package's top-level entries under an exclusive flock on
// update/swap.lock: it writes swap.journal first, moves each replaced entry
// to update/previous and each new one from update/new/Brnd into the package,
// and creates swap.done when all are in place (possibly leaving the
// launcher's own file in update/new/Brnd for the launcher). A committed swap
// is completed here, an uncommitted one rolled back. Every step looks at the
// files before it acts, so a repair cut short is simply repeated at the next
// start. A state that cannot be read is never taken for a missing one.
// At a start with no swap under way, install-update's update/new and the
// temporary files that an update left behind are taken away; a repair
// itself leaves them for the next start.
#include "update/swap_journal.h"

#include "files/files.h"

#include "core/launcher_log.h"
#include "core/owned_fd.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

enum class PathState { Missing, Folder, RegularFile, Other, Unreadable };

// The state of a path, symbolic links followed.
PathState StateOf(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PathState::Missing : PathState::Unreadable;
  if (S_ISDIR(info.st_mode)) return PathState::Folder;
  if (S_ISREG(info.st_mode)) return PathState::RegularFile;
  return PathState::Other;
}

// Removes one entry; a missing one is fine.
bool RemoveEntry(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// Removes an entry with its whole tree, symbolic links not followed; a
// missing one is fine.
bool RemoveTree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  return !error;
}

bool Rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

struct SwapPaths {
  fs::path root;     // the installed package
  fs::path update;   // its update area
  fs::path previous; // the old version of every replaced entry
  fs::path staging;  // the new package, unpacked
  std::string launcherName;
  fs::path launcher; // the running launcher's file in the package
};

// Copies of the launcher that a repair cut short left in update/previous
// (its name, ".part." and six characters); the copy is simply made again.
void RemovePartialCopies(const fs::path& folder, const std::string& name) {
  std::string prefix = name + ".part.";
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string entry = it->path().filename().string();
    if (entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0) ::unlink(it->path().c_str());
  }
}

// Whether every byte range an ELF header names lies inside a file of size
// bytes.
bool InsideFile(std::uint64_t offset, std::uint64_t count, std::uint64_t entryBytes, std::uint64_t size) {
  return offset <= size && count <= (size - offset) / entryBytes;
}

} // namespace

// A launcher file that can take the running one's place: a regular file,
// executable by its owner, and a whole x86-64 ELF program for this machine
// (64-bit, little-endian), whose program headers, loaded segments and
// section headers all lie inside the file. An empty file, one cut short by
// an unpacker or a power cut, or one for another machine is refused: it would
// leave the package without a launcher that runs.
bool IsRunnableLauncher(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR)) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  const std::string start = ReadFileStart(path, sizeof(Elf64_Ehdr));
  if (start.size() != sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, start.data(), sizeof header);
  const unsigned char* id = header.e_ident;
  if (std::memcmp(id, ELFMAG, SELFMAG) != 0 || id[EI_CLASS] != ELFCLASS64 || id[EI_DATA] != ELFDATA2LSB ||
      id[EI_VERSION] != EV_CURRENT || (id[EI_OSABI] != ELFOSABI_NONE && id[EI_OSABI] != ELFOSABI_GNU))
    return false;
  if ((header.e_type != ET_EXEC && header.e_type != ET_DYN) || header.e_machine != EM_X86_64 ||
      header.e_version != EV_CURRENT || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0)
    return false;
  if (!InsideFile(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), size)) return false;
  if (header.e_shnum != 0 && (header.e_shentsize != sizeof(Elf64_Shdr) ||
                              !InsideFile(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr), size)))
    return false;
  const std::uint64_t tableEnd = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  const std::string table = ReadFileStart(path, tableEnd);
  if (table.size() != tableEnd) return false;
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, table.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
    if (segment.p_type == PT_LOAD && !InsideFile(segment.p_offset, segment.p_filesz, 1, size)) return false;
  }
  return true;
}

namespace {

enum class Outcome { Completed, CompletedRestart, RolledBack, RolledBackRestart, Refused, Failed };

// The launcher's own part of a committed swap: its new file is moved over the
// running launcher's file once the old one is kept in update/previous, and
// once its own bytes are on disk (the unpacker that staged it may not have
// synced them; renamed unsynced, a power cut would leave an empty launcher).
// A staged launcher that cannot run is Refused, and so is one found in
// place that cannot run while a good old one is kept: the swap is then
// rolled back.
Outcome CompleteLauncherSwap(const SwapPaths& paths, bool selfReplaced) {
  if (StateOf(paths.staging) != PathState::Folder) return Outcome::Failed;
  fs::path fresh = paths.staging / paths.launcherName;
  fs::path kept = paths.previous / paths.launcherName;
  PathState freshState = StateOf(fresh);
  if (freshState == PathState::Missing) {
    if (StateOf(paths.launcher) != PathState::RegularFile) return Outcome::Failed;
    if (!IsRunnableLauncher(paths.launcher)) return IsRunnableLauncher(kept) ? Outcome::Refused : Outcome::Failed;
    return SyncDirectory(paths.staging) ? Outcome::Completed : Outcome::Failed;
  }
  if (freshState != PathState::RegularFile) return Outcome::Failed;
  if (!IsRunnableLauncher(fresh)) return Outcome::Refused;

  PathState keptState = StateOf(kept);
  if (keptState == PathState::Unreadable) return Outcome::Failed;
  bool keptExists = keptState != PathState::Missing;
  // A kept copy that cannot run is no fallback: it is made again.
  if (selfReplaced && keptExists && !IsRunnableLauncher(kept)) {
    if (!RemoveEntry(kept)) return Outcome::Failed;
    keptExists = false;
  }
  if (selfReplaced && !keptExists) {
    RemovePartialCopies(paths.previous, paths.launcherName);
    int error = 0;
    if (!CopyFileAtomically(paths.launcher, kept, false, error)) return Outcome::Failed;
  }
  if (keptExists && !SyncDirectory(paths.previous)) return Outcome::Failed;
  if (!SyncFile(fresh)) return Outcome::Failed;
  if (!Rename(fresh, paths.launcher)) return Outcome::Failed;
  if (!SyncDirectory(paths.root) || !SyncDirectory(paths.staging)) return Outcome::Failed;
  if (StateOf(paths.launcher) != PathState::RegularFile || !SyncDirectory(paths.staging)) return Outcome::Failed;
  return Outcome::CompletedRestart;
}

// Whether the rollback can put every listed entry back, looked at before
// anything is changed: each replaced entry must be live or kept.
bool CanRollBack(const SwapPaths& paths, const std::vector<JournalEntry>& entries) {
  for (const JournalEntry& entry : entries) {
    if (!entry.replaced) continue;
    PathState live = StateOf(paths.root / entry.name);
    PathState kept = StateOf(paths.previous / entry.name);
    if (live == PathState::Unreadable || kept == PathState::Unreadable) return false;
    if (live == PathState::Missing && kept == PathState::Missing) return false;
  }
  return true;
}

// update/previous existed, empty, when the journal was written. When it is
// gone, nothing kept by the swap can be in it: it is made again, empty, so
// that the repair can finish instead of failing on it at every start.
bool EnsureKeptFolder(const SwapPaths& paths) {
  switch (StateOf(paths.previous)) {
  case PathState::Folder: return true;
  case PathState::Missing: return ::mkdir(paths.previous.c_str(), 0755) == 0 && SyncDirectory(paths.update);
  default: return false;
  }
}

// Puts every listed entry back as it was before the swap.
Outcome RollBack(const SwapPaths& paths, const std::vector<JournalEntry>& entries) {
  bool launcherReplaced = false;
  for (const JournalEntry& entry : entries) {
    fs::path live = paths.root / entry.name;
    fs::path kept = paths.previous / entry.name;
    if (!entry.replaced) {
      if (!RemoveTree(live)) return Outcome::Failed;
      continue;
    }
    PathState keptState = StateOf(kept);
    PathState liveState = StateOf(live);
    if (keptState == PathState::Unreadable || liveState == PathState::Unreadable) return Outcome::Failed;
    if (keptState == PathState::Missing) {
      // Not moved away yet, or already restored.
      if (liveState == PathState::Missing) return Outcome::Failed;
      continue;
    }
    if (keptState != PathState::RegularFile || liveState == PathState::Folder) {
      if (!RemoveTree(live)) return Outcome::Failed;
    }
    if (!Rename(kept, live)) return Outcome::Failed;
    if (entry.name == paths.launcherName) launcherReplaced = true;
  }
  // The old launcher file is back in place: the running one is the new
  // version, so it must give way to it.
  return launcherReplaced ? Outcome::RolledBackRestart : Outcome::RolledBack;
}

// Whether anything is under one of the names in the folder, links followed
// as StateOf follows them; an entry that cannot be looked at counts. Joined
// as texts: every start asks this.
bool AnyPresentIn(const std::string& folder, std::initializer_list<const char*> names) {
  std::string path = folder + '/';
  const std::size_t nameAt = path.size();
  struct stat info;
  for (const char* name : names) {
    path.replace(nameAt, std::string::npos, name);
    if (::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) return true;
  }
  return false;
}

// What an update that was cut short or killed before its swap leaves in U:
// install-update's unpacked package (update/new, the size of a whole
// package) and the temporary files of the journal and the mark. None of it
// is needed once no swap is under way. A staging folder without the
// installer's mark may be the game's, still being filled: it stays.
void RemoveLeftovers(const fs::path& update) {
  if (StateOf(update / kInstallerStagingMark) != PathState::Missing && RemoveTree(update / "new"))
    RemoveEntry(update / kInstallerStagingMark);
  RemoveEntry(update / "swap.journal.tmp");
  RemoveEntry(update / "swap.done.tmp");
  SyncDirectory(update);
}

} // namespace

bool IsValidJournalName(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (name.find_first_of(std::string_view("/\\:\r\n\0", 7)) != std::string_view::npos) return false;
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* reserved : {"data", "saves", "screenshots", "build", "memcard", "memcard-backups", "update", "disc"})
    if (lower == reserved) return false;
  return true;
}

bool ParseSwapJournal(std::string_view text, std::vector<JournalEntry>& entries) {
  entries.clear();
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ') return false;
    std::string_view name = line.substr(2);
    if (!IsValidJournalName(name)) return false;
    entries.push_back(JournalEntry{line[0] == '1', std::string(name)});
  }
  return !entries.empty();
}

// The journal goes first: a crash in between leaves only swap.done, which the
// next repair cleans up.
bool FinishSwap(const fs::path& updateDir) {
  return RemoveEntry(updateDir / "swap.journal") && SyncDirectory(updateDir) && RemoveEntry(updateDir / "swap.done") &&
         SyncDirectory(updateDir);
}

RecoveryResult RecoverInterruptedUpdate(const fs::path& installRoot, const fs::path& launcherExe) {
  // Every start comes here, almost always with no update under way: the
  // paths of a repair are made only for one.
  const std::string update = installRoot.native() + "/update";
  if (!AnyPresentIn(update, {"swap.journal", "swap.done"})) {
    // Leftovers are taken away only under the exclusive lock, which no
    // update that is still running would leave free.
    if (AnyPresentIn(update, {kInstallerStagingMark, "swap.journal.tmp", "swap.done.tmp"})) {
      OwnedFd lock(OpenLockFile(update + "/swap.lock", O_RDWR));
      if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) RemoveLeftovers(update);
    }
    return RecoveryResult::Continue;
  }
  SwapPaths paths;
  paths.root = installRoot;
  paths.update = update;
  const fs::path journalPath = paths.update / "swap.journal";
  const fs::path donePath = paths.update / "swap.done";
  paths.previous = paths.update / "previous";
  paths.staging = paths.update / "new" / "Brnd";
  paths.launcherName = launcherExe.filename().string();
  paths.launcher = installRoot / paths.launcherName;

  // Never waited for: a swap in progress or a running launcher holds it.
  OwnedFd lock(OpenLockFile(paths.update / "swap.lock", O_RDWR));
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return RecoveryResult::Failed;

  PathState journalState = StateOf(journalPath);
  if (journalState == PathState::Missing)
    return FinishSwap(paths.update) ? RecoveryResult::Continue : RecoveryResult::Failed;
  if (journalState == PathState::Unreadable) return RecoveryResult::Failed;

  std::vector<JournalEntry> entries;
  if (!ParseSwapJournal(ReadWholeFile(journalPath), entries)) return RecoveryResult::Failed;
  bool selfListed = false;
  bool selfReplaced = false;
  for (const JournalEntry& entry : entries) {
    if (entry.name != paths.launcherName) continue;
    selfListed = true;
    selfReplaced = entry.replaced;
  }

  // Everything is looked at before the first change.
  PathState doneState = StateOf(donePath);
  if (doneState == PathState::Unreadable) return RecoveryResult::Failed;
  const bool rollBack = doneState == PathState::Missing;
  if (rollBack && !CanRollBack(paths, entries)) return RecoveryResult::Failed;
  if (!EnsureKeptFolder(paths)) return RecoveryResult::Failed;

  Outcome outcome = Outcome::Failed;
  if (rollBack) outcome = RollBack(paths, entries);
  else outcome = selfListed ? CompleteLauncherSwap(paths, selfReplaced) : Outcome::Completed;
  // A new launcher that cannot run must not take the package: the whole swap
  // goes back to the version that runs.
  if (outcome == Outcome::Refused) outcome = CanRollBack(paths, entries) ? RollBack(paths, entries) : Outcome::Failed;
  if (outcome == Outcome::Failed) return RecoveryResult::Failed;

  if (!SyncDirectory(paths.root) || !SyncDirectory(paths.previous) || !FinishSwap(paths.update))
    return RecoveryResult::Failed;
  bool completed = outcome == Outcome::Completed || outcome == Outcome::CompletedRestart;
  WriteToStandardError(std::string("Brindlecast: an interrupted update was ") +
                       (completed ? "completed" : "rolled back") + "\n");
  bool restart = outcome == Outcome::CompletedRestart || outcome == Outcome::RolledBackRestart;
  return restart ? RecoveryResult::Restart : RecoveryResult::Continue;
}

bool CheckPackageForUpdate(const fs::path& packageDir, int& lockFd) {
  const std::string update = packageDir.native() + "/update";
  const std::string lockPath = update + "/swap.lock";
  // The update folder is there on almost every start: it is made only when
  // the lock file cannot be opened for want of it.
  int error = 0;
  lockFd = OpenLockFile(lockPath, O_RDONLY);
  if (lockFd < 0 && errno == ENOENT) {
    if (::mkdir(update.c_str(), 0755) == 0 || errno == EEXIST) lockFd = OpenLockFile(lockPath, O_RDONLY);
    else error = errno;
  }
  if (error == 0 && (lockFd < 0 || ::flock(lockFd, LOCK_SH | LOCK_NB) != 0)) error = errno;
  // A package on a read-only medium or a full drive, or one the player may
  // not write, may lack the lock file; no swap can run there either. A
  // dangling link under its name is no missing lock file.
  if (error != 0) {
    struct stat entry;
    const bool lockMissing = ::lstat(lockPath.c_str(), &entry) != 0 && errno == ENOENT;
    const bool unwritable = error == EROFS || error == EACCES || error == ENOSPC || error == EDQUOT;
    if (!(unwritable && lockMissing)) return false;
  }

  struct stat info;
  for (const char* name : {"/swap.journal", "/swap.done"})
    if (::stat((update + name).c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  return true;
}

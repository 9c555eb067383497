// install-update ARCHIVE: installs a downloaded release archive over the
// package this program belongs to, keeping the folder (and so the menu entry
// and the player's data in it) where it is.
//
// The archive is checked first, without writing anything: against its own
// .sha256 file, or the SHA256SUMS beside it, and its unpacked size against
// the free space. Then, holding update/swap.lock exclusively, it is
// decompressed once: the tar stream is read here, each member checked by its
// headers (one top folder, nothing that climbs out, no link pointing out, a
// launcher) before the system's tar, reading the same stream, unpacks it into
// update/new/Brnd. Once synced, it is swapped in entry by entry as the
// launcher's repair expects: swap.journal on disk before the first move, the
// old version of each entry kept in update/previous, swap.done on disk only
// when every entry is in place. A crash or power cut at any point leaves a
// state that the launcher's next start completes or rolls back; any other
// way out before the swap takes update/new away again. Only the top-level
// names the new package holds are touched; the names of the player's data
// are reserved and never among them.
//
// Opened from a file manager (no terminal, no archive named), it finds the
// newest release archive itself and talks through the desktop's dialogs,
// keeping what it says in update/install-update.log.
#include "builds/json_field.h"
#include "core/owned_fd.h"
#include "core/shell_words.h"
#include "files/files.h"
#include "install/install.h"
#include "update/install_root.h"
#include "update/swap_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kExitUpdated = 0;
constexpr int kExitRefused = 1; // nothing was changed
constexpr int kExitUsage = 2;
constexpr int kExitBusy = 3;        // a running launcher or another update holds the swap lock
constexpr int kExitInterrupted = 4; // the swap failed midway; see the message

// A log past this is begun afresh.
constexpr off_t kLogCap = off_t{1} << 20;

const char kUsage[] =
    "Usage: ./install-update ARCHIVE\n"
    "\n"
    "Installs a new version of Brindlecast from its release archive (brindlecast-<version>-linux-x86_64.tar.xz)\n"
    "into the folder of this program, keeping your saves, settings and prepared game. The archive is checked\n"
    "first against its checksum file beside it (the archive's name with .sha256, or SHA256SUMS). Close\n"
    "Brindlecast before you run it. Opened from a file manager, it finds the newest archive in this folder\n"
    "and in your Downloads folder by itself and asks before it installs it.\n";

// The log of a run opened from the desktop, where there is no terminal to
// read; -1 otherwise.
int LogFd = -1;

void Report(std::FILE* stream, const std::string& line) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
  if (LogFd >= 0) WriteAll(LogFd, line + "\n");
}

void Say(const std::string& text) { Report(stdout, text); }

// How a run ends: its exit code and what the player is told, in whole
// sentences.
struct Outcome {
  int exitCode;
  std::string message;
};

Outcome Refused(const std::string& message) { return {kExitRefused, message}; }

std::string ErrorText(int error) { return std::strerror(error); }

// A stop asked for by a signal is taken at the next step, once what the step
// started is cleaned up; the swap itself holds signals back.
volatile std::sig_atomic_t StopSignal = 0;
void OnStopSignal(int signal) { StopSignal = signal; }
// A child that stopped reading shows as a failed write, not as the end of
// this process. Caught signals are back at their default in the children.
void OnBrokenPipe(int) {}

void CatchSignals() {
  struct sigaction action {};
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnStopSignal;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  action.sa_handler = OnBrokenPipe;
  sigaction(SIGPIPE, &action, nullptr);
}

// Ends the process as the signal would have, once nothing is left behind.
[[noreturn]] void StopNow() {
  const int signal = StopSignal;
  Report(stderr, "install-update: stopped before anything was changed.");
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

enum class Presence { Missing, There, Unknown };

// Whether something stands under the name (a link is not followed).
Presence PresenceOf(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return Presence::There;
  return errno == ENOENT || errno == ENOTDIR ? Presence::Missing : Presence::Unknown;
}

struct Package {
  fs::path root;     // the installed package
  fs::path update;   // its update area
  fs::path staging;  // update/new/Brnd, the new package unpacked
  fs::path previous; // update/previous, the replaced entries
};

// Removes update/new; a staging folder is never left behind by a run that
// does not swap it in.
void RemoveStaging(const Package& package) {
  std::error_code error;
  fs::remove_all(package.staging.parent_path(), error);
  if (!error) ::unlink((package.update / kInstallerStagingMark).c_str());
  SyncDirectory(package.update);
}

std::string Megabytes(std::uint64_t bytes) { return std::to_string((bytes + 999999) / 1000000) + " MB"; }

// --- Checks of the archive, before anything is written ------------------------

// Checks the archive against its checksum file and says what it found; ""
// when it matches or there is nothing to check it against, else the reason.
// A SHA256SUMS of another release (a browser keeps the older one and saves
// the new one under another name) does not list the archive: that is said,
// and not held against it.
std::string CheckChecksum(const fs::path& archive, int archiveFd) {
  const std::string name = archive.filename().string(), own = name + ".sha256";
  const ChecksumCheck check = CheckArchiveChecksum(archive, archiveFd);
  if (check.ownFileSaysNothing) Say(own + " beside the archive gives no checksum for " + name + ".");
  switch (check.verdict) {
  case ChecksumVerdict::Matches: Say("The archive matches its checksum in " + check.source + "."); return {};
  case ChecksumVerdict::Differs:
    return "the archive does not match its checksum in " + check.source +
           ": it is damaged or incomplete. Download it again.";
  case ChecksumVerdict::NotComputed: return "the checksum could not be computed (" + check.errors + ").";
  case ChecksumVerdict::NotListed:
    Say("SHA256SUMS beside the archive does not list " + name +
        " (it belongs to another release), so the archive's checksum is not checked.");
    return {};
  case ChecksumVerdict::NoFile:
    if (check.ownFileSaysNothing) Say("No SHA256SUMS lies beside it either, so the archive's checksum is not checked.");
    else Say("No checksum file (" + own + " or SHA256SUMS) lies beside the archive, so its checksum is not checked.");
    return {};
  }
  return {};
}

std::string NotEnoughSpace(const fs::path& root, std::uint64_t needed, std::uint64_t free) {
  return "there is not enough free space for it in " + root.string() + ": the new version needs about " +
         Megabytes(needed) + ", and " + Megabytes(free) + " are free. Free some space, then run install-update again.";
}

struct Contract {
  std::string version, buildKey;
};

// The version ("buildId") and build key of a package; false unless the key
// has its 64 characters.
bool ReadContract(const fs::path& package, Contract& contract) {
  const std::string text = ReadWholeFile(package / "builder" / "contract.json");
  contract.buildKey = GetJsonField(text, "buildKey");
  contract.version = GetJsonField(text, "buildId");
  if (contract.version.empty()) contract.version = "(no version)";
  return contract.buildKey.size() == 64;
}

// --- Staging -------------------------------------------------------------------

// Syncs every file and folder of the unpacked tree, folders after what they
// hold; false, with errno, at the first failure or at anything that is not
// a file, a folder or a link.
bool SyncTree(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; it != end; it.increment(error)) {
    if (error) break;
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) {
      if (!SyncTree(it->path())) return false;
    } else if (fs::is_regular_file(status)) {
      if (!SyncFile(it->path())) return false;
    } else if (!fs::is_symlink(status)) {
      errno = EINVAL;
      return false;
    }
  }
  if (error) {
    errno = error.value();
    return false;
  }
  return SyncDirectory(folder);
}

// A pipe between two programs, its buffer as large as the system lets it
// be, so that neither side waits on the other at every 64 KiB.
bool MakePipe(OwnedFd& readEnd, OwnedFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  return true;
}

bool NotStarted(const std::string& errors) { return errors.find("could not be started") != std::string::npos; }

// Decompresses the archive once, with xz on every core, and reads the tar
// stream as it comes: each member is checked, and its declared size counted
// against the room there is, before the system's tar, reading on from here,
// unpacks it into the staging folder with its top folder stripped. Then the
// tree is synced. "" when done, else the reason; the caller takes the
// staging folder away.
std::string Unpack(const Package& package, int archiveFd, std::uint64_t room, std::uint64_t unpackedSize) {
  // The mark goes first, so that a launcher started after a kill or a power
  // cut knows update/new for this run's and takes it away.
  OwnedFd mark(::open((package.update / kInstallerStagingMark).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (mark.fd < 0 || !SyncDirectory(package.update))
    return "update/new cannot be made afresh (" + ErrorText(errno) + ").";
  std::error_code error;
  fs::remove_all(package.staging.parent_path(), error);
  if (!error) fs::create_directories(package.staging, error);
  if (error) return "update/new cannot be made afresh (" + error.message() + ").";
  OwnedFd decompressed(-1), decompressing(-1), unpacking(-1), unpackerInput(-1);
  if (!MakePipe(decompressed, decompressing) || !MakePipe(unpackerInput, unpacking))
    return "the archive could not be read (" + ErrorText(errno) + ").";
  ToolRun xz, tar;
  if (!StartTool({"xz", "--decompress", "--stdout", "--threads=0"}, archiveFd, decompressing.fd, xz))
    return "the archive could not be read (" + ErrorText(errno) + ").";
  decompressing.Close();
  const bool tarStarted = StartTool({"tar", "--extract", "--file=-", "--no-same-owner", "--strip-components=1",
                                     "--directory=" + package.staging.string()},
                                    unpackerInput.fd, -1, tar);
  unpackerInput.Close();

  PackageCheck check;
  std::string problem;
  std::uint64_t declared = 0;
  const auto accept = [&](const ArchiveMember& member) {
    problem = CheckPackageMember(check, member);
    if (!problem.empty()) {
      problem = "this is not a Brindlecast package: " + problem + ".";
      return false;
    }
    declared += (member.size + 4095) / 4096 * 4096;
    if (declared > room) problem = NotEnoughSpace(package.root, std::max(declared, unpackedSize), room);
    return problem.empty();
  };
  std::vector<ArchiveMember> members;
  const ListingResult listing =
      tarStarted ? ReadTarListing(decompressed.fd, members, unpacking.fd, accept) : ListingResult::NotPassedOn;
  // Closed, a stream that stopped early ends both programs.
  decompressed.Close();
  unpacking.Close();
  std::string xzErrors, tarErrors;
  const bool unpacked = tarStarted && FinishTool(tar, tarErrors);
  const bool whole = FinishTool(xz, xzErrors);
  if (!problem.empty()) return problem;
  if (NotStarted(xzErrors))
    return "xz, which unpacks the archive, is not installed: install it (the package xz-utils or xz), or unpack "
           "the archive with tar as README.txt says.";
  if (!tarStarted || NotStarted(tarErrors))
    return "tar, which unpacks the archive, is not installed: install it (the package tar).";
  if (!whole || listing == ListingResult::CutShort)
    return "the archive is damaged or cut short" + (xzErrors.empty() ? std::string() : " (xz: " + xzErrors + ")") +
           ". Download it again.";
  if (listing == ListingResult::Damaged) return "the archive is damaged. Download it again.";
  if (!unpacked || listing != ListingResult::Complete) {
    if (tarErrors.find(ErrorText(ENOSPC)) != std::string::npos)
      return "the disk that holds " + package.root.string() +
             " is full. Free some space, then run install-update again.";
    return "the archive could not be unpacked (tar: " + tarErrors + ").";
  }
  problem = CheckPackageEnd(check);
  if (!problem.empty()) return "this is not a Brindlecast package: " + problem + ".";
  if (!SyncTree(package.staging) || !SyncDirectory(package.staging.parent_path()) || !SyncDirectory(package.update))
    return "the unpacked files could not be written to disk (" + ErrorText(errno) + ").";
  return {};
}

// Why the unpacked package's launcher could not run with what the package
// holds; "" when it can.
std::string PreparingProgramProblem(const fs::path& staging) {
  const PreparingProgramVerdict verdict = CheckPreparingProgram(staging);
  const int error = errno;
  const std::string program = kPreparingProgram;
  switch (verdict) {
  case PreparingProgramVerdict::NotNeeded:
  case PreparingProgramVerdict::Runnable: return {};
  case PreparingProgramVerdict::Missing:
    return "this is not a whole Brindlecast package: its launcher needs " + program +
           ", which the archive does not hold.";
  case PreparingProgramVerdict::NotAFile:
    return "this is not a whole Brindlecast package: its launcher needs the program " + program +
           ", and the archive holds something else under that name.";
  case PreparingProgramVerdict::NotRunnable:
    return "this is not a Brindlecast package for this machine: its " + program + " is not an x86-64 Linux program.";
  case PreparingProgramVerdict::LauncherUnreadable:
    return "its unpacked launcher could not be read (" + ErrorText(error) + ").";
  }
  return {};
}

// --- The swap --------------------------------------------------------------------

// Why the swap stopped: the step and the system's reason.
struct SwapFailure {
  std::string step;
  int error = 0;
};

bool Fails(SwapFailure& failure, const std::string& step) {
  failure = {step, errno};
  return false;
}

// Empties update/previous: what an older update kept there must not be
// taken for what this swap keeps.
bool EmptyKeptFolder(const Package& package, SwapFailure& failure) {
  std::error_code error;
  fs::remove_all(package.previous, error);
  if (error) {
    errno = error.value();
    return Fails(failure, "emptying update/previous");
  }
  if (::mkdir(package.previous.c_str(), 0755) != 0 || !SyncDirectory(package.update))
    return Fails(failure, "making update/previous");
  return true;
}

bool Rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool WriteDurably(const fs::path& path, const std::string& bytes, SwapFailure& failure) {
  TemporaryFile temporary(path, TemporaryName::Fixed, SyncPolicy::DataAndFolder);
  if (!temporary.Create() || !WriteAll(temporary.file.fd, bytes) || !temporary.MoveIntoPlace())
    return Fails(failure, "writing " + path.filename().string());
  return true;
}

bool IsRegularFile(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Moves every entry, each durable before the next: the old one into
// update/previous, then the new one into the package. A file replaced by a
// file is copied into update/previous and replaced in one rename, so that
// the package is never without it: the launcher above all, which the next
// start needs to repair whatever a crash left.
bool SwapEntries(const Package& package, const std::vector<JournalEntry>& entries, SwapFailure& failure) {
  for (const JournalEntry& entry : entries) {
    const fs::path live = package.root / entry.name, staged = package.staging / entry.name;
    const fs::path kept = package.previous / entry.name;
    if (entry.replaced && IsRegularFile(live) && IsRegularFile(staged)) {
      int error = 0;
      if (!CopyFileAtomically(live, kept, false, error)) {
        errno = error;
        return Fails(failure, "keeping " + entry.name + " in update/previous");
      }
    } else if (entry.replaced &&
               (!Rename(live, kept) || !SyncDirectory(package.root) || !SyncDirectory(package.previous))) {
      return Fails(failure, "keeping " + entry.name + " in update/previous");
    }
    if (!Rename(staged, live) || !SyncDirectory(package.staging) || !SyncDirectory(package.root))
      return Fails(failure, "moving the new " + entry.name + " into place");
  }
  return true;
}

// The new package's top-level entries, in name order, each flagged as
// replacing an entry of the installed package or not.
bool PlanSwap(const Package& package, std::vector<JournalEntry>& entries, SwapFailure& failure) {
  std::error_code error;
  for (fs::directory_iterator it(package.staging, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!IsValidJournalName(name)) {
      errno = EINVAL;
      return Fails(failure, "naming " + name);
    }
    const Presence live = PresenceOf(package.root / name);
    if (live == Presence::Unknown) return Fails(failure, "looking at " + name);
    entries.push_back(JournalEntry{live == Presence::There, name});
  }
  if (error) {
    errno = error.value();
    return Fails(failure, "reading update/new/Brnd");
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return true;
}

// Signals that would stop the swap between two moves are held back until it
// is over; a kill or a power cut is left to the launcher's repair.
struct HeldSignals {
  sigset_t previous;
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &previous);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

// Why update/ or its lock file cannot be made: in words that say what the
// player can do about it.
std::string CannotWrite(const Package& package, int error) {
  const std::string folder = package.root.string();
  if (error == EROFS) return folder + " lies on a read-only file system, so it cannot be updated. Nothing was changed.";
  struct stat info;
  const bool ownFolder = ::stat(package.root.c_str(), &info) == 0 && info.st_uid == ::geteuid();
  if (error == EACCES && ownFolder)
    return "the folder " + folder + " is read-only: make it writable (in a terminal: chmod -R u+w " +
           ShellWords({folder}) + "), then run install-update again. Nothing was changed.";
  return folder + " cannot be written (" + ErrorText(error) +
         "): run install-update as the user who owns it. Nothing was changed.";
}

// A lock that this process could not take exclusively: running launchers
// hold it shared, an update (another install-update, or the game's own)
// exclusively.
bool HeldByAnUpdate(const fs::path& lockPath) {
  OwnedFd probe(OpenLockFile(lockPath, O_RDONLY));
  return probe.fd >= 0 && ::flock(probe.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

const Outcome kAnotherUpdate = {kExitBusy, "another update of this folder is under way (another install-update, or "
                                           "the game installing one, holds update/swap.lock). Let it finish, then "
                                           "run install-update again if it is still needed. Nothing was changed."};

Outcome Install(const fs::path& archive) {
  Package package;
  package.root = FindInstallRoot(FindLauncherExe().parent_path());
  package.update = package.root / "update";
  package.staging = package.update / "new" / "Brnd";
  package.previous = package.update / "previous";
  std::error_code error;
  Contract installed, next;
  if (!ReadContract(package.root, installed) || !fs::is_regular_file(package.root / "launcher", error))
    return Refused("this program must stay in the Brindlecast folder it came with; " + package.root.string() +
                   " holds no launcher and builder/contract.json.");

  // Opened without waiting, so that a FIFO under the archive's name cannot
  // hold the update up; only a file is read.
  OwnedFd archiveFd(::open(archive.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (archiveFd.fd < 0)
    return Refused(archive.string() + " cannot be opened (" + ErrorText(errno) + "). Nothing was changed.");
  if (::fstat(archiveFd.fd, &info) != 0 || !S_ISREG(info.st_mode))
    return Refused(archive.string() + " is not a file. Nothing was changed.");
  ::fcntl(archiveFd.fd, F_SETFL, 0);
  const std::string name = archive.filename().string();

  // A stop (Ctrl+C ends sha256sum too) is taken here rather than reported as
  // a failed check.
  std::string problem = CheckChecksum(archive, archiveFd.fd);
  if (StopSignal) StopNow();
  if (!problem.empty()) return Refused(name + ": " + problem + " Nothing was changed.");

  // The unpacked package, and a copy of the installed launcher, which stays
  // in place while its old version is kept.
  const std::uint64_t unpackedSize = UnpackedSize(archiveFd.fd);
  struct statvfs space;
  std::uint64_t room = UINT64_MAX;
  if (::statvfs(package.root.c_str(), &space) == 0) {
    const std::uint64_t free = std::uint64_t{space.f_bavail} * space.f_frsize;
    std::error_code unsized;
    const std::uintmax_t launcherSize = fs::file_size(package.root / "launcher", unsized);
    const std::uint64_t launcherCopy = unsized ? 0 : launcherSize;
    room = free > launcherCopy ? free - launcherCopy : 0;
    if (unpackedSize > room)
      return Refused(name + ": " + NotEnoughSpace(package.root, unpackedSize + launcherCopy, free) +
                     " Nothing was changed.");
  }

  // An update that an earlier run or the game left half-done is finished
  // first, by the launcher's own repair; one that is still under way is
  // left to end.
  for (const char* journal : {"swap.journal", "swap.done"}) {
    if (PresenceOf(package.update / journal) == Presence::Missing) continue;
    if (HeldByAnUpdate(package.update / "swap.lock")) return kAnotherUpdate;
    Say("An earlier update was interrupted; finishing it first.");
    if (RecoverInterruptedUpdate(package.root, package.root / "launcher") == RecoveryResult::Failed)
      return Refused("an earlier update was interrupted and cannot be finished now. Close every running copy of "
                     "Brindlecast and try again; if this persists, follow the interrupted-update instructions in "
                     "README.txt. Nothing was changed.");
    break;
  }

  fs::create_directories(package.update, error);
  OwnedFd lock(error ? -1 : OpenLockFile(package.update / "swap.lock", O_RDWR));
  if (lock.fd < 0) return Refused(CannotWrite(package, error ? error.value() : errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Refused("update/swap.lock cannot be locked (" + ErrorText(errno) + ").");
    if (HeldByAnUpdate(package.update / "swap.lock")) return kAnotherUpdate;
    return {kExitBusy, "Brindlecast is running from this folder (it holds update/swap.lock). Close it, then run "
                       "install-update again. Nothing was changed."};
  }

  Say("Unpacking " + name + "...");
  problem = Unpack(package, archiveFd.fd, room, unpackedSize);
  // The launcher's repair accepts no other launcher in place.
  if (problem.empty() && !IsRunnableLauncher(package.staging / "launcher"))
    problem = "this is not a Brindlecast package for this machine: its launcher is not an x86-64 Linux program.";
  // Nor can a launcher that hands over do without the program it hands
  // over to; an older one, whole on its own, needs none.
  if (problem.empty()) problem = PreparingProgramProblem(package.staging);
  if (problem.empty() && !ReadContract(package.staging, next))
    problem = "this is not a Brindlecast package: its builder/contract.json carries no build key.";
  if (!problem.empty() || StopSignal) {
    RemoveStaging(package);
    if (StopSignal) StopNow();
    return Refused(name + ": " + problem + " Nothing was changed.");
  }

  Say("Updating " + package.root.string() + " from version " + installed.version + " to " + next.version + "...");
  SwapFailure failure;
  std::vector<JournalEntry> entries;
  bool started = false, committed = false, finished = false;
  {
    HeldSignals held;
    std::string journal;
    const bool ready = PlanSwap(package, entries, failure) && EmptyKeptFolder(package, failure);
    for (const JournalEntry& entry : entries) journal += (entry.replaced ? "1 " : "0 ") + entry.name + "\n";
    started = ready && WriteDurably(package.update / "swap.journal", journal, failure);
    committed =
        started && SwapEntries(package, entries, failure) && WriteDurably(package.update / "swap.done", "", failure);
    finished = committed &&
               (FinishSwap(package.update) || Fails(failure, "removing update/swap.journal and update/swap.done"));
  }
  if (!started) {
    RemoveStaging(package);
    return Refused("the update could not be started (" + failure.step + ": " + ErrorText(failure.error) +
                   "). Nothing was changed.");
  }
  // With the journal on disk, anything that went wrong is the launcher's
  // repair to complete or roll back, which needs the lock free.
  if (!finished) {
    lock.Close();
    const std::string stopped = "the update stopped (" + failure.step + ": " + ErrorText(failure.error) + ").";
    if (RecoverInterruptedUpdate(package.root, package.root / "launcher") == RecoveryResult::Failed)
      return {kExitInterrupted, stopped + " Brindlecast completes or rolls it back at its next start; if it cannot, "
                                          "follow the interrupted-update instructions in README.txt."};
    if (!committed) {
      RemoveStaging(package);
      return {kExitInterrupted, stopped + " It was rolled back: version " + installed.version + " stays installed."};
    }
  }
  RemoveStaging(package);
  return {kExitUpdated, "Brindlecast " + next.version + " is installed; version " + installed.version +
                            " is kept in update/previous. Start Brindlecast as usual: " +
                            (next.buildKey == installed.buildKey
                                 ? "the prepared game stays ready."
                                 : "it first prepares the game for the new version, keeping your saves and settings.")};
}

void ReportOutcome(const Outcome& outcome) {
  if (outcome.exitCode == kExitUpdated) Say(outcome.message);
  else Report(stderr, "install-update: " + outcome.message);
}

// Opens update/install-update.log for appending, as carefully as the
// launcher's own log: no link followed, no waiting on a FIFO, only a regular
// file of this user's, begun afresh once it is large. Empty when it cannot
// be kept.
fs::path OpenLog(const fs::path& update) {
  std::error_code error;
  fs::create_directories(update, error);
  const fs::path path = update / "install-update.log";
  OwnedFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat info;
  if (log.fd < 0 || ::fstat(log.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
  if (info.st_size > kLogCap && ::ftruncate(log.fd, 0) != 0) return {};
  std::time_t now = std::time(nullptr);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
  WriteAll(log.fd, std::string("\n== install-update, ") + stamp + "\n");
  LogFd = log.fd;
  log.fd = -1;
  return path;
}

// Opened from the desktop: the newest release archive in the package folder
// or the Downloads folder, installed once the player said yes, and every
// outcome told in a dialog with the place of the log. Without a dialog
// program or a display, nothing could be shown: the usage goes to standard
// error, as in a terminal.
int InstallFromDesktop() {
  const std::string dialog = FindDialogProgram();
  if (dialog.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const fs::path root = FindInstallRoot(FindLauncherExe().parent_path());
  const fs::path log = OpenLog(root / "update");
  const std::string logPlace = log.empty() ? " No log could be kept, as " + root.string() + " cannot be written."
                                           : " What install-update did is in " + log.string() + ".";
  const auto tell = [&](const Outcome& outcome) {
    ReportOutcome(outcome);
    const bool updated = outcome.exitCode == kExitUpdated;
    ShowInDialog(dialog, (updated ? "" : "Brindlecast was not updated: ") + outcome.message + logPlace, !updated);
    return outcome.exitCode;
  };
  Contract installed;
  if (!ReadContract(root, installed))
    return tell(Refused("this program must stay in the Brindlecast folder it came with; " + root.string() +
                        " holds no builder/contract.json."));
  std::vector<fs::path> folders = {root};
  const fs::path downloads = DownloadsFolder();
  if (!downloads.empty() && downloads != root) folders.push_back(downloads);
  const ReleaseArchive found = FindNewestRelease(folders);
  if (found.path.empty()) {
    std::string places = folders[0].string();
    if (folders.size() > 1) places += " and in " + folders[1].string();
    return tell(Refused("no Brindlecast release archive was found to install. install-update looked in " + places +
                        " for brindlecast-<version>-linux-x86_64.tar.xz with its checksum file beside it (the "
                        "archive's name with .sha256, or SHA256SUMS). Download both into your Downloads folder, "
                        "then open install-update again."));
  }
  const std::string question = "Install Brindlecast " + found.version + " over " + installed.version + "?";
  Say(question + " (" + found.path.string() + ")");
  switch (AskInDialog(dialog, question)) {
  case DialogAnswer::Yes: break;
  case DialogAnswer::No: Say("The player chose not to install it. Nothing was changed."); return kExitRefused;
  case DialogAnswer::NotShown:
    Report(stderr, "install-update: the question could not be asked: " + dialog +
                       " could not be started, or ended before the player answered. Nothing was changed.");
    return kExitRefused;
  }
  return tell(Install(found.path));
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kExitUpdated;
  }
  CatchSignals();
  if (argc == 1 && !::isatty(STDIN_FILENO) && !::isatty(STDOUT_FILENO)) return InstallFromDesktop();
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // A relative name means the folder the player typed it in.
  std::error_code error;
  const fs::path archive = fs::absolute(argv[1], error);
  if (error) {
    ReportOutcome(Refused(std::string(argv[1]) + " cannot be found (" + error.message() + ")."));
    return kExitRefused;
  }
  const Outcome outcome = Install(archive);
  ReportOutcome(outcome);
  return outcome.exitCode;
}

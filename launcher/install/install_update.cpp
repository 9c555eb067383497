// install-update ARCHIVE: installs a downloaded release archive over the
// package this program belongs to, keeping the folder (and so the menu entry
// and the player's data in it) where it is.
//
// The archive is checked first, without writing anything: against the
// SHA256SUMS beside it when there is one, and by its tar headers (one top
// folder, nothing that climbs out, no link pointing out, a launcher). Then,
// holding update/swap.lock exclusively, it is unpacked by the system's tar
// into update/new/Brnd and synced, and swapped in entry by entry as the
// launcher's repair expects: swap.journal on disk before the first move, the
// old version of each entry kept in update/previous, swap.done on disk only
// when every entry is in place. A crash or power cut at any point leaves a
// state that the launcher's next start completes or rolls back. Only the
// top-level names the new package holds are touched; the names of the
// player's data are reserved and never among them.
#include "builds/json_field.h"
#include "core/owned_fd.h"
#include "files/files.h"
#include "install/install.h"
#include "update/install_root.h"
#include "update/swap_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kExitUpdated = 0;
constexpr int kExitRefused = 1; // nothing was changed
constexpr int kExitUsage = 2;
constexpr int kExitBusy = 3;        // a running launcher holds the swap lock
constexpr int kExitInterrupted = 4; // the swap failed midway; see the message

const char kUsage[] =
    "Usage: ./install-update ARCHIVE\n"
    "\n"
    "Installs a new version of Brindlecast from its release archive (brindlecast-<version>-linux-x86_64.tar.xz)\n"
    "into the folder of this program, keeping your saves, settings and prepared game. When SHA256SUMS lies beside\n"
    "the archive, the archive is checked against it first. Close Brindlecast before you run it.\n";

void Say(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Refuse(const std::string& message) {
  std::fputs(("install-update: " + message + "\n").c_str(), stderr);
  return kExitRefused;
}

std::string ErrorText(int error) { return std::strerror(error); }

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

// --- Checks of the archive, before anything is written ------------------------

// The SHA-256 that SHA256SUMS gives for the file name, or "" when it names
// it on no line. Lines read "<64 hex digits>  <name>" (or " *<name>").
std::string ListedChecksum(const std::string& sums, const std::string& name) {
  std::size_t at = 0;
  while (at < sums.size()) {
    std::size_t end = sums.find('\n', at);
    if (end == std::string::npos) end = sums.size();
    std::string line = sums.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 67 || (line[64] != ' ') || (line[65] != ' ' && line[65] != '*')) continue;
    if (line.substr(66) != name) continue;
    std::string hash = line.substr(0, 64);
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return std::tolower(c); });
    if (hash.find_first_not_of("0123456789abcdef") == std::string::npos) return hash;
  }
  return {};
}

// Checks the archive against SHA256SUMS beside it; "" when it matches or
// there is none, else the reason.
std::string CheckChecksum(const fs::path& archive, int archiveFd) {
  const fs::path sumsPath = archive.parent_path() / "SHA256SUMS";
  if (PresenceOf(sumsPath) == Presence::Missing) {
    Say("No SHA256SUMS lies beside the archive, so its checksum is not checked.");
    return {};
  }
  const std::string name = archive.filename().string();
  const std::string expected = ListedChecksum(ReadWholeFile(sumsPath), name);
  if (expected.empty())
    return "SHA256SUMS beside the archive has no checksum for " + name +
           ". Download the archive and the SHA256SUMS of the same release into one folder.";
  OwnedFd output(memfd_create("install-update-sha256", MFD_CLOEXEC));
  ToolRun child;
  std::string errors;
  if (output.fd < 0 || !StartTool({"sha256sum"}, archiveFd, output.fd, child))
    return "the checksum could not be computed (" + ErrorText(errno) + ").";
  if (!FinishTool(child, errors)) return "the checksum could not be computed (sha256sum: " + errors + ").";
  const std::string actual = ReadBack(output.fd, 256).substr(0, 64);
  if (actual != expected)
    return "the archive does not match its checksum in SHA256SUMS: it is damaged or incomplete. Download it again.";
  Say("The archive matches its checksum in SHA256SUMS.");
  return {};
}

// Lists the archive through xz and checks it is a package; "" when it is.
std::string CheckArchive(int archiveFd) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "the archive could not be read (" + ErrorText(errno) + ").";
  OwnedFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ToolRun child;
  if (!StartTool({"xz", "--decompress", "--stdout"}, archiveFd, writeEnd.fd, child))
    return "the archive could not be read (" + ErrorText(errno) + ").";
  writeEnd.Close();
  std::vector<ArchiveMember> members;
  const ListingResult listing = ReadTarListing(readEnd.fd, members);
  readEnd.Close(); // a listing that stopped early ends xz too
  std::string errors;
  const bool decompressed = FinishTool(child, errors);
  if (!decompressed && errors.find("could not be started") != std::string::npos)
    return "xz, which unpacks the archive, is not installed: install it (the package xz-utils or xz), or unpack "
           "the archive with tar as README.txt says.";
  if (!decompressed || listing == ListingResult::CutShort)
    return "the archive is damaged or cut short" + (errors.empty() ? std::string() : " (xz: " + errors + ")") +
           ". Download it again.";
  if (listing == ListingResult::Damaged) return "the archive is damaged. Download it again.";
  std::string topFolder;
  const std::string problem = CheckPackageListing(members, topFolder);
  if (!problem.empty()) return "this is not a Brindlecast package: " + problem + ".";
  return {};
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

// Unpacks the archive into the staging folder with the system's tar, its
// top folder stripped, and syncs it; "" when done, else the reason.
std::string Unpack(const Package& package, int archiveFd) {
  std::error_code error;
  fs::remove_all(package.staging.parent_path(), error);
  if (!error) fs::create_directories(package.staging, error);
  if (error) return "update/new cannot be made afresh (" + error.message() + ").";
  ToolRun child;
  std::string errors;
  if (!StartTool({"tar", "--extract", "--xz", "--file=-", "--no-same-owner", "--strip-components=1",
                  "--directory=" + package.staging.string()},
                 archiveFd, -1, child))
    return "the archive could not be unpacked (" + ErrorText(errno) + ").";
  if (!FinishTool(child, errors)) return "the archive could not be unpacked (tar: " + errors + ").";
  if (!SyncTree(package.staging) || !SyncDirectory(package.staging.parent_path()) || !SyncDirectory(package.update))
    return "the unpacked files could not be written to disk (" + ErrorText(errno) + ").";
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

int Install(const fs::path& archive) {
  Package package;
  package.root = FindInstallRoot(FindLauncherExe().parent_path());
  package.update = package.root / "update";
  package.staging = package.update / "new" / "Brnd";
  package.previous = package.update / "previous";
  std::error_code error;
  Contract installed, next;
  if (!ReadContract(package.root, installed) || !fs::is_regular_file(package.root / "launcher", error))
    return Refuse("this program must stay in the Brindlecast folder it came with; " + package.root.string() +
                  " holds no launcher and builder/contract.json.");

  OwnedFd archiveFd(::open(archive.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (archiveFd.fd < 0) return Refuse(archive.string() + " cannot be opened (" + ErrorText(errno) + ").");
  if (::fstat(archiveFd.fd, &info) != 0 || !S_ISREG(info.st_mode)) return Refuse(archive.string() + " is not a file.");

  std::string problem = CheckChecksum(archive, archiveFd.fd);
  if (problem.empty()) problem = CheckArchive(archiveFd.fd);
  if (!problem.empty()) return Refuse(archive.filename().string() + ": " + problem + " Nothing was changed.");

  // An update that an earlier run or the game left half-done is finished
  // first, by the launcher's own repair.
  for (const char* name : {"swap.journal", "swap.done"}) {
    if (PresenceOf(package.update / name) == Presence::Missing) continue;
    Say("An earlier update was interrupted; finishing it first.");
    if (RecoverInterruptedUpdate(package.root, package.root / "launcher") == RecoveryResult::Failed)
      return Refuse("an earlier update was interrupted and cannot be finished now. Close every running copy of "
                    "Brindlecast and try again; if this persists, follow the interrupted-update instructions in "
                    "README.txt. Nothing was changed.");
    break;
  }

  fs::create_directories(package.update, error);
  OwnedFd lock(error ? -1 : OpenLockFile(package.update / "swap.lock", O_RDWR));
  if (lock.fd < 0)
    return Refuse(package.root.string() + " cannot be written (" + (error ? error.message() : ErrorText(errno)) +
                  "): run install-update as the user who owns it. Nothing was changed.");
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Refuse("update/swap.lock cannot be locked (" + ErrorText(errno) + ").");
    std::fputs("install-update: Brindlecast is running from this folder (it holds update/swap.lock). Close it, "
               "then run install-update again. Nothing was changed.\n",
               stderr);
    return kExitBusy;
  }

  Say("Unpacking " + archive.filename().string() + "...");
  problem = Unpack(package, archiveFd.fd);
  // The launcher's repair accepts no other launcher in place.
  if (problem.empty() && !IsRunnableLauncher(package.staging / "launcher"))
    problem = "this is not a Brindlecast package for this machine: its launcher is not an x86-64 Linux program.";
  if (problem.empty() && !ReadContract(package.staging, next))
    problem = "this is not a Brindlecast package: its builder/contract.json carries no build key.";
  if (!problem.empty()) {
    fs::remove_all(package.staging.parent_path(), error);
    return Refuse(archive.filename().string() + ": " + problem + " Nothing was changed.");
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
    fs::remove_all(package.staging.parent_path(), error);
    return Refuse("the update could not be started (" + failure.step + ": " + ErrorText(failure.error) +
                  "). Nothing was changed.");
  }
  // With the journal on disk, anything that went wrong is the launcher's
  // repair to complete or roll back, which needs the lock free.
  if (!finished) {
    lock.Close();
    std::fputs(
        ("install-update: the update stopped (" + failure.step + ": " + ErrorText(failure.error) + ").\n").c_str(),
        stderr);
    if (RecoverInterruptedUpdate(package.root, package.root / "launcher") == RecoveryResult::Failed) {
      std::fputs("install-update: Brindlecast completes or rolls it back at its next start; if it cannot, follow "
                 "the interrupted-update instructions in README.txt.\n",
                 stderr);
      return kExitInterrupted;
    }
    if (!committed) return kExitInterrupted;
  }
  fs::remove_all(package.staging.parent_path(), error);
  SyncDirectory(package.update);
  Say("Brindlecast " + next.version + " is installed; version " + installed.version +
      " is kept in update/previous. Start Brindlecast as usual: " +
      (next.buildKey == installed.buildKey
           ? "the prepared game stays ready."
           : "it first prepares the game for the new version, keeping your saves and settings."));
  return kExitUpdated;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kExitUpdated;
  }
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // A relative name means the folder the player typed it in.
  std::error_code error;
  const fs::path archive = fs::absolute(argv[1], error);
  if (error) return Refuse(std::string(argv[1]) + " cannot be found (" + error.message() + ").");
  return Install(archive);
}

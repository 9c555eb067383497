// The prepare flow: package check, the build lock, the decision whether
// anything needs building, the disc, free space, extraction and the build.
//
// GameCacheDir/build.lock lets one launcher prepare at a time; a second one
// waits for it, keeps its window alive and then finds the game ready. The
// lock and the window are released on every way out, also when an exception
// passes through.
#include "prepare/prepare.h"

#include "builds/build_record.h"
#include "core/exit_codes.h"
#include "core/owned_fd.h"
#include "core/player_owned.h"
#include "core/shell_words.h"
#include "core/state.h"
#include "disc/disc.h"
#include "files/files.h"
#include "search/search.h"
#include "window/window.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;

struct WindowGuard {
  WindowGuard() = default;
  ~WindowGuard() { CloseWindow(); }
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;
};

enum class LockResult { Held, Cancelled, Failed };

// Takes GameCacheDir/build.lock into lock, waiting while another launcher
// holds it.
LockResult TakeBuildLock(OwnedFd& lock, bool& waitedForOtherWindow) {
  const fs::path lockPath = Startup.GameCacheDir / "build.lock";
  for (;;) {
    OwnedFd candidate(OpenLockFile(lockPath, O_RDWR));
    int error = candidate.fd < 0 ? errno : 0;
    if (candidate.fd >= 0) {
      if (flock(candidate.fd, LOCK_EX | LOCK_NB) == 0) {
        lock.fd = candidate.fd;
        candidate.fd = -1;
        return LockResult::Held;
      }
      error = errno;
    }
    if (error == EINVAL && candidate.fd < 0) {
      // A link, a FIFO or a device: the system's text would not help here.
      ShowError("Could not lock the game cache: " + lockPath.string() +
                " is not a regular file. Remove it and open Brindlecast again.");
      return LockResult::Failed;
    }
    if (error != EWOULDBLOCK) {
      ShowError("Could not lock the game cache: " + std::string(std::strerror(error)));
      return LockResult::Failed;
    }
    candidate.Close();
    if (!waitedForOtherWindow) {
      Screen.StatusText = "Another window of Brindlecast is preparing the game. Waiting for it to finish...";
      Screen.progress = -1;
      DrawFrame();
      std::printf("%s\n", Screen.StatusText.c_str());
      std::fflush(stdout);
    }
    PumpEvents(500);
    waitedForOtherWindow = true;
    if (Screen.cancelRequested) return LockResult::Cancelled;
  }
}

enum class Decision { Build, Ready, Failed };

// Read under the build lock: another launcher may have just built the game.
// With Ready, readyGame is the verified executable.
Decision DecideWhetherToBuild(const fs::path& invalidExe, bool waitedForOtherWindow, fs::path& readyGame) {
  BuildRecord record;
  if (!ReadBuildRecord(Startup.GameCacheDir, record) || record.buildKey != Startup.ExpectedBuildKey)
    return Decision::Build;
  fs::path exe = VerifiedGameExe(Startup.GameCacheDir, record);
  if (!invalidExe.empty() && invalidExe == exe) {
    // The system refused the recorded executable: mark the entry unusable so
    // that no later start tries it again, whatever happens to this build.
    std::string text = record.rawText;
    text.replace(record.exeBytesOffset, record.exeBytes.size(), "0");
    if (!WriteFileReplacing(Startup.GameCacheDir / "current.json", text)) {
      ShowError("Could not invalidate the damaged game cache entry.");
      return Decision::Failed;
    }
    return Decision::Build;
  }
  if (exe.empty() || Startup.ForceRebuild) return Decision::Build;
  if (Startup.PrepareOnly && !waitedForOtherWindow) return Decision::Build;
  readyGame = std::move(exe);
  return Decision::Ready;
}

// Bytes of the regular files already under GameCacheDir/work, which a new
// extraction replaces. A work folder that is a link gives way to a fresh
// folder, so what lies behind it is not replaced and counts for nothing.
std::uint64_t ExistingWorkBytes() {
  std::uint64_t total = 0;
  const fs::path work = Startup.GameCacheDir / "work";
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(work, error))) return 0;
  fs::recursive_directory_iterator walk(work, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    std::error_code entryError;
    if (!walk->is_regular_file(entryError)) continue;
    const std::uintmax_t size = walk->file_size(entryError);
    if (!entryError) total += size;
  }
  return total;
}

bool EnoughFreeSpace() {
  const std::uint64_t existing = ExistingWorkBytes();
  const std::uint64_t needed = existing <= 400 * kMiB ? 700 * kMiB - existing : 300 * kMiB;
  struct statvfs fileSystem {};
  if (statvfs(Startup.GameCacheDir.c_str(), &fileSystem) != 0) return true;
  const std::uint64_t available = std::uint64_t(fileSystem.f_bavail) * fileSystem.f_frsize;
  if (available >= needed) return true;
  const std::uint64_t missing = (needed - available + kMiB - 1) / kMiB;
  ShowError("There is not enough free space to prepare the game.\n\nFree up about " + std::to_string(missing) +
            " MB more on the drive that holds\n" + Startup.GameCacheDir.string() + "\nand open Brindlecast again.");
  return false;
}

// The folder as a real folder: made when missing; a link (or a file) under
// its name is removed, never followed, and a fresh folder takes its place.
bool MakeRealFolder(const fs::path& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    if (unlink(folder.c_str()) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  return mkdir(folder.c_str(), 0755) == 0;
}

// GameCacheDir/work and work/extract as folders of the game cache itself, so
// that the free-space count and the extraction never reach through a link
// into another folder and write over the player's files there.
bool SettleWorkFolders() {
  const fs::path work = Startup.GameCacheDir / "work";
  return MakeRealFolder(work) && MakeRealFolder(work / "extract");
}

// Extracts from the disc image that ChooseDiscImage left open, and closes
// it: its read-ahead workers need not outlive the extraction.
bool ExtractDisc() {
  Screen.StatusText = "Reading your disc...";
  DrawFrame();
  PumpEvents(0);
  const fs::path destination = Startup.GameCacheDir / "work" / "extract";
  std::string message;
  const bool workFoldersSettled = SettleWorkFolders();
  if (!workFoldersSettled)
    message = "Could not write to " + destination.string() + ". Check that the drive is not full or read-only.";
  const bool extracted = workFoldersSettled && ExtractGameFiles(destination, message);
  CloseDiscImage();
  if (extracted) return true;
  ShowError(message.empty() ? "Could not read your disc image." : message);
  return false;
}

// The disc image that the disc selection leaves open is closed on every way
// out of the flow.
struct DiscImageGuard {
  DiscImageGuard() = default;
  ~DiscImageGuard() { CloseDiscImage(); }
  DiscImageGuard(const DiscImageGuard&) = delete;
  DiscImageGuard& operator=(const DiscImageGuard&) = delete;
};

} // namespace

PreparedGame PrepareGame(bool afterUpdate, const fs::path& invalidExe) {
  Screen.title = afterUpdate ? "Preparing the update (only this time)" : "Preparing the game (first time only)";
  Screen.subtitle = afterUpdate ? "This version needs the game code rebuilt for your computer. It only happens after "
                                  "an update."
                                : "Your copy of the game is being converted into a program for this computer. This "
                                  "happens once; next time the game starts right away.";
  Screen.StatusText = "Starting...";
  Screen.progress = -1;
  Screen.detail.clear();
  const WindowGuard window;

  if (invalidExe.empty()) {
    // The package check runs while the window opens.
    BuilderProcess check;
    StartBuilder(true, check);
    OpenWindow();
    if (const PreparedGame checked = FollowBuilder(check); checked.exitCode != ExitSuccess) return checked;
  } else {
    OpenWindow();
  }

  // Made with their entries on disk, the builder's record and builds go into
  // them; the entries of data and game-cache are synced even when another
  // step (the log) made the folders first.
  std::error_code error;
  const auto entriesSynced = [&error] {
    for (const fs::path& folder : {Startup.SettingsDir, Startup.DataDir})
      if (!SyncDirectory(folder)) {
        error.assign(errno, std::generic_category());
        return false;
      }
    return true;
  };
  if (!CreateFoldersDurably(Startup.GameCacheDir, error) || !entriesSynced()) {
    // A full drive (or a used-up quota) is said to be one: the folder is
    // right where it is, and the player's data stays with it.
    if (error.value() == ENOSPC || error.value() == EDQUOT) {
      ShowError("There is not enough free space to prepare the game.\n\nThe drive that holds\n" +
                Startup.GameCacheDir.string() + "\nis full. Free up about 700 MB on it and open Brindlecast again.");
      return {ExitNoFreeSpace, {}};
    }
    // The data stays where it is, so moving the package helps only when the
    // data lives inside it.
    const std::string wayOut =
        Startup.DataDir == Startup.PackageDir
            ? std::string("Make the Brindlecast folder writable, or move it, with your saves and settings inside it, "
                          "to a drive you can write to.")
            : "Make " + Startup.DataDir.string() + " writable: your saves and settings are there.";
    ShowError("Cannot write to the folder " + Startup.GameCacheDir.string() + " (" + error.message() + ").\n\n" +
              wayOut + " You can also start Brindlecast with --data-dir <folder>.");
    return {ExitGameCacheFailed, {}};
  }
  // A game that others could change is never started, so one built where
  // they may write would be built for nothing, on every start.
  for (const fs::path& folder : {Startup.GameCacheDir, Startup.GameCacheDir / "builds"}) {
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0 && !OnlyPlayerCanChange(info)) {
      ShowError("Other users could change the game in " + folder.string() +
                " (the folder is not yours alone), so Brindlecast will not prepare or start it there.\n\nMake "
                "the game cache writable by you alone (in a terminal: chmod -R go-w " +
                ShellWords({Startup.GameCacheDir.string()}) + "), or start Brindlecast with --data-dir <folder>.");
      return {ExitGameCacheFailed, {}};
    }
  }

  OwnedFd buildLock(-1);
  bool waitedForOtherWindow = false;
  switch (TakeBuildLock(buildLock, waitedForOtherWindow)) {
  case LockResult::Held: break;
  case LockResult::Cancelled: return {ExitStoppedByPlayer, {}};
  case LockResult::Failed: return {ExitGameCacheFailed, {}};
  }

  fs::path readyGame;
  switch (DecideWhetherToBuild(invalidExe, waitedForOtherWindow, readyGame)) {
  case Decision::Build: break;
  case Decision::Ready: return {ExitSuccess, std::move(readyGame)};
  case Decision::Failed: return {ExitGameCacheFailed, {}};
  }

  if (!invalidExe.empty())
    if (const PreparedGame checked = RunBuilder(true); checked.exitCode != ExitSuccess) return checked;

  // The chosen image stays open from its identification to its extraction.
  const DiscImageGuard disc;
  const std::string discPath = ChooseDiscImage();
  if (discPath.empty()) return {ExitNoDiscChosen, {}};
  if (!EnoughFreeSpace()) return {ExitNoFreeSpace, {}};
  if (!ExtractDisc()) return {ExitDiscUnreadable, {}};

  PreparedGame built = RunBuilder(false);
  if (built.exitCode == ExitSuccess && MayRememberImage()) RememberImage(discPath);
  return built;
}

// The launcher's entry point: one strict start-up sequence. The processor
// check has already run as the first constructor. Then: flags and the
// launcher's own location; the command line; the repair of an interrupted
// update (after which the installed package's launcher may take over); the
// player's folders; the shared swap lock, held until the process ends; the
// package's build key; and then the ready game, or the prepare flow first.
//
// A run ends by becoming the game (or the installed launcher), or by
// returning an exit code from here, which also releases the swap lock.
#include "app/app.h"

#include "builds/build_record.h"
#include "builds/json_field.h"
#include "core/command_line.h"
#include "core/exit_codes.h"
#include "core/launcher_log.h"
#include "core/owned_fd.h"
#include "core/state.h"
#include "files/files.h"
#include "libraries/system_libraries.h"
#include "prepare/prepare.h"
#include "update/install_root.h"
#include "update/swap_journal.h"
#include "update/update_advice.h"
#include "window/window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Writes an answer meant for scripts; false when it did not reach standard
// output (a full disk, a closed pipe), which the caller reports.
bool WriteAnswer(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int AnswerNotWritten() {
  WriteToStandardError("Brindlecast: the answer could not be written to standard output.\n");
  return ExitStartFailed;
}

// Says that the installed launcher could not be started and, when the
// update kept the old one in update/previous (and that is not this very
// program), that the player can start that one.
int InstalledLauncherFailed(const fs::path& installRoot, const fs::path& installed, const std::string& reason) {
  const fs::path kept = installRoot / "update" / "previous" / Startup.LauncherExe.filename();
  std::error_code error;
  const bool keptUsable = fs::is_regular_file(kept, error) && fs::file_size(kept, error) > 0 && !error &&
                          !fs::equivalent(kept, Startup.LauncherExe, error);
  std::string message = "The launcher " + installed.string() + " could not be started (" + reason + ").";
  if (keptUsable)
    message += " The previous version is still in " + kept.string() + ": start that one to play, or " + kReinstallSteps;
  else message += std::string(" ") + kDownloadAgainAdvice;
  ShowError(message);
  return ExitStartFailed;
}

// Becomes the launcher of the installed package; returns only on failure.
int RestartInstalledLauncher(const fs::path& installRoot) {
  const fs::path installed = installRoot / Startup.LauncherExe.filename();
  std::error_code error;
  if (!fs::is_regular_file(installed, error))
    return InstalledLauncherFailed(installRoot, installed, "it is missing or not a file");
  WriteToStandardError("Brindlecast: starting " + installed.string() + "\n");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(installed.c_str()));
  for (const std::string& argument : Startup.AllArgs) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(installed.c_str(), argv.data());
  return InstalledLauncherFailed(installRoot, installed, std::strerror(errno));
}

// Set while the game lacks a system library, or its libraries could not be
// checked: each start checks them again until they all load, and says what
// is wrong instead of leaving the refusal to the loader. Other ready starts
// pay one file test for it. A plain join: the ready start builds no path it
// does not need.
std::string LibrariesMissingMark() { return Startup.GameCacheDir.native() + "/libraries-missing"; }

// Whether every library the game needs loads here; if not, or when that
// could not be found out, the player has been told.
bool GameLibrariesLoad(const fs::path& game) {
  const LibraryCheck check = CheckNeededLibraries(game);
  const std::string mark = LibrariesMissingMark();
  if (check.outcome == LibraryCheckOutcome::AllLoad) {
    unlink(mark.c_str());
    return true;
  }
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd >= 0) close(fd);
  if (check.outcome == LibraryCheckOutcome::Refused) {
    ShowError(LibraryRefusalMessage("The game", check.refusal));
    return false;
  }
  const std::string why = check.outcome == LibraryCheckOutcome::TimedOut
                              ? "the system's dynamic loader did not finish listing them in " +
                                    std::to_string(kLibraryCheckTimeoutMs / 1000) + " seconds"
                          : check.outcome == LibraryCheckOutcome::NotStarted
                              ? std::string("the system's dynamic loader /lib64/ld-linux-x86-64.so.2 could not be run")
                              : std::string("the system's dynamic loader stopped before it listed them");
  ShowError("The system libraries that the game needs could not be checked: " + why +
            ". A library file that cannot be read, or a damaged one, can cause this. Reinstall the system libraries "
            "that the game needs, then open Brindlecast again.");
  return false;
}

int RunStartupSequence(const std::vector<std::string>& arguments) {
  BeginLauncherLog(arguments);
  Startup.DebugLog = std::getenv("BRND_LAUNCHER_LOG") != nullptr;
  Startup.ConsoleMode = std::getenv("BRND_HIDDENWINDOW") != nullptr;
  Startup.LauncherExe = FindLauncherExe();
  Startup.PackageDir = Startup.LauncherExe.parent_path();

  const bool helpRequested = ParseCommandLine(arguments);
  if (helpRequested && !WriteAnswer(kUsageText)) return AnswerNotWritten();

  const fs::path installRoot = FindInstallRoot(Startup.PackageDir);
  const RecoveryResult recovery = RecoverInterruptedUpdate(installRoot, Startup.LauncherExe);
  if (recovery == RecoveryResult::Failed) {
    ShowError(std::string("Could not finish the update. ") + kUpdateAdvice);
    return ExitStartFailed;
  }
  if (recovery == RecoveryResult::Restart || installRoot.native() != Startup.PackageDir.native())
    return RestartInstalledLauncher(installRoot);

  SettleFolders();
  OpenLauncherLog();

  // Held shared until the launcher ends; the lock goes with the descriptor.
  OwnedFd swapLock(-1);
  if (!CheckPackageForUpdate(Startup.PackageDir, swapLock.fd)) {
    ShowError(std::string("Could not read the package while checking for an update. ") + kUpdateAdvice);
    return ExitStartFailed;
  }

  Startup.ContractText = ReadWholeFile(Startup.PackageDir.native() + "/builder/contract.json");
  Startup.ExpectedBuildKey = GetJsonField(Startup.ContractText, "buildKey");
  if (Startup.ExpectedBuildKey.size() != 64) {
    ShowError(std::string("The game package is incomplete or damaged (builder/contract.json is missing). ") +
              kDownloadAgainAdvice);
    return ExitPackageDamaged;
  }

  // Read once for the ready game and, when it cannot start, the previous one.
  const bool lookForReadyGame = !Startup.PrepareOnly && !Startup.ForceRebuild;
  std::optional<BuildRecord> record;
  std::string readyGame;
  if (lookForReadyGame) {
    record = LoadBuildRecord(Startup.GameCacheDir);
    readyGame = FindReadyGame(Startup.GameCacheDir, Startup.ExpectedBuildKey, record);
  }
  if (readyGame.empty()) {
    if (helpRequested) {
      const bool written = WriteAnswer(
          "The game is not prepared yet: open Brindlecast (or run it with --prepare) to see the game options.\n");
      return written ? ExitSuccess : AnswerNotWritten();
    }
    if (std::ranges::find(arguments, "--version") != arguments.end()) {
      const std::string buildId = GetJsonField(Startup.ContractText, "buildId");
      const bool written = WriteAnswer("Brindlecast " + buildId + " (the game is not prepared yet)\n");
      return written ? ExitSuccess : AnswerNotWritten();
    }
  }

  fs::path invalidExe;
  if (!readyGame.empty()) {
    if (access(LibrariesMissingMark().c_str(), F_OK) == 0 && !GameLibrariesLoad(readyGame)) return ExitStartFailed;
    bool execFormatError = false;
    StartGame(readyGame, &execFormatError);
    if (!execFormatError) return ExitStartFailed;
    invalidExe = readyGame;
    WriteToStandardError("Brindlecast: repairing the invalid game executable.\n");
  }

  // A start that prepares may need explaining: the system goes first.
  AddSystemFactsToLog();
  const bool afterUpdate =
      lookForReadyGame && invalidExe.empty() && !FindPreviousGame(CurrentBuildPlaces(), record, {}).empty();
  const PreparedGame prepared = PrepareGame(afterUpdate, invalidExe);
  const int result = prepared.exitCode;

  if (result != ExitSuccess) {
    if (result == ExitStoppedByPlayer) return ExitStoppedByPlayer;
    // Read again: the preparation may have marked the refused build broken.
    const fs::path previousGame = FindPreviousGame(CurrentBuildPlaces(), invalidExe);
    if (!previousGame.empty() && previousGame != invalidExe && !Startup.ConsoleMode && !Startup.PrepareOnly &&
        ShowDialog("Brindlecast",
                   "The new version could not be prepared. You can keep playing the version you had before while "
                   "this is fixed.",
                   {"Play the previous version", "Quit"}, 1) == 0) {
      StartGame(previousGame);
      return ExitStartFailed;
    }
    return result;
  }

  const fs::path& game = prepared.game;
  if (game.empty()) {
    ShowError("The game was prepared but cannot be found in " + Startup.GameCacheDir.string() + ".");
    return ExitGameNotFound;
  }
  // Once after a build, while the launcher can still explain it: the system
  // lacks a library that the game needs, and the loader would refuse it.
  if (!GameLibrariesLoad(game)) return ExitStartFailed;
  if (Startup.PrepareOnly) return WriteAnswer("ready: " + game.string() + "\n") ? ExitSuccess : AnswerNotWritten();
  StartGame(game);
  return ExitStartFailed;
}

} // namespace

int main(int argc, char** argv) {
  // With no program name at all there is nothing to skip.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
  return RunStartupSequence(arguments);
}

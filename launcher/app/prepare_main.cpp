// The preparing program, lib/brindlecast-prepare: the launcher's ready start
// becomes it whenever it does not start a ready game itself. It runs the
// whole start-up sequence again (app/startup_sequence.cpp), and then
// answers --help and --version, checks the game's libraries, starts the
// ready game, or prepares the game first with its window, the disc search
// and the builder. It carries the threads and the libraries loaded on first
// use that the ready start leaves out.
//
// A run ends by becoming the game (or the installed launcher), or by
// returning an exit code from here, which also releases the swap lock.
#include "app/app.h"

#include "builds/json_field.h"
#include "core/exit_codes.h"
#include "core/launcher_log.h"
#include "core/state.h"
#include "libraries/system_libraries.h"
#include "prepare/prepare.h"
#include "window/window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whether every library the game needs loads here; if not, or when that
// could not be found out, the player has been told. Other ready starts pay
// one file test for the mark.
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

int RunPreparingProgram(const std::vector<std::string>& arguments) {
  // Held shared until the program ends; the lock goes with the descriptor.
  OwnedFd swapLock(-1);
  const StartupOutcome outcome = RunStartupSequence(arguments, StartingProgram::Preparing, swapLock);
  if (outcome.exitCode >= 0) return outcome.exitCode;
  const std::string& readyGame = outcome.readyGame;
  if (readyGame.empty()) {
    if (outcome.helpRequested) {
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

  std::string invalidExe;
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
  const bool afterUpdate = outcome.lookForReadyGame && invalidExe.empty() &&
                           !FindPreviousGame(CurrentBuildPlaces(), outcome.record, {}).empty();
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

void ReportFailure(const std::string& message) { ShowError(message); }
void ReportFailureNow(const std::string& message) { ShowError(message); }

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
  return RunPreparingProgram(arguments);
}

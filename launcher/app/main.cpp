// The launcher: the ready start, the program the player opens. It is linked
// against the C library alone (no threads, no dlopen, no SDL), so that the
// most frequent start, that of a prepared game, loads nothing else: it runs
// the start-up sequence and becomes the ready game. Every other run (no
// ready game, --prepare or --rebuild, --help, a game whose libraries were
// found missing or that the system refuses as no program, a failure to
// show in a window) it hands over to the preparing program,
// lib/brindlecast-prepare, with the same arguments, environment and working
// folder; that program runs the whole sequence again and goes on.
//
// Nothing of a run handed over reaches the log: its lines wait in memory
// until the game starts, and the preparing program writes its own.
#include "app/app.h"

#include "core/exit_codes.h"
#include "core/joined_path.h"
#include "core/launcher_log.h"
#include "core/state.h"
#include "update/install_root.h"
#include "update/update_advice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Arguments;
// The player's working folder, which settling the folders leaves.
int PlayersFolder = -1;

// The name stays whole in this program's file: install-update tells a
// launcher that hands over from an older, whole one by finding it there.
std::string PreparingProgram() { return JoinedPath(Startup.PackageDir.native(), kPreparingProgram); }

// Once the folders are known, a run that ends here writes its log too.
void TellOnStandardError(const std::string& message) {
  if (!Startup.SettingsDir.empty()) OpenLauncherLog();
  WriteToStandardError("Brindlecast: " + message + "\n");
}

// Becomes the preparing program; answers only when it could not be started,
// having said so.
int HandOverToPreparing() {
  const std::string program = PreparingProgram();
  // Relative arguments name files in the player's folder.
  if (PlayersFolder >= 0 && fchdir(PlayersFolder) != 0) LogDebug("[main] the working folder is gone\n");
  std::fflush(stdout);
  std::fflush(stderr);
  const int error = BecomeProgram(program, Arguments);
  TellOnStandardError("The game package is incomplete or damaged (" + program +
                      " could not be started: " + std::strerror(error) + "). " + kDownloadAgainAdvice);
  return ExitPackageDamaged;
}

} // namespace

void ReportFailure(const std::string& message) {
  if (access(PreparingProgram().c_str(), X_OK) == 0) HandOverToPreparing();
  TellOnStandardError(message);
}

void ReportFailureNow(const std::string& message) { TellOnStandardError(message); }

int main(int argc, char** argv) {
  // With no program name at all there is nothing to skip.
  Arguments.assign(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
  PlayersFolder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Held shared until the game replaces the process; the lock goes with the
  // descriptor, which is close-on-exec.
  OwnedFd swapLock(-1);
  const StartupOutcome outcome = RunStartupSequence(Arguments, StartingProgram::ReadyStart, swapLock);
  if (outcome.exitCode >= 0) return outcome.exitCode;
  if (outcome.readyGame.empty() || outcome.helpRequested || access(LibrariesMissingMark().c_str(), F_OK) == 0)
    return HandOverToPreparing();

  OpenLauncherLog();
  bool execFormatError = false;
  StartGame(outcome.readyGame, &execFormatError);
  if (!execFormatError) return ExitStartFailed;
  return HandOverToPreparing();
}

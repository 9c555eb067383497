// The start-up sequence of both programs, up to the ready game. The
// processor check has already run as the first constructor. Then: flags and
// the launcher's own location; the command line; the repair of an
// interrupted update (after which the installed package's launcher may take
// over); the player's folders; the shared swap lock, held until the process
// ends; the package's build key; and the ready game, if there is one.
//
// The ready start runs it on every start and must stay light: it builds no
// path it does not need, opens no log until it starts the game, and words
// no usage text, which the preparing program answers when it takes over.
#include "app/app.h"

#include "builds/json_field.h"
#include "core/command_line.h"
#include "core/exit_codes.h"
#include "core/launcher_log.h"
#include "core/state.h"
#include "files/files.h"
#include "update/install_root.h"
#include "update/swap_journal.h"
#include "update/update_advice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The package's launcher, which the game and the swap know the package by
// in both programs: the running program, or for the preparing program the
// launcher two levels above it.
void LocatePackage(StartingProgram program) {
  const fs::path self = FindLauncherExe();
  if (program == StartingProgram::ReadyStart) {
    Startup.LauncherExe = self;
    Startup.PackageDir = self.parent_path();
    return;
  }
  Startup.PackageDir = self.parent_path().parent_path();
  Startup.LauncherExe = Startup.PackageDir / "launcher";
  NeverTakeForTheGame(Startup.LauncherExe);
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
  ReportFailureNow(message);
  return ExitStartFailed;
}

// Becomes the launcher of the installed package; returns only on failure.
int RestartInstalledLauncher(const fs::path& installRoot) {
  const fs::path installed = installRoot / Startup.LauncherExe.filename();
  std::error_code error;
  if (!fs::is_regular_file(installed, error))
    return InstalledLauncherFailed(installRoot, installed, "it is missing or not a file");
  WriteToStandardError("Brindlecast: starting " + installed.string() + "\n");
  const int failure = BecomeProgram(installed, Startup.AllArgs);
  return InstalledLauncherFailed(installRoot, installed, std::strerror(failure));
}

} // namespace

int BecomeProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return errno;
}

bool WriteAnswer(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int AnswerNotWritten() {
  WriteToStandardError("Brindlecast: the answer could not be written to standard output.\n");
  return ExitStartFailed;
}

std::string LibrariesMissingMark() { return Startup.GameCacheDir.native() + "/libraries-missing"; }

StartupOutcome RunStartupSequence(const std::vector<std::string>& arguments, StartingProgram program,
                                  OwnedFd& swapLock) {
  const bool preparing = program == StartingProgram::Preparing;
  StartupOutcome outcome;
  BeginLauncherLog(arguments);
  Startup.DebugLog = std::getenv("BRND_LAUNCHER_LOG") != nullptr;
  Startup.ConsoleMode = std::getenv("BRND_HIDDENWINDOW") != nullptr;
  LocatePackage(program);

  outcome.helpRequested = ParseCommandLine(arguments);
  if (outcome.helpRequested && preparing && !WriteAnswer(kUsageText)) {
    outcome.exitCode = AnswerNotWritten();
    return outcome;
  }

  const fs::path installRoot = FindInstallRoot(Startup.PackageDir);
  const RecoveryResult recovery = RecoverInterruptedUpdate(installRoot, Startup.LauncherExe);
  if (recovery == RecoveryResult::Failed) {
    ReportFailure(std::string("Could not finish the update. ") + kUpdateAdvice);
    outcome.exitCode = ExitStartFailed;
    return outcome;
  }
  if (recovery == RecoveryResult::Restart || installRoot.native() != Startup.PackageDir.native()) {
    outcome.exitCode = RestartInstalledLauncher(installRoot);
    return outcome;
  }

  SettleFolders();
  if (preparing) OpenLauncherLog();

  if (!CheckPackageForUpdate(Startup.PackageDir, swapLock.fd)) {
    ReportFailure(std::string("Could not read the package while checking for an update. ") + kUpdateAdvice);
    outcome.exitCode = ExitStartFailed;
    return outcome;
  }

  Startup.ContractText = ReadWholeFile(Startup.PackageDir.native() + "/builder/contract.json");
  Startup.ExpectedBuildKey = GetJsonField(Startup.ContractText, "buildKey");
  if (Startup.ExpectedBuildKey.size() != 64) {
    ReportFailure(std::string("The game package is incomplete or damaged (builder/contract.json is missing). ") +
                  kDownloadAgainAdvice);
    outcome.exitCode = ExitPackageDamaged;
    return outcome;
  }

  // Read once for the ready game and, when it cannot start, the previous one.
  outcome.lookForReadyGame = !Startup.PrepareOnly && !Startup.ForceRebuild;
  if (outcome.lookForReadyGame) {
    outcome.record = LoadBuildRecord(Startup.GameCacheDir);
    outcome.readyGame = FindReadyGame(Startup.GameCacheDir, Startup.ExpectedBuildKey, outcome.record);
  }
  return outcome;
}

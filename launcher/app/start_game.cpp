// Starting the prepared game. The launcher does not run the game as a child:
// it becomes the game (execve), so the game owns the terminal, the exit
// status and the process from then on. What the game learns is its argument
// vector, BRND_INSTALL_DIR and BRND_LAUNCHER_EXE, and its working folder, the
// data folder, which settling the folders entered for the rest of the run.
#include "app/app.h"

#include "core/launcher_log.h"
#include "core/shell_words.h"
#include "core/state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kInstallDirName = "BRND_INSTALL_DIR=";
constexpr std::string_view kLauncherExeName = "BRND_LAUNCHER_EXE=";

} // namespace

void StartGame(const std::string& exe, bool* execFormatError) {
  // The game's environment is the launcher's with the two places set; the
  // launcher's own stays as it was, for a start that goes on to prepare.
  std::string installDir(kInstallDirName);
  installDir += Startup.PackageDir.native();
  std::string launcherExe(kLauncherExeName);
  launcherExe += Startup.LauncherExe.native();
  std::size_t count = 0;
  while (environ && environ[count]) ++count;
  std::vector<char*> environment;
  environment.reserve(count + 3);
  for (char** entry = environ; entry && *entry; ++entry) {
    // Almost every other name is told apart by its first letter.
    const bool replaced = **entry == 'B' && (std::string_view(*entry).starts_with(kInstallDirName) ||
                                             std::string_view(*entry).starts_with(kLauncherExeName));
    if (!replaced) environment.push_back(*entry);
  }
  environment.push_back(installDir.data());
  environment.push_back(launcherExe.data());
  environment.push_back(nullptr);

  std::vector<char*> argv;
  argv.reserve(Startup.PassOnArgs.size() + 4);
  argv.push_back(const_cast<char*>(exe.c_str()));
  argv.push_back(const_cast<char*>("--data-dir"));
  argv.push_back(const_cast<char*>(Startup.DataDir.c_str()));
  for (const std::string& argument : Startup.PassOnArgs) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::string line = "Starting the game:";
  for (auto word = argv.begin(); *word; ++word) {
    line += ' ';
    AppendShellWord(line, *word);
  }
  AddToLog(line);
  std::fflush(stdout);
  std::fflush(stderr);
  execve(exe.c_str(), argv.data(), environment.data());
  const int error = errno;

  if (execFormatError && error == ENOEXEC) {
    *execFormatError = true;
    return;
  }
  ReportFailure("The game could not be started: " + std::string(std::strerror(error)) + "\n\n" + exe +
                "\n\nIf the drive is mounted with noexec, move the Brindlecast folder to your home folder.");
}

// Starting the prepared game. The launcher does not run the game as a child:
// it becomes the game (execv), so the game owns the terminal, the exit
// status and the process from then on. What the game learns is its argument
// vector, BRND_INSTALL_DIR and BRND_LAUNCHER_EXE, and its working folder.
#include "app/app.h"

#include "core/launcher_log.h"
#include "core/shell_words.h"
#include "core/state.h"

#include "window/window.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

void StartGame(const std::filesystem::path& exe, bool* execFormatError) {
  setenv("BRND_INSTALL_DIR", Startup.PackageDir.c_str(), 1);
  setenv("BRND_LAUNCHER_EXE", Startup.LauncherExe.c_str(), 1);
  std::error_code ignored; // the game is told the data folder by name as well
  std::filesystem::current_path(Startup.DataDir, ignored);

  std::vector<char*> argv;
  argv.reserve(Startup.PassOnArgs.size() + 4);
  argv.push_back(const_cast<char*>(exe.c_str()));
  argv.push_back(const_cast<char*>("--data-dir"));
  argv.push_back(const_cast<char*>(Startup.DataDir.c_str()));
  for (const std::string& argument : Startup.PassOnArgs) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  AddToLog("Starting the game: " + ShellWords({argv.begin(), argv.end() - 1}));
  std::fflush(stdout);
  std::fflush(stderr);
  execv(exe.c_str(), argv.data());
  const int error = errno;

  if (execFormatError && error == ENOEXEC) {
    *execFormatError = true;
    return;
  }
  ShowError("The game could not be started: " + std::string(std::strerror(error)) + "\n\n" + exe.string() +
            "\n\nIf the drive is mounted with noexec, move the Brindlecast folder to your home folder.");
}

// Game preparation: from the player's disc image to a ready game.
//
// PrepareGame runs the game builder twice (a package check, then the build)
// under GameCacheDir/build.lock, so that only one launcher prepares at a
// time; the disc selection screens find the image first. The builder is a
// child process in a process group of its own, followed through a
// non-blocking pipe between frames.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// ---- The prepare flow (prepare_game.cpp) ----

// ExitSuccess when a game is ready; ExitStoppedByPlayer; or one of the
// prepare failures of core/exit_codes.h (2 to 7), already shown to the player
// (ExitNoDiscChosen explained by the disc selection screens).
int PrepareGame(bool afterUpdate, const std::filesystem::path& invalidExe);
// Renames DataDir/from to DataDir/to when from is a folder and to does not
// exist; errors are ignored.
void MigrateFolder(const std::string& from, const std::string& to);

// ---- The builder runner (run_builder.cpp) ----

struct BuilderProcess {
  pid_t pid = -1;       // also the id of the builder's process group
  int pipeFd = -1;      // read end of its output, non-blocking
  std::string unfinished; // output after the last line feed
};

// Launcher-wide: the running builder's process group, or -1. Read by the
// signal handler, hence sig_atomic_t.
extern volatile std::sig_atomic_t ActiveBuilderPid;

// ExitSuccess, ExitStoppedByPlayer when the player cancelled,
// ExitBuilderNotStarted or ExitBuilderFailed (every failure but a cancel
// already shown).
int RunBuilder(bool checkPackage);
// Appends the complete lines read so far; answers true while the builder
// runs, and sets exitStatus (exit code, or ExitSignalBase after a signal)
// once it ended.
bool PollBuilder(BuilderProcess& process, std::vector<std::string>& lines, int& exitStatus);
// The time-left text for a progress event's "eta" field.
std::string FormatEta(const std::string& eta);
// Kills the builder's group and leaves with ExitAfterSignal(signalNumber).
[[noreturn]] void OnTerminationSignal(int signalNumber);

// A launcher started with SIGCHLD ignored would have its children reaped by
// the system, and their exit status lost. While an owner of this lives, the
// default disposition is in place; the one the launcher was given comes
// back afterwards, so that the game inherits it.
struct ChildSignalDefault {
  struct sigaction saved {};
  ChildSignalDefault();
  ~ChildSignalDefault();
  ChildSignalDefault(const ChildSignalDefault&) = delete;
  ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;
};

// ---- Disc selection (choose_disc_image.cpp) ----

// A disc image that was accepted and is left open, or empty.
std::string ChooseDiscImage();
// The file the desktop's picker answered, or empty.
std::string PickDiscFile();
// The text as one single-quoted word for sh.
std::string ShellQuote(const std::string& text);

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
#include <cstdint>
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

// ---- The builder's event lines (builder_events.cpp) ----

// The state of one builder run, as its lines and its end leave it.
struct BuilderRun {
  std::int64_t startNs = 0; // monotonic clock
  bool keyMatched = false;  // a "checked" event named ExpectedBuildKey
  int exitStatus = -1;      // the builder's exit code, or ExitSignalBase after a signal
  std::string errorMessage; // of the last "error" event
  std::string errorDetail;
  std::string stepName;        // of the last "step" event
  int lastPrintedPercent = -1; // of the last console line
};

// What one line did, for the runner to act on.
struct BuilderLineOutcome {
  bool freeText = false;      // not an event: a line for the debug log
  bool screenChanged = false; // an event the screen follows
  std::string consoleLine;    // to print on the console, or empty
};

// Moves every complete line of unfinished (up to a line feed, which is
// removed, as is a carriage return before it) to lines.
void CutLines(std::string& unfinished, std::vector<std::string>& lines);
// Applies one output line (its line feed removed) to the run and to Screen.
// The console line counts nowNs from run.startNs, and is made only in
// ConsoleMode or with PrepareOnly.
BuilderLineOutcome HandleBuilderLine(const std::string& line, BuilderRun& run, std::int64_t nowNs);
// The time-left text for a progress event's "eta" field.
std::string FormatEta(const std::string& eta);
// The message for the player once a run has failed: the builder's own, the
// check's, or the step and exit status; with its details.
std::string BuilderFailureMessage(const BuilderRun& run, bool checkPackage);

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

// The operations of the package's two programs, used by their entry points
// alone. The launcher (app/main.cpp) is the ready start: linked against the
// C library only, it runs the start-up sequence and starts a ready game; for
// everything else it becomes the preparing program (app/prepare_main.cpp),
// which runs the same sequence again and then prepares, asks or answers.
#pragma once

#include "builds/build_record.h"
#include "core/owned_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

enum class StartingProgram { ReadyStart, Preparing };

// Where the start-up sequence ended, when it did not end the run itself.
struct StartupOutcome {
  int exitCode = -1; // the run ends with it, when not negative
  bool helpRequested = false;
  bool lookForReadyGame = false; // neither --prepare nor --rebuild
  std::optional<BuildRecord> record;
  std::string readyGame; // empty when there is none
};

// The start-up sequence both programs share, from the flags to the ready
// game: the launcher's location, the command line, the repair of an
// interrupted update (and the restart of the installed launcher), the
// folders, the shared swap lock (kept in swapLock for the rest of the run),
// the build key and the ready game. The ready start leaves the usage text
// and the log to the program that goes on.
StartupOutcome RunStartupSequence(const std::vector<std::string>& arguments, StartingProgram program,
                                  OwnedFd& swapLock);

// Replaces the process with the program, given the arguments after its
// name; returns only when that failed, with the errno of the failure.
int BecomeProgram(const std::string& program, const std::vector<std::string>& arguments);

// Writes an answer meant for scripts; false when it did not reach standard
// output (a full disk, a closed pipe), which AnswerNotWritten reports.
bool WriteAnswer(const std::string& text);
int AnswerNotWritten();

// Tells the player about a failure: the preparing program shows it with
// ShowError; the ready start, which has no window, hands the run over to
// the preparing program, which comes to the same failure and shows it.
void ReportFailure(const std::string& message);
// The same for a failure that the sequence run again would not come to (a
// launcher that the repair has just put in place cannot be started): the
// ready start says it on standard error and in its log.
void ReportFailureNow(const std::string& message);

// Replaces the process with the game, in the working folder that settling
// the folders entered, the data folder. Returns only when that failed: with
// execFormatError given, an ENOEXEC refusal sets it silently; every other
// failure has been reported with ReportFailure.
void StartGame(const std::string& exe, bool* execFormatError = nullptr);

// Settles the player's folders, once for the whole run: DataDir chosen and
// made, the folders of older versions moved into this layout, SettingsDir
// and GameCacheDir set, and DataDir made the working folder.
void SettleFolders();

// Set while the game lacks a system library, or its libraries could not be
// checked: the ready start leaves such a start to the preparing program.
std::string LibrariesMissingMark();

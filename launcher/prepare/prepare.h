// Game preparation: from the player's disc image to a ready game.
//
// PrepareGame runs the game builder twice (a package check, then the build)
// under GameCacheDir/build.lock, so that only one launcher prepares at a
// time; the disc selection screens find the image first. The builder is a
// child process in a process group of its own, followed through a
// non-blocking pipe between frames.
#pragma once

#include "builds/build_record.h"
#include "process/child_process.h"
#include "search/search.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

// ---- The prepare flow (prepare_game.cpp) ----

// What a preparation or a builder run ended with: ExitSuccess with the
// verified game (after a build or a decision that it is ready; empty after a
// package check), ExitStoppedByPlayer, or a failure code of
// core/exit_codes.h, already shown to the player.
struct PreparedGame {
  int exitCode = 0;
  std::filesystem::path game;
};

// Prepares the game: ExitSuccess with the ready game; ExitStoppedByPlayer; or
// one of the prepare failures (2 to 7), already shown to the player
// (ExitNoDiscChosen explained by the disc selection screens).
PreparedGame PrepareGame(bool afterUpdate, const std::filesystem::path& invalidExe);

// ---- Where the builds are (build_places.cpp) ----

// The builds' places as the start-up state has them now; the prepare flow
// may move the game cache, so every lookup asks afresh.
BuildPlaces CurrentBuildPlaces();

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
  bool sawEvent = false;       // any event line at all
  std::string lastFreeText;    // the last line that was no event, when not empty
  std::string lastEvent;       // the last event line, for the log
  std::string loaderRefusal;   // the first line of the dynamic loader's refusal of a system library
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
// The message for the player once a run has failed: the builder's own, the
// check's, or the step and exit status; with its details.
std::string BuilderFailureMessage(const BuilderRun& run, bool checkPackage);

// ---- The builder runner (run_builder.cpp) ----

// A builder run from its start: its process, the output after its last
// line feed, and when and in which mode it started, or why it could not
// start. While it lives, SIGCHLD has its default disposition, so that the
// builder's status can be collected.
struct BuilderProcess {
  ChildSignalDefault childSignalDefault;
  ChildProcess child;
  std::string unfinished;
  bool outputEnded = false; // every writer of the pipe is gone
  std::int64_t startNs = 0; // monotonic clock
  bool checkPackage = false;
  std::string startProblem; // the player's message when it did not start
};

// Starts the builder into process. It may run while the caller does other
// work (opens the window); its output waits in the pipe. A failure to start
// is shown when the run is followed, so that it appears in the window.
void StartBuilder(bool checkPackage, BuilderProcess& process);
// Follows a started builder to its end: ExitSuccess (with the ready game
// after a build), ExitStoppedByPlayer when the player cancelled, or
// ExitBuilderNotStarted or ExitBuilderFailed once the reason has been shown.
PreparedGame FollowBuilder(BuilderProcess& process);
// StartBuilder, then FollowBuilder.
PreparedGame RunBuilder(bool checkPackage);

// ---- Disc selection (choose_disc_image.cpp) ----

// A disc image that was accepted and is left open, or empty.
std::string ChooseDiscImage();

// ---- The desktop's file picker (run_file_picker.cpp) ----

// The file the desktop's picker answered, or empty (cancelled, or no picker
// installed, which the player has been told).
std::string PickDiscFile();
// Where the pickers open: HOME, or the EmuDeck or RetroDECK PS2 folder in it
// when there is one.
std::string PickerStartFolder();
// Whether kdialog or zenity is there to be asked.
bool DesktopPickerInstalled();

// ---- The disc browser in the launcher's own window (disc_browser.cpp) ----

struct BrowsedDisc {
  std::string path;          // the file chosen, by its own bytes; empty when none was
  bool windowClosed = false; // the player closed the window, which counts as Quit
};

// Lets the player find a disc image in the window, from startFolder (the
// file system's root when empty), with the places that ListPlaces offers.
// Folders are read off the main thread: the window keeps answering, and B
// leaves a folder that is still being read at once. Answers a regular file;
// whether it is the right disc is for the caller to check.
BrowsedDisc BrowseForDiscImage(const std::string& startFolder, const std::string& discFolder);

// The rows of the folder on show in the browser, and where its selection
// goes as they arrive. The entries stay where their part was handed over;
// the rows point at them in the listing's order. A later part is merged in
// a slice at a time, into a buffer that takes the place of the rows once
// the part is all in, so that a large part never holds up the window: until
// then the rows on show are the ones before it, and the player moves among
// them. Until the player moves, the selection and the view stay at the top;
// afterwards the selected entry keeps its place on the screen as rows are
// added before it. The window's List shows them.
struct BrowserRows {
  std::vector<std::vector<FolderEntry>> parts;  // merged in, never moved
  std::vector<const FolderEntry*> shown;        // the rows on show, in order
  std::deque<std::vector<FolderEntry>> waiting; // parts to merge, the first under way
  std::vector<const FolderEntry*> merged;       // the rows with the first waiting part, so far
  std::size_t fromShown = 0, fromPart = 0;      // how far that merge has taken each
  std::string selectAfter;                      // the folder to select once it is there, until the player moves
  bool followEntry = false;                     // the selection stays with its entry, else at its row
  int placedRow = 0;                            // where the rows themselves last left the selection
  int placedFirst = 0;                          // and the view
};

// A folder's first part on show, in place of the rows before; its folder
// named selectAfter (if any) is selected once it is there.
void ShowRows(BrowserRows& rows, std::vector<FolderEntry> entries, const std::string& selectAfter);
// A later part, sorted, to merge into the rows.
void AddRows(BrowserRows& rows, std::vector<FolderEntry> entries);
// Takes up to most rows further in the merge under way; answers whether
// its part is all in, to be shown with ShowMergedRows.
bool MergeRows(BrowserRows& rows, std::size_t most);
// A part that is all in takes the place of the rows on show. Rows that sort
// before the selected one push it down, and the view with it, once the
// player has moved.
void ShowMergedRows(BrowserRows& rows);
// The row of the folder of that name, or -1.
int FolderRow(const BrowserRows& rows, const std::string& name);
// Whether "Browse..." shows the browser rather than the desktop's picker:
// setting (BRND_DISC_BROWSER) "window" or "desktop" decides; otherwise the
// browser under gamescope, after a controller's press, or without a picker.
bool UseDiscBrowser(const char* setting, bool underGamescope, bool controllerLast, bool desktopPicker);
// The same for this run, as the player's environment and last input say.
bool WantsDiscBrowser();

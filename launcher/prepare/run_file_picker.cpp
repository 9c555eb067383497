// The desktop's file picker (kdialog, else zenity), asked for the player's
// disc image from the not-found screen.
//
// The pickers run through sh; the only outside texts in their command lines
// are the picker's path and the start folder, each passed as one word quoted
// for sh. While one is open the window is kept alive, and B or Escape ends
// it.
#include "prepare/prepare.h"

#include "core/launcher_log.h"
#include "core/shell_words.h"
#include "core/state.h"
#include "process/child_process.h"
#include "process/desktop_dialog.h"
#include "window/window.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// One line of a path is all that is taken; beyond this the output is not kept.
constexpr std::size_t kMaxPickerOutput = 65536;

// How long the picker has to end after B or Escape, before SIGKILL.
constexpr int kCancelGraceMs = 1000;

// The longest single wait for the picker. Its pidfd wakes the wait when it
// ends; where the system has none, its end is looked for every 50 ms.
int PickerWaitMs(const ChildProcess& child) { return child.pidFd >= 0 ? 1000 : 50; }

// Pumps the window's events for up to ms, or until the picker has output or
// has ended. A pipe whose writers are all gone stays readable, so it is no
// longer watched then.
void PumpUntilPickerSpeaks(const ChildProcess& child, bool outputEnded, int ms) {
  const int wakeFds[] = {outputEnded ? -1 : child.outputFd, child.pidFd};
  PumpEvents(ms, wakeFds);
}

// Runs the picker's command through sh in a process group of its own and
// keeps the window alive until it has answered: the wait between frames
// ends as soon as it prints or ends, and its output is read without
// blocking. B or Escape in the window ends the picker, as its own Cancel
// would. Answers what it printed.
std::string RunPicker(const std::string& command) {
  std::string shellCommand = command;
  char shell[] = "sh";
  char commandOption[] = "-c";
  char* const argv[] = {shell, commandOption, shellCommand.data(), nullptr};
  ChildCommand picker;
  picker.program = "/bin/sh";
  picker.argv = argv;
  picker.envp = environ;
  ChildProcess child;
  if (StartChild(picker, child) != ChildStart::Started) return {};

  const std::string status = Screen.StatusText;
  const double progress = Screen.progress;
  Screen.StatusText = "Choose your disc image in the file picker window.";
  Screen.progress = -1;
  DrawFrame();
  std::string answer;
  bool cancelled = false;
  bool outputEnded = false;
  for (;;) {
    if (!DrainChildOutput(child, answer, kMaxPickerOutput)) outputEnded = true;
    if (ChildHasEnded(child)) break;
    PumpUntilPickerSpeaks(child, outputEnded, PickerWaitMs(child));
    if (!Screen.cancelRequested) continue;
    // Ended as by its own Cancel; the not-found screen comes back.
    Screen.cancelRequested = false;
    cancelled = true;
    SignalChildGroup(child, SIGTERM);
    const std::int64_t deadlineNs = MonotonicNs() + std::int64_t(kCancelGraceMs) * 1000000;
    while (!ChildHasEnded(child) && MonotonicNs() < deadlineNs) {
      Screen.cancelRequested = false; // a second press would end each wait at once
      if (!DrainChildOutput(child, answer, kMaxPickerOutput)) outputEnded = true;
      const int leftMs = int((deadlineNs - MonotonicNs() + 999999) / 1000000);
      PumpUntilPickerSpeaks(child, outputEnded, std::min(leftMs, PickerWaitMs(child)));
    }
    break;
  }
  SignalChildGroup(child, SIGKILL); // whatever of the picker's group is left
  DrainChildOutput(child, answer, kMaxPickerOutput);
  ReapChild(child);
  Screen.StatusText = status;
  Screen.progress = progress;
  DrawFrame();
  return cancelled ? std::string() : answer;
}

void TrimLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

} // namespace

std::string PickerStartFolder() {
  const char* home = std::getenv("HOME");
  const std::string base = home ? home : "";
  std::error_code error;
  for (const char* romFolder : {"/Emulation/roms/ps2", "/retrodeck/roms/ps2"})
    if (fs::is_directory(base + romFolder, error)) return base + romFolder;
  return base;
}

bool DesktopPickerInstalled() { return !FindDesktopDialog().empty(); }

std::string PickDiscFile() {
  const ChildSignalDefault childSignalDefault; // the picker's end is waited for
  const std::string folder = ShellWords({PickerStartFolder()});
  // The picker is named by the path found, not left to sh's own search,
  // which would take it from PATH's relative entries too.
  const std::string program = FindDesktopDialog();
  std::string command;
  if (IsKdialog(program)) {
    command = ShellWords({program}) + " --title 'Harrowfield (SCUS-91370)' --getopenfilename " + folder +
              " '*.iso *.ISO *.chd *.CHD' 2>/dev/null";
  } else if (!program.empty()) {
    command = "cd " + folder + " && " + ShellWords({program}) +
              " --file-selection --title='Harrowfield (SCUS-91370)' --filename=" + folder +
              "/ --file-filter='*.iso *.ISO *.chd *.CHD' 2>/dev/null";
  } else {
    ShowDialog("Brindlecast",
               "No file picker is available here. Copy your disc image into the disc folder shown before and choose "
               "Search again.",
               {"OK"}, 0);
    return {};
  }

  // One line of at most 4095 characters, as a line buffer of 4096 bytes
  // takes it: a name with a line feed in it is cut there.
  const std::string output = RunPicker(command);
  std::string path = output.substr(0, std::min(output.find('\n'), std::size_t(4095)));
  path = path.substr(0, path.find('\0'));
  TrimLineEnds(path);
  return path;
}

// Messages for a player whom the launcher's own window cannot reach: SDL2 is
// missing, or no window could be made, and yet a desktop is there. A player
// who double-clicked the launcher has no console to read, so the desktop's
// own dialog program shows the message: kdialog, else zenity, found in PATH
// as the file pickers are. It runs without a shell, the message one argument
// of its own, since the message can hold any file name.
#include "core/launcher_log.h"
#include "core/state.h"
#include "process/child_process.h"
#include "process/desktop_dialog.h"
#include "window/window.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kMaxDialogOutput = 65536;

bool DisplayIsSet() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

} // namespace

bool DesktopMessagesWanted() {
  // --prepare and BRND_HIDDENWINDOW ask for the console alone.
  return Startup.ConsoleMode && !Startup.PrepareOnly && !std::getenv("BRND_HIDDENWINDOW") && DisplayIsSet();
}

namespace {

// Runs the dialog program without a shell until the player closes it; what
// it prints (toolkit warnings, most likely) goes to the log. Its exit code,
// or -1 when it could not be started.
int RunDesktopDialog(const std::string& program, std::vector<std::string> arguments) {
  std::string output;
  const int exitCode = RunProgramToEnd(std::move(arguments), output, kMaxDialogOutput);
  if (exitCode < 0) return -1;
  AddToLog("Shown with " + program + ", which ended with exit code " + std::to_string(exitCode) +
           (output.empty() ? "." : ":\n" + output));
  return exitCode;
}

} // namespace

void ShowDesktopMessage(DesktopMessage kind, const std::string& text) {
  if (!DesktopMessagesWanted()) return;
  const std::string program = FindDesktopDialog();
  if (!program.empty())
    RunDesktopDialog(program, DesktopMessageArguments(program, text, kind == DesktopMessage::Error));
}

bool AskDesktopQuestion(const std::string& text, const std::string& yes, const std::string& no) {
  if (!DesktopMessagesWanted()) return false;
  const std::string program = FindDesktopDialog();
  if (program.empty()) return false;
  if (IsKdialog(program))
    return RunDesktopDialog(program, {program, "--title", "Brindlecast", "--yes-label", yes, "--no-label", no,
                                      "--yesno", text}) == 0;
  return RunDesktopDialog(program, {program, "--question", "--title", "Brindlecast", "--no-markup", "--ok-label", yes,
                                    "--cancel-label", no, "--text", text}) == 0;
}

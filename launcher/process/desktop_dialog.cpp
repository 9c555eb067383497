// The desktop's dialog program (see desktop_dialog.h).
#include "process/desktop_dialog.h"

#include "process/child_process.h"

#include <filesystem>

std::string FindDesktopDialog() {
  std::string program = FindProgramInPath("kdialog");
  return program.empty() ? FindProgramInPath("zenity") : program;
}

bool IsKdialog(const std::string& program) { return std::filesystem::path(program).filename() == "kdialog"; }

std::vector<std::string> DesktopMessageArguments(const std::string& program, const std::string& text, bool error) {
  if (IsKdialog(program)) return {program, "--title", "Brindlecast", error ? "--error" : "--msgbox", text};
  // Without --no-markup, a "<" or "&" in a file name would be taken as
  // markup, and zenity would show nothing of the message.
  return {program, error ? "--error" : "--info", "--title", "Brindlecast", "--no-markup", "--text", text};
}

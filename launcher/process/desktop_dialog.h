// The desktop's dialog program, shared by the launcher's desktop messages,
// its file picker and install-update opened from a file manager.
#pragma once

#include <string>
#include <vector>

// kdialog, else zenity, from the absolute folders of PATH, as a path to
// run; empty when there is neither.
std::string FindDesktopDialog();
bool IsKdialog(const std::string& program);
// The arguments that have program show text as a message until the player
// closes it: an error, or information.
std::vector<std::string> DesktopMessageArguments(const std::string& program, const std::string& text, bool error);

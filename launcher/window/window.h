// Launcher window: what the player sees and answers. Main thread only.
#pragma once

#include <string>
#include <vector>

// Writes "Brindlecast: " + message to standard error and, unless in
// ConsoleMode, shows it in a dialog with a "Quit" button.
void ShowError(const std::string& message);

// Index of the chosen button, or cancelValue when the last button was chosen,
// the dialog was dismissed or no window can be used.
int ShowDialog(const std::string& title, const std::string& message, const std::vector<std::string>& choices,
               int cancelValue);

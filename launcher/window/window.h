// Launcher window: what the player sees and answers. Main thread only.
//
// One window at a time shows one screen layout, held in Screen: a heading,
// an optional explanation, the status message and either a progress bar or
// a row of buttons. The preparation steps write Screen and call DrawFrame
// and PumpEvents; ShowDialog borrows Screen for a modal question and puts it
// back. This header carries no SDL or font types; the window's own records
// live in window/window_internal.h.
#pragma once

#include <string>
#include <vector>

struct ScreenState {
  std::string title;
  std::string subtitle;   // not drawn when empty
  std::string StatusText; // the main message, wrapped
  std::string detail;     // under the bar, progress screen only
  double progress = -1.0; // 0..1; negative: busy, the bar animates
  bool cancelRequested = false;
  std::vector<std::string> choices; // empty: progress screen; last one cancels
};

extern ScreenState Screen;

// Does nothing in ConsoleMode or when a window exists. Otherwise starts SDL
// and opens the window on the display under the mouse, or switches
// Startup.ConsoleMode on when no window can be had.
void OpenWindow();
// Releases the controller, renderer and window and shuts SDL down. Neither
// clears ConsoleMode nor unloads the font.
void CloseWindow();

// Draws Screen and presents it; nothing without a usable renderer.
void DrawFrame();
// Handles events for up to ms milliseconds, redrawing when needed; returns
// earlier once a dialog answer is there or a cancel was requested.
void PumpEvents(int ms);

// Writes "Brindlecast: " + message to standard error and, unless in
// ConsoleMode, shows it in a dialog with a "Quit" button; when no window
// could be had, as a desktop message.
void ShowError(const std::string& message);

// Whether a message that needs the player is also shown by the desktop's
// dialog program: no window can be had (ConsoleMode, but neither --prepare
// nor BRND_HIDDENWINDOW asked for it) and a display is set.
bool DesktopMessagesWanted();
enum class DesktopMessage { Error, Information };
// Shows the text with kdialog or zenity, when DesktopMessagesWanted, until
// the player closes it; nothing when neither is installed.
void ShowDesktopMessage(DesktopMessage kind, const std::string& text);

// Index of the chosen button, or cancelValue when the last button was chosen,
// the dialog was dismissed or no window can be used.
int ShowDialog(const std::string& title, const std::string& message, const std::vector<std::string>& choices,
               int cancelValue);

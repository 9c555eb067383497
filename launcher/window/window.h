// Launcher window: what the player sees and answers. Main thread only.
//
// One window at a time shows one screen, held in Screen: a heading, an
// optional explanation, the status message and either a progress bar or a
// row of buttons; or a list to choose from (List). The preparation steps write Screen and call DrawFrame
// and PumpEvents; ShowDialog borrows Screen for a modal question and puts it
// back. This header carries no SDL or font types; the window's own records
// live in window/window_internal.h.
#pragma once

#include <functional>
#include <span>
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
  bool listShown = false;           // the list screen (List) instead of the above
};

// The one screen, main thread only. Written by the prepare flow and the
// disc selection (title, subtitle, StatusText), the builder runner
// (StatusText, progress, detail) and ShowDialog, which saves and restores
// it; PumpEvents sets cancelRequested, which the runner and the wait for
// the build lock read. DrawFrame reads it all.
extern ScreenState Screen;

// What the player asked of the list screen. The window moves the selection
// itself; the caller acts on a request and sets it back to None.
enum class ListRequest { None, Open, Up, Close, OpenPlace };

// A list to choose from, shown while Screen.listShown is set: Screen.title,
// the path line, a row of places, a notice and as many rows as fit, the
// selected one always in view. A / Enter or a double click opens the
// selected row (or place), B / Backspace asks for Up, Escape for Close.
struct ListScreen {
  std::string path;   // under the title
  std::string notice; // above the rows, or empty
  std::vector<std::string> places;
  // The rows are the caller's, however many: the window asks for the name
  // and the detail (right-aligned beside it) of the rows it draws, and for
  // the names when the player types to find one. A name is any bytes: what
  // is not UTF-8 shows as replacement characters.
  int rowCount = 0;
  std::function<const std::string&(int)> rowName;
  std::function<std::string(int)> rowDetail;
  int selectedRow = 0;
  int selectedPlace = 0;
  bool placesFocused = false; // the selection is in the places row
  int firstRow = 0;           // the top row in view
  int visibleRows = 1;        // rows the last frame had room for
  ListRequest request = ListRequest::None;
  int requestIndex = -1; // the row or place of Open and OpenPlace
};

extern ListScreen List;

// Does nothing in ConsoleMode or when a window exists. Otherwise starts SDL
// and opens the window on the display under the mouse, or switches
// Startup.ConsoleMode on when no window can be had.
void OpenWindow();
// Releases the controller, renderer and window and shuts SDL down. Neither
// clears ConsoleMode nor unloads the font.
void CloseWindow();

// Whether the window covers the whole screen for gamescope (a handheld or a
// big-screen session), where the desktop's own windows cannot be used.
bool UnderGamescope();
// Whether the player's last key, click or button press came from a game
// controller.
bool LastInputFromController();
// Throws away the key, mouse and controller input that has arrived but not
// been handled, and forgets held keys and buttons.
void DropPendingInput();

// Draws Screen and presents it; nothing without a usable renderer.
void DrawFrame();
// Handles events for up to ms milliseconds, redrawing when needed; returns
// earlier once a dialog answer or a list request is there, a cancel was
// requested, or one of wakeFds is readable or hung up (without a window it
// only waits for those). Each pass waits up to one frame (16 ms), so a call
// with 0 still handles one frame's events.
void PumpEvents(int ms, std::span<const int> wakeFds = {});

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
// Asks the question with kdialog or zenity, when DesktopMessagesWanted,
// with two buttons; true only when the player chose the first.
bool AskDesktopQuestion(const std::string& text, const std::string& yes, const std::string& no);

// Index of the chosen button, or cancelValue when the last button was chosen,
// the dialog was dismissed or no window can be used.
int ShowDialog(const std::string& title, const std::string& message, const std::vector<std::string>& choices,
               int cancelValue);

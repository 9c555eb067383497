// Questions and errors for the player.
//
// A dialog borrows Screen for its question and puts the previous screen
// back afterwards; it cannot be left without an answer, because B, Escape
// and closing the window all choose the last (cancelling) button. Without a
// window a question takes its cancel answer and an error is only printed.
//
// Only input that arrives once the question is on the screen answers it: a
// key pressed during the step before, or still held, must not choose a
// button that the player has not seen.
#include "core/launcher_log.h"
#include "core/state.h"
#include "window/window_internal.h"

int ShowDialog(const std::string& title, const std::string& message, const std::vector<std::string>& choices,
               int cancelValue) {
  // Without a button nothing could ever answer the dialog.
  if (Startup.ConsoleMode || choices.empty()) return cancelValue;
  const bool openedHere = !LauncherWindow.window;
  if (openedHere) OpenWindow();
  if (!LauncherWindow.window) return cancelValue;

  const ScreenState saved = Screen;
  Screen.listShown = false;
  Screen.title = title;
  Screen.subtitle.clear();
  Screen.StatusText = message;
  Screen.choices = choices;
  Screen.cancelRequested = false;
  Interaction.scrollOffset = 0;
  Interaction.selectedChoice = 0;
  Interaction.chosenIndex = -1;

  // The question comes to the front and takes the keyboard, also where no
  // window manager hands the focus over.
  SDL_RaiseWindow(LauncherWindow.window);
  SDL_SetWindowInputFocus(LauncherWindow.window);
  DrawFrame();
  DropPendingInput();
  while (Interaction.chosenIndex < 0) PumpEvents(100);
  const int chosen = Interaction.chosenIndex;
  // Nor does what was meant for the dialog reach the screen that comes back.
  DropPendingInput();

  Interaction.chosenIndex = -1;
  Interaction.scrollOffset = 0;
  Screen = saved;
  Screen.choices.clear();

  if (openedHere) CloseWindow();
  else DrawFrame();
  return chosen == int(choices.size()) - 1 ? cancelValue : chosen;
}

void ShowError(const std::string& message) {
  WriteToStandardError("Brindlecast: " + message + "\n");
  if (!Startup.ConsoleMode) ShowDialog("Brindlecast", WithLogPlace(message), {"Quit"}, 0);
  // Also when the dialog has just found that no window can be had.
  if (Startup.ConsoleMode) ShowDesktopMessage(DesktopMessage::Error, WithLogPlace(message));
}

// Window and input events: the game controller, the keyboard and the mouse
// drive the one screen.
//
// Frames are drawn only when an event asks for one, or on every pass while
// the busy bar animates (or screenshots are wanted), so an idle dialog costs
// next to nothing. Each pass sleeps 16 ms.
//
// Held input repeats only when it was pressed on the screen now showing:
// the keyboard's own repeats count for the key last pressed, and a held
// D-pad direction or shoulder button repeats like a held key.
#include "window/window_internal.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

enum class Input { None, Choose, Back, Previous, Next, ScrollUp, ScrollDown, PageUp, PageDown };

// A held controller button repeats after this delay, at this interval.
constexpr Uint32 kRepeatDelayMs = 500;
constexpr Uint32 kRepeatIntervalMs = 50;

// A window that moved to another display: an event since SDL 2.0.18, and the
// launcher is built against 2.0.14's headers too. An older SDL never sends
// it, and announces such a move as SDL_WINDOWEVENT_MOVED, which refits alike.
constexpr Uint8 kWindowDisplayChanged = 18;
#if SDL_VERSION_ATLEAST(2, 0, 18)
static_assert(kWindowDisplayChanged == SDL_WINDOWEVENT_DISPLAY_CHANGED);
#endif

Input KeyInput(SDL_Keycode key) {
  switch (key) {
  case SDLK_RETURN:
  case SDLK_SPACE:
  case SDLK_KP_ENTER: return Input::Choose;
  case SDLK_ESCAPE: return Input::Back;
  case SDLK_LEFT: return Input::Previous;
  case SDLK_RIGHT:
  case SDLK_TAB: return Input::Next;
  case SDLK_UP: return Input::ScrollUp;
  case SDLK_DOWN: return Input::ScrollDown;
  case SDLK_PAGEUP: return Input::PageUp;
  case SDLK_PAGEDOWN: return Input::PageDown;
  default: return Input::None;
  }
}

Input ControllerInput(Uint8 button) {
  switch (button) {
  case SDL_CONTROLLER_BUTTON_A: return Input::Choose;
  case SDL_CONTROLLER_BUTTON_B: return Input::Back;
  case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return Input::Previous;
  case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return Input::Next;
  case SDL_CONTROLLER_BUTTON_DPAD_UP: return Input::ScrollUp;
  case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return Input::ScrollDown;
  case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return Input::PageUp;
  case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return Input::PageDown;
  default: return Input::None;
  }
}

void Apply(Input input) {
  const bool dialog = !Screen.choices.empty();
  const int last = int(Screen.choices.size()) - 1;
  switch (input) {
  case Input::Choose:
    if (dialog) Interaction.chosenIndex = Interaction.selectedChoice;
    break;
  case Input::Back:
    if (dialog) Interaction.chosenIndex = last;
    else Screen.cancelRequested = true;
    break;
  case Input::Previous:
    if (dialog) Interaction.selectedChoice = std::max(0, Interaction.selectedChoice - 1);
    break;
  case Input::Next:
    if (dialog) Interaction.selectedChoice = std::min(Interaction.selectedChoice + 1, last);
    break;
  case Input::ScrollUp: Interaction.scrollOffset -= Interaction.scrollStep; break;
  case Input::ScrollDown: Interaction.scrollOffset += Interaction.scrollStep; break;
  case Input::PageUp: Interaction.scrollOffset -= Interaction.pageStep; break;
  case Input::PageDown: Interaction.scrollOffset += Interaction.pageStep; break;
  case Input::None: break;
  }
}

// Moving and scrolling repeat; choosing and going back never do.
bool Repeats(Input input) { return input != Input::None && input != Input::Choose && input != Input::Back; }

// Repeats the held controller button when its time has come; answers
// whether it did.
bool RepeatHeldButton() {
  if (Interaction.heldButton < 0) return false;
  const auto button = SDL_GameControllerButton(Interaction.heldButton);
  if (!LauncherWindow.controller || !SDL_GameControllerGetButton(LauncherWindow.controller, button)) {
    Interaction.heldButton = -1;
    return false;
  }
  const Uint32 now = SDL_GetTicks();
  if (Sint32(now - Interaction.nextRepeatTicks) < 0) return false;
  Interaction.nextRepeatTicks = now + kRepeatIntervalMs;
  Apply(ControllerInput(Uint8(button)));
  return true;
}

// The last button under the click, in output pixels.
void Click(int windowX, int windowY) {
  SDL_Renderer* renderer = LauncherWindow.renderer;
  int windowWidth = 0, windowHeight = 0, outputWidth = 0, outputHeight = 0;
  SDL_GetWindowSize(LauncherWindow.window, &windowWidth, &windowHeight);
  if (!renderer || windowWidth <= 0 || windowHeight <= 0 || Interaction.buttons.empty() ||
      SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight) != 0)
    return;
  const int x = int(double(windowX) * outputWidth / windowWidth);
  const int y = int(double(windowY) * outputHeight / windowHeight);
  for (size_t i = 0; i < Interaction.buttons.size(); ++i) {
    const ButtonRect& b = Interaction.buttons[i];
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) Interaction.chosenIndex = int(i);
  }
}

// Handles one event; answers whether it asks for a redraw.
bool HandleEvent(const SDL_Event& event) {
  switch (event.type) {
  case SDL_QUIT:
    Screen.cancelRequested = true;
    Interaction.chosenIndex = int(Screen.choices.size()) - 1;
    return false;
  case SDL_CONTROLLERDEVICEADDED:
    if (!LauncherWindow.controller) LauncherWindow.controller = SDL_GameControllerOpen(event.cdevice.which);
    return false;
  case SDL_KEYDOWN:
    if (!event.key.repeat) Interaction.pressedKey = event.key.keysym.sym;
    else if (event.key.keysym.sym != Interaction.pressedKey) return false;
    Apply(KeyInput(event.key.keysym.sym));
    return true;
  case SDL_CONTROLLERBUTTONDOWN: {
    const Input input = ControllerInput(event.cbutton.button);
    if (Repeats(input)) {
      Interaction.heldButton = event.cbutton.button;
      Interaction.nextRepeatTicks = SDL_GetTicks() + kRepeatDelayMs;
    }
    Apply(input);
    return true;
  }
  case SDL_MOUSEWHEEL: Interaction.scrollOffset -= Interaction.scrollStep * event.wheel.y; return true;
  case SDL_MOUSEBUTTONDOWN: Click(event.button.x, event.button.y); return false;
  case SDL_DISPLAYEVENT: FitWindow(false); return true;
  case SDL_WINDOWEVENT:
    switch (event.window.event) {
    case SDL_WINDOWEVENT_SHOWN:
      // Only the first showing places the window: a minimise and
      // restore leaves it where the player put it.
      if (!LauncherWindow.placed) {
        LauncherWindow.placed = true;
        FitWindow(true);
      }
      break;
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case kWindowDisplayChanged: FitWindow(false); break;
    default: break;
    }
    return true;
  default: return false;
  }
}

bool Answered() { return Interaction.chosenIndex >= 0 || Screen.cancelRequested; }

} // namespace

void PumpEvents(int ms) {
  if (!LauncherWindow.window) {
    // Without a window there is nothing to pump, and no reason to bring up
    // SDL: on the console the wait is a plain sleep.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  const bool continuous = (Screen.choices.empty() && Screen.progress < 0) || ScreenshotsWanted();
  const Uint32 deadline = SDL_GetTicks() + Uint32(std::max(ms, 0));
  bool redraw = continuous;
  for (;;) {
    SDL_Event event;
    while (SDL_PollEvent(&event))
      if (HandleEvent(event)) redraw = true;
    if (RepeatHeldButton()) redraw = true;
    if (redraw) {
      DrawFrame();
      redraw = continuous;
    }
    if (Answered()) return;
    SDL_Delay(16);
    if (Sint32(deadline - SDL_GetTicks()) <= 0) return;
  }
}

void DropPendingInput() {
  // Fetches what the display and the controllers have sent, so that it can
  // be thrown away; window events and controller arrivals stay queued.
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_KEYDOWN, SDL_MOUSEWHEEL);
  SDL_FlushEvents(SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERBUTTONUP);
  Interaction.pressedKey = SDLK_UNKNOWN;
  Interaction.heldButton = -1;
}

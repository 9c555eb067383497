// Window and input events: the game controller, the keyboard and the mouse
// drive the one screen.
//
// Frames are drawn only when an event asks for one, or once a frame interval
// (16 ms) while the busy bar animates (or screenshots are wanted), so an idle
// dialog costs next to nothing. Each pass waits up to 16 ms, less when one of
// the caller's descriptors (a child's output, its end) becomes readable: then
// PumpEvents returns at once, and the next call keeps the frame clock.
//
// Held input repeats only when it was pressed on the screen now showing:
// the keyboard's own repeats count for the key last pressed, and a held
// D-pad direction, left stick or shoulder button repeats like a held key.
//
// On the list screen the window moves the selection itself (arrows, D-pad,
// stick, pages, Home and End, typed letters, clicks and the wheel) and hands
// opening, going up and closing to its caller as a request.
#include "window/window_internal.h"

#include "core/state.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

enum class Input {
  None,
  Choose,
  Back,   // B; Backspace too on the list screen
  Close,  // Escape and the controller's Back: Back, but the list screen closes at once
  Parent, // Backspace
  Previous,
  Next,
  ScrollUp,
  ScrollDown,
  PageUp,
  PageDown,
  First,
  Last
};

// The frame clock of the busy bar and of a list still being drawn.
constexpr Uint32 kFrameMs = 16;

// A held controller button repeats after this delay, at this interval.
constexpr Uint32 kRepeatDelayMs = 500;
constexpr Uint32 kRepeatIntervalMs = 50;

// The left stick counts as held past this much of its travel, and as let go
// below the smaller value, so that it does not flicker at one edge.
constexpr int kStickPressed = 16000;
constexpr int kStickReleased = 8000;

// Letters typed within this time of each other find a row together.
constexpr Uint32 kTypingPauseMs = 1000;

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
  case SDLK_ESCAPE: return Input::Close;
  case SDLK_BACKSPACE: return Input::Parent;
  case SDLK_HOME: return Input::First;
  case SDLK_END: return Input::Last;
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
  case SDL_CONTROLLER_BUTTON_BACK: return Input::Close;
  case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return Input::Previous;
  case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return Input::Next;
  case SDL_CONTROLLER_BUTTON_DPAD_UP: return Input::ScrollUp;
  case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return Input::ScrollDown;
  case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return Input::PageUp;
  case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return Input::PageDown;
  default: return Input::None;
  }
}

void Request(ListRequest request, int index) {
  List.request = request;
  List.requestIndex = index;
}

void ApplyToList(Input input) {
  const int rows = List.rowCount;
  const int page = std::max(1, List.visibleRows - 1);
  switch (input) {
  case Input::Choose:
    if (List.placesFocused) Request(ListRequest::OpenPlace, List.selectedPlace);
    else if (rows > 0) Request(ListRequest::Open, List.selectedRow);
    break;
  case Input::Back:
  case Input::Parent: Request(ListRequest::Up, -1); break;
  case Input::Close: Request(ListRequest::Close, -1); break;
  case Input::Previous:
    if (List.placesFocused) List.selectedPlace = std::max(0, List.selectedPlace - 1);
    break;
  case Input::Next:
    if (List.placesFocused) List.selectedPlace = std::min(List.selectedPlace + 1, int(List.places.size()) - 1);
    break;
  case Input::ScrollUp:
    // Up from the first row reaches the places.
    if (List.placesFocused) break;
    if (List.selectedRow > 0) --List.selectedRow;
    else List.placesFocused = !List.places.empty();
    break;
  case Input::ScrollDown:
    if (List.placesFocused) List.placesFocused = rows == 0;
    else ++List.selectedRow;
    break;
  case Input::PageUp: List.placesFocused = false, List.selectedRow -= page; break;
  case Input::PageDown: List.placesFocused = false, List.selectedRow += page; break;
  case Input::First: List.placesFocused = false, List.selectedRow = 0; break;
  case Input::Last: List.placesFocused = false, List.selectedRow = rows - 1; break;
  case Input::None: break;
  }
  KeepSelectedRowInView();
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Selects the first row whose name starts with the letters typed so far.
void TypeToFind(char letter) {
  const Uint32 now = SDL_GetTicks();
  if (now - Interaction.lastTypedTicks > kTypingPauseMs) Interaction.typed.clear();
  Interaction.typed += letter;
  Interaction.lastTypedTicks = now;
  const std::string& typed = Interaction.typed;
  for (int i = 0; i < List.rowCount; ++i) {
    const std::string& name = List.rowName(i);
    if (name.size() < typed.size()) continue;
    if (std::equal(typed.begin(), typed.end(), name.begin(), [](char a, char b) { return a == LowerAscii(b); })) {
      List.placesFocused = false;
      List.selectedRow = i;
      KeepSelectedRowInView();
      return;
    }
  }
}

// A letter or digit typed without Ctrl, Alt or the system key, in lower
// case; 0 for any other key.
char TypedLetter(const SDL_Keysym& key) {
  if (key.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) return 0;
  const SDL_Keycode code = key.sym;
  if ((code >= SDLK_a && code <= SDLK_z) || (code >= SDLK_0 && code <= SDLK_9)) return char(code);
  return 0;
}

void Apply(Input input) {
  if (Screen.listShown) {
    ApplyToList(input);
    return;
  }
  const bool dialog = !Screen.choices.empty();
  const int last = int(Screen.choices.size()) - 1;
  switch (input) {
  case Input::Choose:
    if (dialog) Interaction.chosenIndex = Interaction.selectedChoice;
    break;
  case Input::Back:
  case Input::Close:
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
  case Input::Parent:
  case Input::First:
  case Input::Last:
  case Input::None: break;
  }
}

// Moving and scrolling repeat; choosing and going back never do.
bool Repeats(Input input) {
  switch (input) {
  case Input::Previous:
  case Input::Next:
  case Input::ScrollUp:
  case Input::ScrollDown:
  case Input::PageUp:
  case Input::PageDown: return true;
  default: return false;
  }
}

// The stick's direction along one axis: -1, 0 or 1; held stays held until
// the stick is nearly back in the middle.
int StickDirection(Sint16 value, int held) {
  if (value <= -kStickPressed) return -1;
  if (value >= kStickPressed) return 1;
  if (value > -kStickReleased && value < kStickReleased) return 0;
  return held;
}

Input StickInput(int directionY, int directionX) {
  if (directionY) return directionY < 0 ? Input::ScrollUp : Input::ScrollDown;
  if (directionX) return directionX < 0 ? Input::Previous : Input::Next;
  return Input::None;
}

// Handles the left stick's motion; answers whether it moved anything.
bool MoveStick(const SDL_ControllerAxisEvent& motion) {
  const bool vertical = motion.axis == SDL_CONTROLLER_AXIS_LEFTY;
  if (!vertical && motion.axis != SDL_CONTROLLER_AXIS_LEFTX) return false;
  int& held = vertical ? Interaction.heldStick : Interaction.heldStickX;
  const int direction = StickDirection(motion.value, held);
  if (direction == held) return false;
  held = direction;
  if (!direction) return false;
  Interaction.lastInputFromController = true;
  Interaction.nextStickRepeatTicks = SDL_GetTicks() + kRepeatDelayMs;
  Apply(vertical ? StickInput(direction, 0) : StickInput(0, direction));
  return true;
}

// Repeats the held stick direction when its time has come.
bool RepeatHeldStick() {
  const Input input = StickInput(Interaction.heldStick, Interaction.heldStickX);
  if (input == Input::None) return false;
  const Uint32 now = SDL_GetTicks();
  if (Sint32(now - Interaction.nextStickRepeatTicks) < 0) return false;
  Interaction.nextStickRepeatTicks = now + kRepeatIntervalMs;
  Apply(input);
  return true;
}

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

void ClickList(int x, int y, int clicks);

// The last button under the click, in output pixels; on the list screen
// what ClickList does.
void Click(int windowX, int windowY, int clicks) {
  SDL_Renderer* renderer = LauncherWindow.renderer;
  int windowWidth = 0, windowHeight = 0, outputWidth = 0, outputHeight = 0;
  SDL_GetWindowSize(LauncherWindow.window, &windowWidth, &windowHeight);
  if (!renderer || windowWidth <= 0 || windowHeight <= 0 || (Interaction.buttons.empty() && !Screen.listShown) ||
      SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight) != 0)
    return;
  const int x = int(double(windowX) * outputWidth / windowWidth);
  const int y = int(double(windowY) * outputHeight / windowHeight);
  if (Screen.listShown) {
    ClickList(x, y, clicks);
    return;
  }
  for (size_t i = 0; i < Interaction.buttons.size(); ++i) {
    const ButtonRect& b = Interaction.buttons[i];
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) Interaction.chosenIndex = int(i);
  }
}

// A click on the list screen: a place opens, a row is selected, and a
// double click opens it.
void ClickList(int x, int y, int clicks) {
  const ListLayout& layout = Interaction.list;
  for (size_t i = 0; i < layout.places.size() && i < List.places.size(); ++i) {
    const ButtonRect& b = layout.places[i];
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) {
      List.placesFocused = true;
      List.selectedPlace = int(i);
      Request(ListRequest::OpenPlace, int(i));
      return;
    }
  }
  if (y < layout.rowsTop || x < layout.rowLeft || x >= layout.rowLeft + layout.rowWidth) return;
  const int row = List.firstRow + (y - layout.rowsTop) / layout.rowHeight;
  if (row >= List.firstRow + layout.visibleRows || row >= List.rowCount) return;
  const bool again = row == List.selectedRow && !List.placesFocused;
  List.placesFocused = false;
  List.selectedRow = row;
  if (clicks >= 2 && again) Request(ListRequest::Open, row);
}

// The wheel moves the rows in view, and the selection along where needed.
void ScrollList(int steps) {
  const int visible = std::max(1, List.visibleRows);
  List.firstRow = std::clamp(List.firstRow - 3 * steps, 0, std::max(0, List.rowCount - visible));
  List.selectedRow = std::clamp(List.selectedRow, List.firstRow, List.firstRow + visible - 1);
  KeepSelectedRowInView();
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
    Interaction.lastInputFromController = false;
    if (!event.key.repeat) Interaction.pressedKey = event.key.keysym.sym;
    else if (event.key.keysym.sym != Interaction.pressedKey) return false;
    if (Screen.listShown) {
      // A space goes on with a name being typed; any other key that is not
      // a letter or digit ends it.
      const bool typing = !Interaction.typed.empty() && SDL_GetTicks() - Interaction.lastTypedTicks <= kTypingPauseMs;
      const char letter = event.key.keysym.sym == SDLK_SPACE && typing ? ' ' : TypedLetter(event.key.keysym);
      if (letter) {
        if (!event.key.repeat) TypeToFind(letter);
        return true;
      }
      Interaction.typed.clear();
    }
    Apply(KeyInput(event.key.keysym.sym));
    return true;
  case SDL_CONTROLLERAXISMOTION: return MoveStick(event.caxis);
  case SDL_CONTROLLERBUTTONDOWN: {
    Interaction.lastInputFromController = true;
    const Input input = ControllerInput(event.cbutton.button);
    if (Repeats(input)) {
      Interaction.heldButton = event.cbutton.button;
      Interaction.nextRepeatTicks = SDL_GetTicks() + kRepeatDelayMs;
    }
    Apply(input);
    return true;
  }
  case SDL_MOUSEWHEEL:
    Interaction.lastInputFromController = false;
    if (Screen.listShown) ScrollList(event.wheel.y);
    else Interaction.scrollOffset -= Interaction.scrollStep * event.wheel.y;
    return true;
  case SDL_MOUSEBUTTONDOWN:
    Interaction.lastInputFromController = false;
    Click(event.button.x, event.button.y, event.button.clicks);
    return Screen.listShown;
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

bool Answered() {
  return Interaction.chosenIndex >= 0 || Screen.cancelRequested ||
         (Screen.listShown && List.request != ListRequest::None);
}

// Waits up to ms milliseconds for one of the descriptors to be readable (or
// hung up); answers whether one is. Without descriptors, a plain sleep.
bool WaitForReadable(std::span<const int> fds, int ms) {
  std::vector<pollfd> watched;
  for (const int fd : fds)
    if (fd >= 0) watched.push_back({fd, POLLIN, 0});
  const std::int64_t deadlineNs = MonotonicNs() + std::int64_t(std::max(ms, 0)) * 1000000;
  for (;;) {
    const int ready = poll(watched.data(), nfds_t(watched.size()), ms);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
    ms = int(std::max<std::int64_t>((deadlineNs - MonotonicNs() + 999999) / 1000000, 0));
  }
}

} // namespace

void PumpEvents(int ms, std::span<const int> wakeFds) {
  if (!LauncherWindow.window) {
    // Without a window there is nothing to pump, and no reason to bring up
    // SDL: on the console the wait is for the descriptors alone.
    if (ms > 0) WaitForReadable(wakeFds, ms);
    return;
  }
  const bool continuous = (!Screen.listShown && Screen.choices.empty() && Screen.progress < 0) || ScreenshotsWanted();
  const Uint32 deadline = SDL_GetTicks() + Uint32(std::max(ms, 0));
  for (;;) {
    bool asked = false; // an event wants a frame now
    SDL_Event event;
    while (SDL_PollEvent(&event))
      if (HandleEvent(event)) asked = true;
    if (RepeatHeldButton()) asked = true;
    if (RepeatHeldStick()) asked = true;
    // An animation, or a list whose rows are not all drawn yet, goes on
    // being drawn on the frame clock.
    const bool animated = continuous || (Screen.listShown && Interaction.listUnfinished);
    // Unsigned: SDL's clock starts again with each new window, and a frame
    // of an earlier window then counts as long past.
    if (asked || (animated && SDL_GetTicks() - Interaction.lastFrameTicks >= kFrameMs)) {
      DrawFrame();
      Interaction.lastFrameTicks = SDL_GetTicks();
    }
    if (Answered()) return;
    // The first pass after an early return waits only for the frame due,
    // and no pass waits past the deadline: PumpEvents(0) only handles what
    // has come.
    const Uint32 sinceFrame = std::min(SDL_GetTicks() - Interaction.lastFrameTicks, kFrameMs);
    const Uint32 left = Uint32(std::max<Sint32>(Sint32(deadline - SDL_GetTicks()), 0));
    if (WaitForReadable(wakeFds, int(std::min(animated ? kFrameMs - sinceFrame : kFrameMs, left)))) return;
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
  Interaction.heldStick = Interaction.heldStickX = 0;
  Interaction.typed.clear();
}

bool LastInputFromController() { return Interaction.lastInputFromController; }

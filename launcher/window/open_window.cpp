// The one launcher window: opening it on the display under the mouse,
// fitting it to that display, and closing it.
//
// On a desktop the window is a normal resizable window sized from the
// display; under gamescope it covers the whole screen and is never re-sized.
// When SDL cannot start, finds no display or cannot make the window, the
// launcher switches to console mode for the rest of the run.
#include "core/launcher_log.h"
#include "core/state.h"
#include "window/window_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

WindowState LauncherWindow;

// True when any of SteamDeck, GAMESCOPE_WAYLAND_DISPLAY, SteamGamepadUI or
// SteamAppId is present, whatever its value.
bool UnderGamescope() {
  for (const char* name : {"SteamDeck", "GAMESCOPE_WAYLAND_DISPLAY", "SteamGamepadUI", "SteamAppId"})
    if (std::getenv(name)) return true;
  return false;
}

// The first display whose bounds hold the mouse pointer, else display 0.
static int DisplayUnderMouse() {
  int mouseX = 0, mouseY = 0;
  SDL_GetGlobalMouseState(&mouseX, &mouseY);
  const int count = SDL_GetNumVideoDisplays();
  for (int i = 0; i < count; ++i) {
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
    if (mouseX >= bounds.x && mouseX < bounds.x + bounds.w && mouseY >= bounds.y && mouseY < bounds.y + bounds.h)
      return i;
  }
  return 0;
}

// For a helper reading the log: which SDL drew the window, how, and at
// what size.
static void LogWindowFacts() {
  AddSystemFactsToLog();
  SDL_version version{};
  SDL_GetVersion(&version);
  const char* driver = SDL_GetCurrentVideoDriver();
  int width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
  SDL_GetWindowSize(LauncherWindow.window, &width, &height);
  if (LauncherWindow.renderer) SDL_GetRendererOutputSize(LauncherWindow.renderer, &pixelWidth, &pixelHeight);
  std::string line = "Window: SDL " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch) + ", video driver " + (driver ? driver : "(none)") + ", " +
                     std::to_string(width) + " x " + std::to_string(height);
  if (pixelWidth > 0 && (pixelWidth != width || pixelHeight != height))
    line += " (" + std::to_string(pixelWidth) + " x " + std::to_string(pixelHeight) + " pixels)";
  AddToLog(line + (UnderGamescope() ? ", full screen for gamescope" : ""));
}

static void SwitchToConsole(const char* reason) {
  Startup.ConsoleMode = true;
  WriteToStandardError("Brindlecast: no window (" + std::string(reason) + "); progress on the console\n");
}

void OpenWindow() {
  if (Startup.ConsoleMode || LauncherWindow.window) return;
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // SIGINT and SIGTERM keep their own meaning (the builder runner handles
  // them) instead of turning into a quit event that nothing may look at.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // A player on the couch holds the controller, not the keyboard focus: the
  // pad must answer also while another window has the focus.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  // Read by SDL_Init and SDL_CreateWindow; gone again when this returns.
  const ApplicationIdForSdl applicationId;
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    SwitchToConsole(SDL_GetError());
    return;
  }
  // Without a display SDL falls back to drivers that show nothing; a dialog
  // there would wait for an answer that can never come. Only a driver asked
  // for by name is taken as it is.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!std::getenv("SDL_VIDEODRIVER") && driver &&
      (!std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy"))) {
    SDL_Quit();
    SwitchToConsole("no display found");
    return;
  }

  const int display = DisplayUnderMouse();
  WindowLayout layout = ComputeWindowLayout(display, 0, 0, 1.0);
  // Full screen from the start: a window made at its desktop size and
  // stretched afterwards can keep drawing into its first size.
  SDL_Rect bounds;
  if (UnderGamescope() && SDL_GetDisplayBounds(display, &bounds) == 0 && bounds.w > 0 && bounds.h > 0) {
    layout.width = bounds.w;
    layout.height = bounds.h;
  }
  const Uint32 flags = (UnderGamescope() ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_RESIZABLE) | SDL_WINDOW_HIDDEN |
                       SDL_WINDOW_ALLOW_HIGHDPI;
  LauncherWindow.window = SDL_CreateWindow("Brindlecast", SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                                           SDL_WINDOWPOS_CENTERED_DISPLAY(display), layout.width, layout.height, flags);
  if (!LauncherWindow.window) {
    SDL_Quit();
    Startup.ConsoleMode = true;
    return;
  }
  SetPackageIcon(LauncherWindow.window);
  LauncherWindow.renderer = CreateRenderer(LauncherWindow.window);

  FitWindow(true);
  LogWindowFacts();
  SDL_ShowWindow(LauncherWindow.window);
  if (!LauncherFont.fontLoaded) LoadFont();
  DrawFrame();
}

// SDL is up exactly while a window exists, so without one (on the console)
// closing touches nothing, and SDL is never loaded just to be shut down.
void CloseWindow() {
  if (!LauncherWindow.window) return;
  if (LauncherWindow.controller) SDL_GameControllerClose(LauncherWindow.controller);
  if (LauncherWindow.renderer) SDL_DestroyRenderer(LauncherWindow.renderer); // with its textures
  LauncherWindow.textTextures.clear();
  SDL_DestroyWindow(LauncherWindow.window);
  LauncherWindow.controller = nullptr;
  LauncherWindow.renderer = nullptr;
  LauncherWindow.window = nullptr;
  LauncherWindow.placed = false;
  SDL_Quit();
}

void FitWindow(bool recenter) {
  SDL_Window* window = LauncherWindow.window;
  if (!window || UnderGamescope()) return;
  const int display = std::max(SDL_GetWindowDisplayIndex(window), 0);

  double pixelRatio = 1.0;
  int windowWidth = 0, windowHeight = 0;
  SDL_GetWindowSize(window, &windowWidth, &windowHeight);
  int outputWidth = 0, outputHeight = 0;
  if (windowWidth > 0 && LauncherWindow.renderer &&
      SDL_GetRendererOutputSize(LauncherWindow.renderer, &outputWidth, &outputHeight) == 0 && outputWidth > 0)
    pixelRatio = double(outputWidth) / windowWidth;

  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;

  const WindowLayout layout = ComputeWindowLayout(display, left + right, top + bottom, pixelRatio);
  // A size the player chose survives as long as the wanted size stays put.
  if (!recenter && display == LauncherWindow.lastFittedDisplay &&
      std::abs(layout.width - LauncherWindow.lastFittedWidth) <= 2 &&
      std::abs(layout.height - LauncherWindow.lastFittedHeight) <= 2)
    return;
  LauncherWindow.lastFittedDisplay = display;
  LauncherWindow.lastFittedWidth = layout.width;
  LauncherWindow.lastFittedHeight = layout.height;

  SDL_SetWindowMinimumSize(window, std::min(layout.width, 640), std::min(layout.height, 400));
  SDL_SetWindowSize(window, layout.width, layout.height);

  int x = layout.x + left, y = layout.y + top;
  if (!recenter) {
    const DisplayArea area = UsableArea(display);
    SDL_GetWindowPosition(window, &x, &y);
    const int minX = area.x + left, minY = area.y + top;
    x = std::clamp(x, minX, minX + std::max(0, area.width - layout.outerWidth));
    y = std::clamp(y, minY, minY + std::max(0, area.height - layout.outerHeight));
  }
  SDL_SetWindowPosition(window, x, y);
}

// Test driver: shows one progress screen or dialog with the launcher's own
// window code, so that tests can drive it with real X input and a virtual
// game controller.
//
//   window_driver dialog|screen|ask|frames|error|font|browse [options] [-- command...]
//     --title T --subtitle S --status S --detail D --progress F
//     --choice LABEL (repeated)  --cancel-value N
//     --open        open the window before the dialog (dialog mode)
//     --pad         attach a virtual game controller
//     --console     start in console mode
//     --quit-after MS  ask SDL to quit after MS milliseconds
//     --pump-ms MS  (screen mode) how long each PumpEvents call is asked to
//                   run (10000)
//     --stay        (ask mode) go on with the screen that comes back after
//                   the answer, as in screen mode
//     --start F --disc-folder F   (browse mode) where the browser opens, and
//                   the disc folder among its places
//     --uid N       drop to that user (and group) before anything else
//
// dialog: ShowDialog with the status as message, then "answer N".
// screen: opens the window on Screen as given (choices included) and pumps
//         events until "quit" or a cancel ("cancelled after_input_ms=N":
//         how long PumpEvents ran on after the press that cancelled).
// ask:    opens the window on Screen as given (a progress screen) and pumps
//         events until "busy", then asks ShowDialog with the choices and
//         says "answer N".
// frames: opens the window on Screen as given (its first frame), runs the
//         commands given after "--" without pumping events, and ends.
// error:  ShowError with the status as message, then "error shown".
// font:   LoadFont, then "font PATH" ("font none" when none is found).
// browse: opens the window and runs the disc browser, then "browsed
//         closed=0|1 path=PATH".
//
// Commands on standard input, one a line, read between event passes:
//   pad BUTTON   press and release a controller button: a, b, left, right,
//                up, down, leftshoulder, rightshoulder
//   hold BUTTON | release BUTTON   press or release one and leave it so
//   busy MS [BUTTON]   (ask mode) say "busy", handle no events for MS
//                milliseconds as a preparation step does, with BUTTON
//                pressed and its press queued, then say "asking" and ask;
//                MS "told": until the line "step done" arrives
//   frames   "frames N": frames presented so far
//   sleep MS wait without handling events
//   state    "state scroll=.. max=.. step=.. page=.. selected=.. chosen=.. cancel=.. fitted=.."
//   layout   the window, output, bar, button rectangles and text lines
//   draw N   draw N frames, then "drawn"
//   title T | status T | choices A|B|C | progress F   change Screen
//   resize W H   re-size the window as a player would
//   fit      FitWindow(true), then "fitted"
//   quit     end the screen mode
//   stick up|down|left|right|centre   move the virtual pad's left stick
//   list     "list<TAB>path=..<TAB>rows=N<TAB>selected=..<TAB>first=..<TAB>visible=..<TAB>focus=rows|places
//            <TAB>place=..<TAB>notice=..", then "row I NAME" and "detail I TEXT" for each row in
//            view, "place LABEL" for each place, and "end"
//   rowtop N "rowtop Y": the top of the N-th row in view, in output pixels
//   click X Y [N]   a click of N (1) at output pixel X, Y: SDL's own event
#include "core/state.h"
#include "prepare/prepare.h"
#include "window/window_internal.h"

#include <grp.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <sstream>
#include <string>

unsigned long X11WindowId(SDL_Window* window);

// Every frame the window code presents passes through here (the driver is
// linked with --wrap=SDL_RenderPresent).
namespace {
int FramesPresented = 0;
}
extern "C" void __real_SDL_RenderPresent(SDL_Renderer* renderer);
extern "C" void __wrap_SDL_RenderPresent(SDL_Renderer* renderer) {
  ++FramesPresented;
  __real_SDL_RenderPresent(renderer);
}

// Under the address sanitizer: the system libraries behind SDL (D-Bus, the
// GL driver) keep allocations until exit, through stacks the sanitizer
// cannot walk, so leak reports of this program say nothing about ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

struct DriverState {
  std::string input; // unparsed standard input
  std::deque<int> padQueue;
  int heldButton = -1;
  SDL_Joystick* pad = nullptr;
  bool quit = false;
  Uint32 lastInputTicks = 0; // when the last key or button press was queued
  int busyMs = -1;           // ask mode: the busy step asked for (kBusyUntilTold: until told)
  bool busyAsked = false;    // a busy command came
  int busyButton = -1;       // and the button pressed during it
  int pumpMs = 10000;        // screen mode: each PumpEvents call's length
} Driver;

constexpr int kBusyUntilTold = -2;

Uint32 SDLCALL PushQuit(Uint32, void*) {
  SDL_Event event{};
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
  return 0;
}

int SDLCALL NoteInput(void*, SDL_Event* event) {
  if (event->type == SDL_KEYDOWN || event->type == SDL_CONTROLLERBUTTONDOWN) Driver.lastInputTicks = SDL_GetTicks();
  return 0;
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

void SayLayout() {
  int windowWidth = 0, windowHeight = 0, x = 0, y = 0, outputWidth = 0, outputHeight = 0;
  SDL_GetWindowSize(LauncherWindow.window, &windowWidth, &windowHeight);
  SDL_GetWindowPosition(LauncherWindow.window, &x, &y);
  if (LauncherWindow.renderer) SDL_GetRendererOutputSize(LauncherWindow.renderer, &outputWidth, &outputHeight);
  const FrameLayout frame = LayoutFrame(outputWidth, outputHeight);
  char line[256];
  std::snprintf(line, sizeof line, "layout window=%dx%d position=%d,%d output=%dx%d bar=%d,%d,%d,%d buttons=%zu",
                windowWidth, windowHeight, x, y, outputWidth, outputHeight, frame.bar.x, frame.bar.y, frame.bar.w,
                frame.bar.h, Interaction.buttons.size());
  Say(line);
  for (size_t i = 0; i < Interaction.buttons.size(); ++i) {
    const ButtonRect& b = Interaction.buttons[i];
    std::snprintf(line, sizeof line, "button %zu %d %d %d %d", i, b.x, b.y, b.width, b.height);
    Say(line);
  }
  for (const TextLine& text : frame.lines) {
    std::snprintf(line, sizeof line, "line %d %d %d ", text.y, text.pixelHeight,
                  MeasureText(text.text, float(text.pixelHeight)));
    Say(line + text.text);
  }
}

// The controller button of that name, or -1.
int PadButton(const std::string& name) {
  static const std::pair<const char*, int> buttons[] = {{"a", SDL_CONTROLLER_BUTTON_A},
                                                        {"b", SDL_CONTROLLER_BUTTON_B},
                                                        {"left", SDL_CONTROLLER_BUTTON_DPAD_LEFT},
                                                        {"right", SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
                                                        {"up", SDL_CONTROLLER_BUTTON_DPAD_UP},
                                                        {"down", SDL_CONTROLLER_BUTTON_DPAD_DOWN},
                                                        {"leftshoulder", SDL_CONTROLLER_BUTTON_LEFTSHOULDER},
                                                        {"rightshoulder", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}};
  for (const auto& [buttonName, button] : buttons)
    if (name == buttonName) return button;
  return -1;
}

void RunCommand(const std::string& command) {
  const size_t space = command.find(' ');
  const std::string verb = command.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : command.substr(space + 1);
  if (verb == "pad") {
    if (PadButton(rest) >= 0) Driver.padQueue.push_back(PadButton(rest));
  } else if ((verb == "hold" || verb == "release") && Driver.pad && PadButton(rest) >= 0) {
    SDL_JoystickSetVirtualButton(Driver.pad, PadButton(rest), verb == "hold" ? SDL_PRESSED : SDL_RELEASED);
  } else if (verb == "busy") {
    char length[32] = "", button[32] = "";
    std::sscanf(rest.c_str(), "%31s %31s", length, button);
    Driver.busyMs = std::string(length) == "told" ? kBusyUntilTold : std::atoi(length);
    Driver.busyAsked = true;
    Driver.busyButton = PadButton(button);
  } else if (verb == "frames") {
    Say("frames " + std::to_string(FramesPresented));
  } else if (verb == "sleep") {
    SDL_Delay(Uint32(std::atoi(rest.c_str())));
  } else if (verb == "state") {
    char line[256];
    std::snprintf(line, sizeof line, "state scroll=%d max=%d step=%d page=%d selected=%d chosen=%d cancel=%d fitted=%d",
                  Interaction.scrollOffset, Interaction.maxScroll, Interaction.scrollStep, Interaction.pageStep,
                  Interaction.selectedChoice, Interaction.chosenIndex, int(Screen.cancelRequested),
                  LauncherWindow.lastFittedDisplay);
    Say(line);
  } else if (verb == "layout") {
    SayLayout();
  } else if (verb == "draw") {
    for (int i = std::atoi(rest.c_str()); i > 0; --i) DrawFrame();
    Say("drawn");
  } else if (verb == "title") {
    Screen.title = rest;
  } else if (verb == "status") {
    Screen.StatusText = rest;
  } else if (verb == "choices") {
    Screen.choices = rest.empty() ? std::vector<std::string>{} : Split(rest, '|');
  } else if (verb == "progress") {
    Screen.progress = std::atof(rest.c_str());
  } else if (verb == "resize") {
    int width = 0, height = 0;
    std::sscanf(rest.c_str(), "%d %d", &width, &height);
    SDL_SetWindowSize(LauncherWindow.window, width, height);
  } else if (verb == "fit") {
    FitWindow(true);
    Say("fitted");
  } else if (verb == "stick" && Driver.pad) {
    const std::map<std::string, std::pair<int, Sint16>> moves = {{"up", {SDL_CONTROLLER_AXIS_LEFTY, -32768}},
                                                                 {"down", {SDL_CONTROLLER_AXIS_LEFTY, 32767}},
                                                                 {"left", {SDL_CONTROLLER_AXIS_LEFTX, -32768}},
                                                                 {"right", {SDL_CONTROLLER_AXIS_LEFTX, 32767}}};
    if (const auto move = moves.find(rest); move != moves.end()) {
      SDL_JoystickSetVirtualAxis(Driver.pad, move->second.first, move->second.second);
    } else {
      SDL_JoystickSetVirtualAxis(Driver.pad, SDL_CONTROLLER_AXIS_LEFTX, 0);
      SDL_JoystickSetVirtualAxis(Driver.pad, SDL_CONTROLLER_AXIS_LEFTY, 0);
    }
  } else if (verb == "list") {
    Say("list\tpath=" + List.path + "\trows=" + std::to_string(List.rowCount) +
        "\tselected=" + std::to_string(List.selectedRow) + "\tfirst=" + std::to_string(List.firstRow) +
        "\tvisible=" + std::to_string(List.visibleRows) + "\tfocus=" + (List.placesFocused ? "places" : "rows") +
        "\tplace=" + std::to_string(List.selectedPlace) + "\tnotice=" + List.notice);
    const int end = std::min(List.rowCount, List.firstRow + List.visibleRows);
    for (int i = List.firstRow; i < end; ++i) {
      Say("row " + std::to_string(i) + " " + List.rowName(i));
      Say("detail " + std::to_string(i) + " " + List.rowDetail(i));
    }
    for (const std::string& place : List.places) Say("place " + place);
    Say("end");
  } else if (verb == "rowtop") {
    const ListLayout& layout = Interaction.list;
    Say("rowtop " + std::to_string(layout.rowsTop + std::atoi(rest.c_str()) * layout.rowHeight));
  } else if (verb == "click") {
    int x = 0, y = 0, clicks = 1;
    std::sscanf(rest.c_str(), "%d %d %d", &x, &y, &clicks);
    // Output pixels to window units, as the window code converts them back.
    int windowWidth = 1, windowHeight = 1, outputWidth = 1, outputHeight = 1;
    SDL_GetWindowSize(LauncherWindow.window, &windowWidth, &windowHeight);
    SDL_GetRendererOutputSize(LauncherWindow.renderer, &outputWidth, &outputHeight);
    SDL_Event event{};
    event.type = SDL_MOUSEBUTTONDOWN;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = SDL_PRESSED;
    event.button.clicks = Uint8(clicks);
    event.button.x = x * windowWidth / outputWidth;
    event.button.y = y * windowHeight / outputHeight;
    SDL_PushEvent(&event);
  } else if (verb == "quit") {
    Driver.quit = true;
    PushQuit(0, nullptr);
  }
}

// Reads what standard input holds without waiting and runs whole lines.
void PollCommands() {
  char chunk[4096];
  ssize_t got;
  while ((got = read(STDIN_FILENO, chunk, sizeof chunk)) > 0) Driver.input.append(chunk, size_t(got));
  size_t end;
  while ((end = Driver.input.find('\n')) != std::string::npos) {
    const std::string command = Driver.input.substr(0, end);
    Driver.input.erase(0, end + 1);
    RunCommand(command);
  }
}

// Waits, handling no events and running no commands, until standard input
// brings the line given; what follows it stays for PollCommands.
void WaitForLine(const std::string& wanted) {
  for (;;) {
    char chunk[4096];
    ssize_t got;
    while ((got = read(STDIN_FILENO, chunk, sizeof chunk)) > 0) Driver.input.append(chunk, size_t(got));
    const size_t at = ("\n" + Driver.input).find("\n" + wanted + "\n");
    if (at != std::string::npos) {
      Driver.input.erase(at, wanted.size() + 1);
      return;
    }
    if (got == 0) return; // the test has gone
    SDL_Delay(10);
  }
}

// Called by SDL on the main thread whenever it updates the virtual pad:
// commands are read here too, because ShowDialog keeps the main loop.
void SDLCALL UpdatePad(void*) {
  PollCommands();
  // Presses before the launcher opened its controller would be lost.
  if (!Driver.pad || !LauncherWindow.controller) return;
  if (Driver.heldButton >= 0) {
    SDL_JoystickSetVirtualButton(Driver.pad, Driver.heldButton, SDL_RELEASED);
    Driver.heldButton = -1;
  } else if (!Driver.padQueue.empty()) {
    Driver.heldButton = Driver.padQueue.front();
    Driver.padQueue.pop_front();
    SDL_JoystickSetVirtualButton(Driver.pad, Driver.heldButton, SDL_PRESSED);
  }
}

void AttachPad() {
  SDL_InitSubSystem(SDL_INIT_JOYSTICK);
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.name = "Brindlecast test pad";
  desc.Update = UpdatePad;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  // The launcher opens the controller itself; this handle only sets buttons.
  if (index >= 0) Driver.pad = SDL_JoystickOpen(index);
}

// Pumps the events of the screen on show until "quit" or a cancel.
void RunScreen() {
  SDL_AddEventWatch(NoteInput, nullptr);
  for (;;) {
    PollCommands();
    PumpEvents(Driver.pumpMs);
    if (Driver.quit) break;
    if (Screen.cancelRequested) {
      Say("cancelled after_input_ms=" + std::to_string(SDL_GetTicks() - Driver.lastInputTicks));
      break;
    }
    // A dialog answer from this screen's buttons is reported, then cleared.
    if (Interaction.chosenIndex >= 0) {
      Say("chosen " + std::to_string(Interaction.chosenIndex));
      Interaction.chosenIndex = -1;
    }
  }
}

void SayReady() {
  if (!LauncherWindow.window) {
    Say("ready window=none");
    return;
  }
  int width = 0, height = 0, x = 0, y = 0, outputWidth = 0, outputHeight = 0;
  SDL_GetWindowSize(LauncherWindow.window, &width, &height);
  SDL_GetWindowPosition(LauncherWindow.window, &x, &y);
  if (LauncherWindow.renderer) SDL_GetRendererOutputSize(LauncherWindow.renderer, &outputWidth, &outputHeight);
  const bool fullscreen = SDL_GetWindowFlags(LauncherWindow.window) & SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_RendererInfo info{};
  if (LauncherWindow.renderer) SDL_GetRendererInfo(LauncherWindow.renderer, &info);
  char line[256];
  std::snprintf(line, sizeof line, "ready window=%lu size=%dx%d position=%d,%d output=%dx%d fullscreen=%d renderer=%s",
                X11WindowId(LauncherWindow.window), width, height, x, y, outputWidth, outputHeight, int(fullscreen),
                info.name ? info.name : "none");
  Say(line);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::vector<std::string> choices;
  int cancelValue = -1, quitAfter = -1;
  bool openFirst = false, pad = false, stay = false;
  std::string start, discFolder;
  std::vector<std::string> steps;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--title") Screen.title = value, ++i;
    else if (option == "--subtitle") Screen.subtitle = value, ++i;
    else if (option == "--status") Screen.StatusText = value, ++i;
    else if (option == "--detail") Screen.detail = value, ++i;
    else if (option == "--progress") Screen.progress = std::atof(value), ++i;
    else if (option == "--choice") choices.push_back(value), ++i;
    else if (option == "--cancel-value") cancelValue = std::atoi(value), ++i;
    else if (option == "--quit-after") quitAfter = std::atoi(value), ++i;
    else if (option == "--pump-ms") Driver.pumpMs = std::atoi(value), ++i;
    else if (option == "--open") openFirst = true;
    else if (option == "--pad") pad = true;
    else if (option == "--stay") stay = true;
    else if (option == "--console") Startup.ConsoleMode = true;
    else if (option == "--start") start = value, ++i;
    else if (option == "--disc-folder") discFolder = value, ++i;
    else if (option == "--uid") {
      const gid_t id = gid_t(std::atoi(value));
      ++i;
      if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) return 3;
    } else if (option == "--") {
      steps.assign(argv + i + 1, argv + argc);
      break;
    } else return 2;
  }
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  if (pad) AttachPad();
  if (quitAfter >= 0) {
    SDL_InitSubSystem(SDL_INIT_TIMER);
    SDL_AddTimer(Uint32(quitAfter), PushQuit, nullptr);
  }

  if (mode == "dialog") {
    if (openFirst) OpenWindow();
    SayReady();
    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    const int answer = ShowDialog(Screen.title, Screen.StatusText, choices, cancelValue);
    const double cpuMs = double(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC;
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
    char line[128];
    std::snprintf(line, sizeof line, "answer %d cpu_ms=%.1f wall_ms=%.1f open_after=%d", answer, cpuMs, wallMs,
                  int(LauncherWindow.window != nullptr));
    Say(line);
  } else if (mode == "screen") {
    Screen.choices = choices;
    OpenWindow();
    // The window counts as ready once its own events (shown, first sizes)
    // are handled; a command run before that would race the centring.
    PumpEvents(0);
    SayReady();
    if (!LauncherWindow.window) return 1;
    RunScreen();
  } else if (mode == "ask") {
    OpenWindow();
    PumpEvents(0);
    SayReady();
    if (!LauncherWindow.window) return 1;
    while (!Driver.busyAsked) {
      PollCommands();
      PumpEvents(50);
    }
    // A press during the step: queued by the controller's next update,
    // released by the one after.
    if (Driver.pad && Driver.busyButton >= 0) {
      SDL_JoystickSetVirtualButton(Driver.pad, Driver.busyButton, SDL_PRESSED);
      SDL_JoystickUpdate();
      Driver.heldButton = Driver.busyButton;
    }
    Say("busy");
    if (Driver.busyMs == kBusyUntilTold) WaitForLine("step done");
    else SDL_Delay(Uint32(Driver.busyMs));
    Say("asking");
    Say("answer " + std::to_string(ShowDialog("Brindlecast", Screen.StatusText, choices, cancelValue)));
    if (stay) RunScreen();
  } else if (mode == "frames") {
    Screen.choices = choices;
    OpenWindow();
    SayReady();
    for (const std::string& step : steps) RunCommand(step);
  } else if (mode == "error") {
    ShowError(Screen.StatusText);
    Say("error shown");
  } else if (mode == "browse") {
    OpenWindow();
    PumpEvents(0);
    SayReady();
    if (!LauncherWindow.window) return 1;
    // Commands are read between event passes here too.
    SDL_AddEventWatch(NoteInput, nullptr);
    const BrowsedDisc browsed = BrowseForDiscImage(start, discFolder);
    Say("browsed closed=" + std::to_string(int(browsed.windowClosed)) + " path=" + browsed.path);
    // Commands that come after the answer see the screen that came back.
    if (stay) RunScreen();
  } else if (mode == "font") {
    LoadFont();
    Say("font " + (LauncherFont.fontLoaded ? LauncherFont.path.string() : std::string("none")));
  } else {
    return 2;
  }
  if (Driver.pad) SDL_JoystickClose(Driver.pad);
  CloseWindow();
  return 0;
}

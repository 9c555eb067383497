// The error box of the processor check and of the game: SDL's simple message
// box, loaded at run time so that neither program links SDL, and shown only
// where a player can see it. Everything here is inline and internal, so the
// procgate object still defines no symbol of its own besides its check.
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// A display is there when DISPLAY or WAYLAND_DISPLAY is set and not empty.
// Without one SDL would hand the box to zenity or kdialog, which can show
// nothing either and only print toolkit warnings on the console.
__attribute__((always_inline)) inline bool DisplayIsSet() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Shows the text until the player closes the box; does nothing without a
// display, with BRND_HIDDENWINDOW present (any value), or without SDL2.
__attribute__((always_inline)) inline void ShowFailureBox(const char* title, const char* text) {
  if (getenv("BRND_HIDDENWINDOW") || !DisplayIsSet()) return;
  void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW);
  if (!sdl) return;
  using ShowSimpleMessageBox = int (*)(unsigned, const char*, const char*, void*);
  constexpr unsigned kSdlMessageBoxError = 0x10u;
  if (auto show = reinterpret_cast<ShowSimpleMessageBox>(dlsym(sdl, "SDL_ShowSimpleMessageBox")))
    show(kSdlMessageBoxError, title, text, nullptr);
  // The handle stays open: SDL may keep threads or handlers until the process ends.
}

// For a program that loads no libraries itself (the launcher's ready
// start): where the box could be shown, becomes the program at the path
// relative to its own folder, with the same arguments after its own name,
// which makes the same check and shows the box. Returns when there is no box to show or that
// program cannot be started.
__attribute__((always_inline)) inline void HandOverFailureBox(const char* program, char** argv) {
  if (getenv("BRND_HIDDENWINDOW") || !DisplayIsSet()) return;
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || length >= ssize_t(sizeof path)) return;
  path[length] = 0;
  char* end = strrchr(path, '/');
  if (!end || size_t(end + 1 - path) + strlen(program) >= sizeof path) return;
  strcpy(end + 1, program);
  char* alone[] = {path, nullptr};
  if (argv && argv[0]) argv[0] = path;
  execv(path, argv && argv[0] ? argv : alone);
}

} // namespace

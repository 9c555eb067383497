// The error box of the processor check and of the game: SDL's simple message
// box, loaded at run time so that neither program links SDL, and shown only
// where a player can see it. Everything here is inline and internal, so the
// procgate object still defines no symbol of its own besides its check.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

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

} // namespace

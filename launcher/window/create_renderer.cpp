// The window's renderer, made so that an X error cannot end the launcher.
//
// SDL_syswm.h brings Xlib's declarations, whose Screen would collide with
// the window's own Screen record: this file includes none of the window's
// headers, and window_internal.h declares CreateRenderer for the others.
#include "core/launcher_log.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

// X errors seen while the accelerated renderer is made.
namespace {

int XErrorsSeen = 0;
int CountXError(void*, void*) {
  ++XErrorsSeen;
  return 0;
}

} // namespace

// The accelerated renderer, else the software one. On X, a Mesa that cannot
// load its driver (a library the driver needs is missing) has the X server
// refuse the GL context, and Xlib's default handler would end the launcher
// there, before it could say what is missing. So while the renderer is
// made, X errors are only counted, through the libX11 that SDL has loaded;
// after one, the software renderer draws instead, into a window surface
// that SDL is told not to make with GL either.
SDL_Renderer* CreateRenderer(SDL_Window* window) {
  using Handler = int (*)(void*, void*);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  void* x11 = nullptr;
  void* display = nullptr;
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    display = info.info.x11.display;
    x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  }
  const auto setHandler = x11 ? reinterpret_cast<Handler (*)(Handler)>(dlsym(x11, "XSetErrorHandler")) : nullptr;
  const auto sync = x11 ? reinterpret_cast<int (*)(void*, int)>(dlsym(x11, "XSync")) : nullptr;
  const bool guarded = setHandler && sync && display;
  Handler previous = nullptr;
  if (guarded) {
    sync(display, 0);
    XErrorsSeen = 0;
    previous = setHandler(CountXError);
  }
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (guarded) sync(display, 0);
  if (guarded && XErrorsSeen > 0) {
    AddToLog("The window's accelerated drawing failed with an X error; it draws in software.");
    if (renderer) SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  }
  if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  if (guarded) {
    sync(display, 0);
    setHandler(previous);
  }
  if (x11) dlclose(x11);
  return renderer;
}

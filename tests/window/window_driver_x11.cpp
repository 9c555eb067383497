// The X11 id of an SDL window, kept apart from the launcher's headers
// because Xlib's type names (Window, Screen) clash with theirs.
#include <SDL.h>
#include <SDL_syswm.h>

unsigned long X11WindowId(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return info.info.x11.window;
}

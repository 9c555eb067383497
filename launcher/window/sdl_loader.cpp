// SDL2 for the launcher program, loaded when the first window is wanted.
//
// Debian's libSDL2 brings some fifty libraries with it; linked normally, the
// loader would open them all on every start, several milliseconds before a
// ready game can even begin. So the launcher defines the SDL functions that
// its window code calls, and each one forwards to the library's own, found
// with dlopen and dlsym on first use. A system without SDL2 then still gets
// the console: SDL_Init fails and SDL_GetError says why.
//
// Only the launcher is linked with this file; the test programs link SDL2
// itself. A function missing from the list below fails the launcher's link.
#include "core/lazy_library.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <time.h>

namespace {

const LazyLibrary& Library() {
  static const LazyLibrary library = OpenLazyLibrary("libSDL2-2.0.so.0");
  return library;
}

} // namespace

// Without the library every call answers a zero value, so nothing breaks
// before SDL_Init has reported it.
#define BRND_FORWARD(Result, Name, Parameters, Arguments) \
  BRND_FORWARD_LAZILY(Library, Answer(), Result, Name, Parameters, Arguments)

BRND_FORWARD(SDL_bool, SDL_SetHint, (const char* name, const char* value), (name, value))
BRND_FORWARD(void, SDL_Quit, (void), ())
BRND_FORWARD(void, SDL_GetVersion, (SDL_version * version), (version))
BRND_FORWARD(const char*, SDL_GetCurrentVideoDriver, (void), ())
BRND_FORWARD(Uint32, SDL_GetGlobalMouseState, (int* x, int* y), (x, y))
BRND_FORWARD(int, SDL_GetNumVideoDisplays, (void), ())
BRND_FORWARD(int, SDL_GetDisplayBounds, (int index, SDL_Rect* rect), (index, rect))
BRND_FORWARD(int, SDL_GetDisplayUsableBounds, (int index, SDL_Rect* rect), (index, rect))
BRND_FORWARD(int, SDL_GetDisplayDPI, (int index, float* ddpi, float* hdpi, float* vdpi), (index, ddpi, hdpi, vdpi))
BRND_FORWARD(SDL_Window*, SDL_CreateWindow, (const char* title, int x, int y, int w, int h, Uint32 flags),
             (title, x, y, w, h, flags))
BRND_FORWARD(void, SDL_DestroyWindow, (SDL_Window * window), (window))
BRND_FORWARD(void, SDL_ShowWindow, (SDL_Window * window), (window))
BRND_FORWARD(void, SDL_RaiseWindow, (SDL_Window * window), (window))
BRND_FORWARD(int, SDL_SetWindowInputFocus, (SDL_Window * window), (window))
BRND_FORWARD(int, SDL_GetWindowDisplayIndex, (SDL_Window * window), (window))
BRND_FORWARD(void, SDL_GetWindowSize, (SDL_Window * window, int* w, int* h), (window, w, h))
BRND_FORWARD(void, SDL_SetWindowSize, (SDL_Window * window, int w, int h), (window, w, h))
BRND_FORWARD(void, SDL_SetWindowMinimumSize, (SDL_Window * window, int w, int h), (window, w, h))
BRND_FORWARD(void, SDL_GetWindowPosition, (SDL_Window * window, int* x, int* y), (window, x, y))
BRND_FORWARD(void, SDL_SetWindowPosition, (SDL_Window * window, int x, int y), (window, x, y))
BRND_FORWARD(int, SDL_GetWindowBordersSize, (SDL_Window * window, int* top, int* left, int* bottom, int* right),
             (window, top, left, bottom, right))
BRND_FORWARD(SDL_Renderer*, SDL_CreateRenderer, (SDL_Window * window, int index, Uint32 flags), (window, index, flags))
BRND_FORWARD(void, SDL_DestroyRenderer, (SDL_Renderer * renderer), (renderer))
BRND_FORWARD(SDL_bool, SDL_GetWindowWMInfo, (SDL_Window * window, SDL_SysWMinfo* info), (window, info))
BRND_FORWARD(int, SDL_GetRendererOutputSize, (SDL_Renderer * renderer, int* w, int* h), (renderer, w, h))
BRND_FORWARD(int, SDL_SetRenderDrawColor, (SDL_Renderer * renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a),
             (renderer, r, g, b, a))
BRND_FORWARD(int, SDL_RenderClear, (SDL_Renderer * renderer), (renderer))
BRND_FORWARD(int, SDL_RenderFillRect, (SDL_Renderer * renderer, const SDL_Rect* rect), (renderer, rect))
BRND_FORWARD(int, SDL_RenderSetClipRect, (SDL_Renderer * renderer, const SDL_Rect* rect), (renderer, rect))
BRND_FORWARD(int, SDL_RenderCopy,
             (SDL_Renderer * renderer, SDL_Texture* texture, const SDL_Rect* source, const SDL_Rect* destination),
             (renderer, texture, source, destination))
BRND_FORWARD(int, SDL_RenderReadPixels,
             (SDL_Renderer * renderer, const SDL_Rect* rect, Uint32 format, void* pixels, int pitch),
             (renderer, rect, format, pixels, pitch))
BRND_FORWARD(void, SDL_RenderPresent, (SDL_Renderer * renderer), (renderer))
BRND_FORWARD(SDL_Texture*, SDL_CreateTextureFromSurface, (SDL_Renderer * renderer, SDL_Surface* surface),
             (renderer, surface))
BRND_FORWARD(int, SDL_SetTextureColorMod, (SDL_Texture * texture, Uint8 r, Uint8 g, Uint8 b), (texture, r, g, b))
BRND_FORWARD(int, SDL_SetTextureBlendMode, (SDL_Texture * texture, SDL_BlendMode mode), (texture, mode))
BRND_FORWARD(void, SDL_DestroyTexture, (SDL_Texture * texture), (texture))
BRND_FORWARD(SDL_Surface*, SDL_CreateRGBSurfaceWithFormat, (Uint32 flags, int w, int h, int depth, Uint32 format),
             (flags, w, h, depth, format))
BRND_FORWARD(SDL_Surface*, SDL_CreateRGBSurfaceWithFormatFrom,
             (void* pixels, int w, int h, int depth, int pitch, Uint32 format), (pixels, w, h, depth, pitch, format))
BRND_FORWARD(void, SDL_SetWindowIcon, (SDL_Window * window, SDL_Surface* icon), (window, icon))
BRND_FORWARD(void, SDL_FreeSurface, (SDL_Surface * surface), (surface))
BRND_FORWARD(SDL_RWops*, SDL_RWFromFile, (const char* file, const char* mode), (file, mode))
BRND_FORWARD(int, SDL_SaveBMP_RW, (SDL_Surface * surface, SDL_RWops* destination, int freeDestination),
             (surface, destination, freeDestination))
BRND_FORWARD(int, SDL_PollEvent, (SDL_Event * event), (event))
BRND_FORWARD(void, SDL_PumpEvents, (void), ())
BRND_FORWARD(void, SDL_FlushEvents, (Uint32 minType, Uint32 maxType), (minType, maxType))
BRND_FORWARD(SDL_GameController*, SDL_GameControllerOpen, (int index), (index))
BRND_FORWARD(void, SDL_GameControllerClose, (SDL_GameController * controller), (controller))
BRND_FORWARD(Uint8, SDL_GameControllerGetButton, (SDL_GameController * controller, SDL_GameControllerButton button),
             (controller, button))

#undef BRND_FORWARD

extern "C" int SDL_Init(Uint32 flags) {
  static const auto real = ResolveIn<decltype(&SDL_Init)>(Library(), "SDL_Init");
  return real ? real(flags) : -1;
}

extern "C" const char* SDL_GetError(void) {
  static const auto real = ResolveIn<decltype(&SDL_GetError)>(Library(), "SDL_GetError");
  if (real) return real();
  return Library().loadError.empty() ? "SDL2 has no SDL_GetError" : Library().loadError.c_str();
}

// Time keeps going without the library: waiting without a window sleeps.
extern "C" Uint32 SDL_GetTicks(void) {
  static const auto real = ResolveIn<decltype(&SDL_GetTicks)>(Library(), "SDL_GetTicks");
  if (real) return real();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Uint32>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

extern "C" void SDL_Delay(Uint32 ms) {
  static const auto real = ResolveIn<decltype(&SDL_Delay)>(Library(), "SDL_Delay");
  if (real) return real(ms);
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

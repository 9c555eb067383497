// Screenshots of the launcher's screens, for checking them by eye or by
// test. With BRND_LAUNCHER_SHOT set (and not empty), each distinct screen
// is saved once, on its 40th frame.
#include "window/window_internal.h"

#include <cstdlib>

namespace {

struct ShotState {
  std::string key;
  int frames = 0;
  int taken = 0;
};
ShotState Shots;

// Name of the n-th shot: "shots/screen.bmp" gives shots/screen_n.bmp,
// "shot" gives shot_n.bmp. Only a dot in the file name starts the
// extension, so that "/home/me/.cache/shot" stays in its folder.
std::string ShotFileName(const std::string& value, int number) {
  const size_t slash = value.rfind('/');
  size_t dot = value.rfind('.');
  if (slash != std::string::npos && dot != std::string::npos && dot < slash) dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? value : value.substr(0, dot);
  const std::string extension = dot == std::string::npos ? ".bmp" : value.substr(dot);
  return stem + "_" + std::to_string(number) + extension;
}

} // namespace

// An empty value names no file; it must not write "_0.bmp" into the
// working folder.
bool ScreenshotsWanted() {
  const char* value = std::getenv("BRND_LAUNCHER_SHOT");
  return value && *value;
}

void TakeScreenshotIfDue(SDL_Renderer* renderer, int width, int height) {
  if (!ScreenshotsWanted()) return;
  const char* value = std::getenv("BRND_LAUNCHER_SHOT");
  // Each folder of the list screen counts as a screen of its own.
  const std::string key =
      Screen.title + "|" + std::to_string(Screen.choices.size()) + (Screen.listShown ? "|" + List.path : "");
  if (key != Shots.key) {
    Shots.key = key;
    Shots.frames = 0;
  }
  if (++Shots.frames != 40) return;
  const std::string name = ShotFileName(value, Shots.taken++);
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface) return;
  if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels, surface->pitch) == 0) {
    if (SDL_RWops* file = SDL_RWFromFile(name.c_str(), "wb")) SDL_SaveBMP_RW(surface, file, 1);
  }
  SDL_FreeSurface(surface);
}

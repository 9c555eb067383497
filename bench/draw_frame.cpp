// DrawFrame timings: the median time to draw and present the progress
// screen and a long dialog at 1280 x 800 and 1920 x 1080 output, with the
// renderer SDL picks (SDL_RENDER_DRIVER=software for the software one).
// Presenting waits for the display refresh; SDL_RENDER_VSYNC=0 shows the
// cost of the drawing itself.
// Needs a display large enough for a 1920 x 1080 window, for example:
//   Xvfb :99 -screen 0 3840x2160x24 -nolisten tcp &
//   DISPLAY=:99 SDL_VIDEODRIVER=x11 build/normal/bench/bench_draw_frame
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "window/window_internal.h"

namespace {

double MedianDrawMs(int frames) {
  std::vector<double> times;
  for (int i = 0; i < frames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    DrawFrame();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void ShowProgressScreen() {
  Screen = ScreenState{};
  Screen.title = "Preparing the game (first time only)";
  Screen.subtitle = "Your copy of the game is being converted into a program for this computer. This happens once; "
                    "next time the game starts right away.";
  Screen.StatusText = "Building the game code...";
  Screen.detail = "2 minutes left";
  Screen.progress = -1.0;
}

void ShowLongDialog() {
  Screen = ScreenState{};
  Screen.title = "Brindlecast";
  for (int i = 1; i <= 40; ++i)
    Screen.StatusText += "Line " + std::to_string(i) + " of a long message that explains what went wrong.\n";
  Screen.choices = {"Play the previous version", "Search again", "Quit"};
}

} // namespace

int main() {
  OpenWindow();
  if (!LauncherWindow.renderer) {
    std::fprintf(stderr, "bench_draw_frame: no window or renderer (is DISPLAY set?)\n");
    return 1;
  }
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(LauncherWindow.renderer, &info);
  std::printf("renderer %s%s\n", info.name, info.flags & SDL_RENDERER_PRESENTVSYNC ? " (vsync)" : "");
  PumpEvents(0); // the window's shown event fits it once; sizes are set after
  const int sizes[][2] = {{1280, 800}, {1920, 1080}};
  for (const auto& size : sizes) {
    SDL_SetWindowSize(LauncherWindow.window, size[0], size[1]);
    PumpEvents(0);
    int width = 0, height = 0;
    SDL_GetRendererOutputSize(LauncherWindow.renderer, &width, &height);
    ShowProgressScreen();
    const double progress = MedianDrawMs(200);
    ShowLongDialog();
    const double dialog = MedianDrawMs(200);
    std::printf("output %dx%d: progress screen %.2f ms, long dialog %.2f ms (median of 200 frames)\n", width, height,
                progress, dialog);
  }
  CloseWindow();
  return 0;
}

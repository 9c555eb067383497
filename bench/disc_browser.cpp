// The disc browser on a folder of 100,000 entries: the time to list it
// (ListDiscFolder, and through a FolderReader as the browser does), the
// frames while scrolling through it at 1280 x 800 and 3840 x 2160 (the
// longest, the 99th percentile and the median, beside a frame that only
// redraws what is kept), and the launcher's CPU
// while the browser waits for the player.
//   bench_disc_browser [FOLDER]   (without one, a temporary folder of
//                                  100,000 empty .iso files is made)
// Needs an X server large enough for a 3840 x 2160 window, for example:
//   Xvfb :99 -screen 0 3840x2160x24 -nolisten tcp &
//   DISPLAY=:99 SDL_VIDEODRIVER=x11 taskset -c 0,1 build/normal/bench/bench_disc_browser
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "prepare/prepare.h"
#include "search/search.h"
#include "window/window_internal.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

fs::path MakeFolder() {
  char pattern[] = "/tmp/bench-disc-browser-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  for (int i = 1; i <= 100000; ++i) {
    const int fd =
        open((folder / ("disc " + std::to_string(i) + ".iso")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  return folder;
}

void Listing(const fs::path& folder, FolderListing& listing) {
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    listing = ListDiscFolder(folder.string());
    times.push_back(Ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  std::printf("ListDiscFolder: %zu entries in %.1f ms (median of 5; fastest %.1f, slowest %.1f)\n",
              listing.entries.size(), times[2], times[0], times[4]);

  FolderReader reader;
  const auto start = Clock::now();
  const std::uint64_t id = StartFolderRead(reader, folder.string(), PlayerPlaceRoots(""));
  FolderRead read;
  while (!TakeFolderRead(reader, read) || read.id != id) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("through a FolderReader, with the places: %.1f ms\n", Ms(Clock::now() - start));
}

void ShowListing(const fs::path& folder, const FolderListing& listing) {
  Screen = ScreenState{};
  Screen.title = "Choose your disc image";
  Screen.listShown = true;
  List = ListScreen{};
  List.path = folder.string();
  List.places = {"Home", "Downloads", "Disc folder", "File system"};
  for (const FolderEntry& entry : listing.entries)
    List.rows.push_back(ListRow{entry.name, entry.folder ? "Folder" : FileSizeText(entry.bytes)});
}

// Scrolls through the rows: a row a frame, with a page, the end and the
// start now and then, as held and pressed keys do.
void Frames(int width, int height) {
  SDL_SetWindowSize(LauncherWindow.window, width, height);
  PumpEvents(0);
  int outputWidth = 0, outputHeight = 0;
  SDL_GetRendererOutputSize(LauncherWindow.renderer, &outputWidth, &outputHeight);
  // The first frames at a size make the title, the path, the places and the
  // hint; scrolling starts after them.
  List.selectedRow = 0;
  for (int frame = 0; frame < 10; ++frame) DrawFrame();
  // Each step is drawn until every row in view shows its text (a page of
  // new rows takes a few frames).
  std::vector<double> times;
  double longestStep = 0;
  for (int step = 0; step < 1000; ++step) {
    if (step % 100 == 99) List.selectedRow = step % 200 == 199 ? 0 : int(List.rows.size()) - 1;
    else if (step % 20 == 19) List.selectedRow += List.visibleRows - 1;
    else ++List.selectedRow;
    const auto stepStart = Clock::now();
    do {
      const auto start = Clock::now();
      DrawFrame();
      times.push_back(Ms(Clock::now() - start));
    } while (Interaction.listUnfinished);
    longestStep = std::max(longestStep, Ms(Clock::now() - stepStart));
  }
  // The same screen again, every line drawn from its kept texture: what
  // the renderer costs at this size before any text is made.
  std::vector<double> still;
  for (int frame = 0; frame < 100; ++frame) {
    const auto start = Clock::now();
    DrawFrame();
    still.push_back(Ms(Clock::now() - start));
  }
  std::sort(still.begin(), still.end());
  std::sort(times.begin(), times.end());
  std::printf("output %dx%d: unchanged frames %.2f ms median\n", outputWidth, outputHeight, still[still.size() / 2]);
  std::printf("output %dx%d: scrolling frames %.2f ms longest, %.2f ms at the 99th percentile, %.2f ms median "
              "(%zu frames for 1000 steps; a step complete in %.1f ms at most)\n",
              outputWidth, outputHeight, times.back(), times[times.size() * 99 / 100], times[times.size() / 2],
              times.size(), longestStep);
}

struct IdleMeasure {
  double cpuStart = 0, cpuEnd = 0;
  Clock::time_point wallStart, wallEnd;
};

Uint32 SDLCALL StartIdle(Uint32, void* param) {
  auto* idle = static_cast<IdleMeasure*>(param);
  idle->cpuStart = CpuSeconds();
  idle->wallStart = Clock::now();
  return 0;
}

Uint32 SDLCALL EndIdle(Uint32, void* param) {
  auto* idle = static_cast<IdleMeasure*>(param);
  idle->cpuEnd = CpuSeconds();
  idle->wallEnd = Clock::now();
  SDL_Event escape{};
  escape.type = SDL_KEYDOWN;
  escape.key.keysym.sym = SDLK_ESCAPE;
  SDL_PushEvent(&escape);
  return 0;
}

// The browser itself on the folder, left alone for ten seconds once the
// folder has been read.
void Idle(const fs::path& folder) {
  SDL_InitSubSystem(SDL_INIT_TIMER);
  IdleMeasure idle;
  SDL_AddTimer(3000, StartIdle, &idle);
  SDL_AddTimer(13000, EndIdle, &idle);
  BrowseForDiscImage(folder.string(), "");
  const double cpu = idle.cpuEnd - idle.cpuStart;
  const double wall = std::chrono::duration<double>(idle.wallEnd - idle.wallStart).count();
  std::printf("idle browser: %.3f s of CPU in %.1f s, %.2f %% of a core\n", cpu, wall, 100.0 * cpu / wall);
}

} // namespace

int main(int argc, char** argv) {
  const bool made = argc < 2;
  const fs::path folder = made ? MakeFolder() : fs::path(argv[1]);
  FolderListing listing;
  Listing(folder, listing);

  OpenWindow();
  if (!LauncherWindow.renderer) {
    std::fprintf(stderr, "bench_disc_browser: no window or renderer (is DISPLAY set?)\n");
    return 1;
  }
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(LauncherWindow.renderer, &info);
  std::printf("renderer %s%s\n", info.name, info.flags & SDL_RENDERER_PRESENTVSYNC ? " (vsync)" : "");
  PumpEvents(0);
  ShowListing(folder, listing);
  Frames(1280, 800);
  Frames(3840, 2160);
  SDL_SetWindowSize(LauncherWindow.window, 1280, 800);
  Screen = ScreenState{};
  List = ListScreen{};
  Idle(folder);
  CloseWindow();
  if (made) fs::remove_all(folder);
  return 0;
}

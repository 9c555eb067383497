// The disc browser on folders of 100,000 and 1,000,000 entries: the time
// to list each whole (ListDiscFolder, which is what the browser showed no
// row before), then the browser itself on each at 3840 x 2160 as the player
// meets it, reading in parts: the time to its first rows on the screen, to
// the first screenful with all its text, and to the last part merged into
// its rows, with the longest turn of the main thread on the way (the
// longest the window could not answer); then, on the first folder, the
// frames while scrolling through it at 1280 x 800 and 3840 x 2160 (the
// longest, the 99th percentile and the median, beside a frame that only
// redraws what is kept), all drawn without waiting for the display's
// refresh (so the figures are the drawing's own), and the launcher's CPU
// while the browser waits for the player.
//   bench_disc_browser [FOLDER...]   (without one, temporary folders of
//                                     100,000 and 1,000,000 empty .iso
//                                     files are made)
// Needs an X server large enough for a 3840 x 2160 window, for example:
//   Xvfb :99 -screen 0 3840x2160x24 -nolisten tcp &
//   DISPLAY=:99 SDL_VIDEODRIVER=x11 taskset -c 0,1 build/normal/bench/bench_disc_browser
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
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

fs::path MakeFolder(int entries) {
  char pattern[] = "/tmp/bench-disc-browser-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  for (int i = 1; i <= entries; ++i) {
    const int fd =
        open((folder / ("disc " + std::to_string(i) + ".iso")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  return folder;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Listing(const fs::path& folder, FolderListing& listing) {
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    listing = ListDiscFolder(folder.string());
    times.push_back(Ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "%s\n  ListDiscFolder, whole and sorted: %zu entries in %.1f ms (median of 5; fastest %.1f, slowest %.1f)\n",
      folder.c_str(), listing.entries.size(), times[2], times[0], times[4]);
}

// The main thread's turns while a browse is timed: from each return of the
// window's wait (its poll) to the next call of it, so the longest turn is
// the longest the window could not answer the player.
struct BrowseTiming {
  bool on = false;
  pid_t mainThread = 0;
  std::size_t entries = 0; // of the folder, all merged once the rows hold them
  std::string folder;
  Clock::time_point start, woke;
  double longestTurn = 0, firstRows = -1, firstScreen = -1, lastPart = -1;
  double longestLeaving = 0; // from the last part to the parent folder on show
};
BrowseTiming Timing;

} // namespace

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);

// The window waits here; while a browse is timed, each wait closes a turn.
// The browser draws a changed screen before it waits, so the rows seen
// here are on the screen.
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
  if (!Timing.on || gettid() != Timing.mainThread) return __real_poll(fds, count, timeout);
  const auto now = Clock::now();
  double& longest = Timing.lastPart < 0 ? Timing.longestTurn : Timing.longestLeaving;
  longest = std::max(longest, Ms(now - Timing.woke));
  const std::size_t rows = std::size_t(List.rowCount);
  if (Timing.firstRows < 0 && rows > 0) Timing.firstRows = Ms(now - Timing.start);
  if (Timing.firstScreen < 0 && rows > 0 && !Interaction.listUnfinished) Timing.firstScreen = Ms(now - Timing.start);
  // All in: B, and once the parent folder is on show, Escape.
  if (Timing.lastPart < 0 && rows == Timing.entries) {
    Timing.lastPart = Ms(now - Timing.start);
    List.request = ListRequest::Up;
  } else if (Timing.lastPart >= 0 && List.path != Timing.folder) {
    List.request = ListRequest::Close;
  }
  const int answer = __real_poll(fds, count, timeout);
  Timing.woke = Clock::now();
  return answer;
}

namespace {

// The browser itself on the folder, five times, in the window as it is:
// the first rows drawn, the first screenful with all its text, the last
// part merged, and the main thread's longest turn on the way; then the
// longest turn while the player leaves it for the folder above.
void BrowseInParts(const fs::path& folder, std::size_t entries) {
  std::vector<double> firstRows, firstScreens, lastParts, longestTurns, longestLeaving;
  for (int round = 0; round < 5; ++round) {
    Timing = BrowseTiming{};
    Timing.mainThread = gettid();
    Timing.entries = entries;
    Timing.folder = folder.string();
    Timing.on = true;
    Timing.start = Timing.woke = Clock::now();
    BrowseForDiscImage(folder.string(), "");
    Timing.on = false;
    firstRows.push_back(Timing.firstRows);
    firstScreens.push_back(Timing.firstScreen);
    lastParts.push_back(Timing.lastPart);
    longestTurns.push_back(Timing.longestTurn);
    longestLeaving.push_back(Timing.longestLeaving);
  }
  std::printf("  browser: first rows drawn after %.1f ms, the first screen's text complete after %.1f ms, the last "
              "part merged after %.1f ms; the main thread's longest turn %.1f ms (medians of 5; longest turn of "
              "all %.1f ms)\n",
              Median(firstRows), Median(firstScreens), Median(lastParts), Median(longestTurns),
              *std::max_element(longestTurns.begin(), longestTurns.end()));
  std::printf("  leaving it for the folder above: the main thread's longest turn %.1f ms (median of 5)\n",
              Median(longestLeaving));
}

void ShowListing(const fs::path& folder, const FolderListing& listing) {
  Screen = ScreenState{};
  Screen.title = "Choose your disc image";
  Screen.listShown = true;
  List = ListScreen{};
  List.path = folder.string();
  List.places = {"Home", "Downloads", "Disc folder", "File system"};
  List.rowCount = int(listing.entries.size());
  List.rowName = [&listing](int row) -> const std::string& { return listing.entries[size_t(row)].name; };
  List.rowDetail = [&listing](int row) {
    const FolderEntry& entry = listing.entries[size_t(row)];
    return entry.folder ? std::string("Folder") : FileSizeText(entry.bytes);
  };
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
    if (step % 100 == 99) List.selectedRow = step % 200 == 199 ? 0 : List.rowCount - 1;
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
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) folders.push_back(argv[i]);
  if (made) folders = {MakeFolder(100000), MakeFolder(1000000)};

  // Frames are drawn as fast as they can be, not at the display's pace.
  setenv("SDL_RENDER_VSYNC", "0", 1);
  OpenWindow();
  if (!LauncherWindow.renderer) {
    std::fprintf(stderr, "bench_disc_browser: no window or renderer (is DISPLAY set?)\n");
    return 1;
  }
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(LauncherWindow.renderer, &info);
  std::printf("renderer %s%s\n", info.name, info.flags & SDL_RENDERER_PRESENTVSYNC ? " (vsync)" : "");
  PumpEvents(0);
  Screen = ScreenState{};
  Screen.title = "Choose your disc image";
  Screen.listShown = true;
  List = ListScreen{};
  List.places = {"Home", "Downloads", "Disc folder", "File system"};
  FolderListing listing;
  SDL_SetWindowSize(LauncherWindow.window, 3840, 2160);
  PumpEvents(0);
  int outputWidth = 0, outputHeight = 0;
  SDL_GetRendererOutputSize(LauncherWindow.renderer, &outputWidth, &outputHeight);
  std::printf("browsing at output %dx%d\n", outputWidth, outputHeight);
  for (const fs::path& folder : folders) {
    List.path = folder.string();
    Listing(folder, listing);
    // What the whole listings freed is tidied away before the browser is
    // timed, which would otherwise pay for it.
    malloc_trim(0);
    BrowseInParts(folder, listing.entries.size());
  }
  const fs::path& folder = folders.front();
  listing = ListDiscFolder(folder.string());
  ShowListing(folder, listing);
  Frames(1280, 800);
  Frames(3840, 2160);
  SDL_SetWindowSize(LauncherWindow.window, 1280, 800);
  Screen = ScreenState{};
  List = ListScreen{};
  Idle(folder);
  CloseWindow();
  if (made)
    for (const fs::path& temporary : folders) fs::remove_all(temporary);
  return 0;
}

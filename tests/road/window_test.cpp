// The first start in a window under Xvfb: the real build behind the progress
// screen (saved with BRND_LAUNCHER_SHOT and checked at known pixels), then
// the game in the launcher's place.
#include "road/road_fixture.h"
#include "window/harness.h"

#include <SDL.h>

#include <cstdint>
#include <cmath>

namespace road {
namespace {

struct Rgb {
  int red, green, blue;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb kBackground{18, 20, 24};
constexpr Rgb kTrack{52, 56, 64};
constexpr Rgb kFill{214, 178, 112};

Rgb PixelAt(SDL_Surface* surface, int x, int y) {
  const auto* row = static_cast<const std::uint8_t*>(surface->pixels) + y * surface->pitch;
  const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[x];
  std::uint8_t r, g, b;
  SDL_GetRGB(pixel, surface->format, &r, &g, &b);
  return {r, g, b};
}

TEST(RoadWindow, TheProgressScreenShowsTheRealBuildThenTheGameRuns) {
  window_testing::Xvfb xvfb(1920, 1080);
  ASSERT_FALSE(xvfb.display.empty());
  Road road;
  road.PutInDownloads(kChdName);
  const fs::path shot = road.root / "shots" / "screen.bmp";
  fs::create_directories(shot.parent_path());

  ProcessOptions options = road.Options();
  window_testing::SetLauncherWindowEnv(options.envEdit, xvfb.display);
  options.envEdit["BRND_LAUNCHER_SHOT"] = shot.string();
  // One worker: a build long enough for the screen to be saved during it.
  options.envEdit["BRND_BUILD_JOBS"] = "1";
  const ProcessResult result = road.Launcher({}, options);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\nHarrowfield (disc SCUS-91370), prepared by Brindlecast"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  data folder:       " + road.package.string() + "\n"), std::string::npos);

  const fs::path first = road.root / "shots" / "screen_0.bmp";
  ASSERT_TRUE(fs::exists(first));
  SDL_Surface* loaded = SDL_LoadBMP(first.c_str());
  ASSERT_NE(loaded, nullptr) << SDL_GetError();
  SDL_Surface* surface = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(loaded);
  ASSERT_NE(surface, nullptr);

  const int width = surface->w, height = surface->h;
  const double scale = std::min(height / 800.0, width / 1280.0);
  const int margin = std::max(1, int(std::lround(96 * scale)));
  EXPECT_EQ(PixelAt(surface, 2, 2), kBackground);
  EXPECT_EQ(PixelAt(surface, width - 3, height - 3), kBackground);
  // The bar: a row that starts with the fill at the left margin (the build
  // is under way) and ends in the track at the right margin (not done).
  int barRow = -1;
  for (int y = 0; y < height && barRow < 0; ++y) {
    if (PixelAt(surface, margin + 1, y) == kFill && PixelAt(surface, width - margin - 2, y) == kTrack) barRow = y;
  }
  EXPECT_GE(barRow, 0) << "no partly filled progress bar in " << first;
  SDL_FreeSurface(surface);
}

} // namespace
} // namespace road

// The first start in a window under Xvfb: the real build behind the progress
// screen (saved with BRND_LAUNCHER_SHOT and checked at known pixels), then
// the game in the launcher's place.
#include "support/road_fixture.h"
#include "support/window_harness.h"

#include <SDL.h>

namespace {

using namespace testing_road;

using testing_window::kBackground;
using testing_window::kHighlight;
using testing_window::kTrack;
using testing_window::LoadShot;
using testing_window::Shot;

TEST(RoadWindow, TheProgressScreenShowsTheRealBuildThenTheGameRuns) {
  testing_window::Xvfb xvfb(1920, 1080);
  ASSERT_FALSE(xvfb.display.empty());
  Road road;
  road.PutInDownloads(kChdName);
  const fs::path shot = road.root / "shots" / "screen.bmp";
  fs::create_directories(shot.parent_path());

  ProcessOptions options = road.Options();
  testing_window::SetLauncherWindowEnv(options.envEdit, xvfb.display);
  options.envEdit["BRND_LAUNCHER_SHOT"] = shot.string();
  // One worker: a build long enough for the screen to be saved during it.
  options.envEdit["BRND_BUILD_JOBS"] = "1";
  const ProcessResult result = road.Launcher({}, options);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\nHarrowfield (disc SCUS-91370), prepared by Brindlecast"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  data folder:       " + road.package.string() + "\n"), std::string::npos);

  const fs::path first = road.root / "shots" / "screen_0.bmp";
  ASSERT_TRUE(fs::exists(first));
  const Shot screen = LoadShot(first);
  ASSERT_GT(screen.width, 0) << "cannot read " << first << ": " << SDL_GetError();

  const int width = screen.width, height = screen.height;
  const int margin = screen.S(96);
  EXPECT_EQ(screen.At(2, 2), kBackground);
  EXPECT_EQ(screen.At(width - 3, height - 3), kBackground);
  // The bar: a row that starts with the fill at the left margin (the build
  // is under way) and ends in the track at the right margin (not done).
  int barRow = -1;
  for (int y = 0; y < height && barRow < 0; ++y) {
    if (screen.At(margin + 1, y) == kHighlight && screen.At(width - margin - 2, y) == kTrack) barRow = y;
  }
  EXPECT_GE(barRow, 0) << "no partly filled progress bar in " << first;
}

} // namespace

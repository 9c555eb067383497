// The first start in a window under Xvfb: the real build behind the progress
// screen (saved with BRND_LAUNCHER_SHOT and checked at known pixels), then
// the game in the launcher's place.
#include "support/road_fixture.h"
#include "support/window_harness.h"

#include <SDL.h>

#include <thread>

namespace {

using namespace testing_road;

using testing_support::ShellWord;
using testing_window::kBackground;
using testing_window::kHighlight;
using testing_window::kTrack;
using testing_window::LoadShot;
using testing_window::Shot;

// The package's node for this test: the real one, run while the launcher is
// held stopped (each run says so by making the file `stopped`), so that the
// progress screen counts no frames while node starts or checks the package;
// the launcher goes on at the build's first step between a tenth and nine
// tenths done, and the builder's later lines wait until a screen has been
// saved. So the saved progress screen shows the bar partly filled however
// fast or loaded the machine is.
std::string HoldingNode(const fs::path& realNode, const fs::path& firstShot, const fs::path& statusFile,
                        const fs::path& stopped) {
  return "#!/bin/sh\n"
         "launcher=$PPID\n"
         "kill -STOP \"$launcher\"\n"
         ": >" +
         ShellWord(stopped.string()) +
         "\n"
         "trap 'kill -CONT \"$launcher\"' EXIT\n"
         "case \" $* \" in *' --check-package '*) " +
         ShellWord(realNode.string()) +
         " \"$@\"; exit ;; esac\n"
         "{ " +
         ShellWord(realNode.string()) + " \"$@\"; echo $? >" + ShellWord(statusFile.string()) +
         "; } | {\n"
         "  held=\n"
         "  while IFS= read -r line; do\n"
         "    printf '%s\\n' \"$line\"\n"
         "    case $held$line in\n"
         "    '{\"ev\":\"progress\",\"frac\":0.'[1-8]*)\n"
         "      held=no\n"
         "      kill -CONT \"$launcher\"\n"
         "      tries=0\n"
         "      while [ ! -e " +
         ShellWord(firstShot.string()) +
         " ] && [ \"$tries\" -lt 1200 ]; do sleep 0.1; tries=$((tries + 1)); done ;;\n"
         "    esac\n"
         "  done\n"
         "}\n"
         "exit \"$(cat " +
         ShellWord(statusFile.string()) + ")\"\n";
}

// The first row that starts with the fill at the left margin (the build is
// under way) and ends in the track at the right margin (not done), or -1.
int PartlyFilledBarRow(const Shot& screen) {
  const int margin = screen.S(96);
  for (int y = 0; y < screen.height; ++y)
    if (screen.At(margin + 1, y) == kHighlight && screen.At(screen.width - margin - 2, y) == kTrack) return y;
  return -1;
}

TEST(RoadWindow, TheProgressScreenShowsTheRealBuildThenTheGameRuns) {
  testing_window::Xvfb xvfb(1920, 1080);
  ASSERT_FALSE(xvfb.display.empty());
  Road road;
  road.PutInDownloads(kChdName);
  const fs::path shots = road.root / "shots";
  fs::create_directories(shots);
  const fs::path node = road.package / "toolchain" / "node" / "node";
  fs::remove(node);
  const fs::path stopped = road.root / "stopped";
  testing_support::WriteFile(
      node, HoldingNode(PackagedNode(), shots / "screen_0.bmp", road.root / "node-status", stopped), 0755);

  ProcessOptions options = road.Options();
  testing_window::SetLauncherWindowEnv(options.envEdit, xvfb.display);
  options.envEdit["BRND_LAUNCHER_SHOT"] = (shots / "screen.bmp").string();
  // One worker: a build with many steps between its start and its end.
  options.envEdit["BRND_BUILD_JOBS"] = "1";
  // The package check starts before the window opens, and its node stops
  // the launcher; the X server is held until then, so that no frame of the
  // window can come first.
  ProcessResult result;
  std::thread launcher;
  {
    const testing_support::HeldProcess heldServer(xvfb.pid);
    launcher = std::thread([&] { result = road.Launcher({}, options); });
    testing_support::WaitUntil([&] { return fs::exists(stopped); }, 60000, 5);
  }
  launcher.join();
  ASSERT_TRUE(fs::exists(stopped)) << "the package check never ran";
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\nHarrowfield (disc SCUS-91370), prepared by Brindlecast"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  data folder:       " + road.package.string() + "\n"), std::string::npos);

  // Every screen saved is looked at; one of them shows the build under way.
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(shots)) saved.push_back(entry.path());
  ASSERT_FALSE(saved.empty()) << "no screen was saved";
  bool found = false;
  for (const fs::path& file : saved) {
    const Shot screen = LoadShot(file);
    ASSERT_GT(screen.width, 0) << "cannot read " << file << ": " << SDL_GetError();
    EXPECT_EQ(screen.At(2, 2), kBackground) << file;
    EXPECT_EQ(screen.At(screen.width - 3, screen.height - 3), kBackground) << file;
    found = found || PartlyFilledBarRow(screen) >= 0;
  }
  EXPECT_TRUE(found) << "no partly filled progress bar in the " << saved.size() << " screens saved in " << shots;
}

} // namespace

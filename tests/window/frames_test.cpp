// When the window draws: an idle screen draws no frames at all, the busy
// bar animates by itself, and it really moves from frame to frame.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/support.h"
#include "support/window_harness.h"

namespace fs = std::filesystem;
using namespace testing_window;
using testing_support::TempDir;

namespace {

class Frames : public XvfbSuite<1280, 800> {
protected:
  TempDir dir;
};

int FramesSoFar(Driver& driver) {
  driver.Send("frames");
  const std::string line = driver.Expect("frames");
  return line.empty() ? -1 : std::stoi(line.substr(7));
}

TEST_F(Frames, AnIdleScreenDrawsNoneAndTheBusyBarKeepsDrawing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    EnvEdit env;
    bool animates;
  };
  const std::vector<std::string> dialog = {"--status", "Search again?", "--choice", "Search", "--choice", "Quit"};
  const Case cases[] = {
      {"an idle dialog", dialog, {}, false},
      {"an idle dialog with an empty screenshot variable", dialog, {{"BRND_LAUNCHER_SHOT", ""}}, false},
      {"a progress screen with a measured bar", {"--status", "Reading your disc...", "--progress", "0.5"}, {}, false},
      {"a progress screen with the busy bar", {"--status", "Reading your disc...", "--progress", "-1"}, {}, true},
      {"a dialog with screenshots wanted", dialog, {{"BRND_LAUNCHER_SHOT", "shot.bmp"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"screen", "--pad", "--title", "Brindlecast"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Driver driver(xvfb, args, c.env, dir.path);
    driver.Expect("ready");
    // An idle screen draws for the window's own first events, then stops:
    // its count comes to rest for 800 ms. A busy one keeps counting. Both
    // are looked at until the hang limit, however slowly the machine runs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::HangLimitMs(60000));
    bool behaves = false;
    for (int before = FramesSoFar(driver); std::chrono::steady_clock::now() < deadline && !behaves;) {
      Settle(800);
      const int after = FramesSoFar(driver);
      behaves = c.animates ? after > before : after == before;
      before = after;
    }
    if (c.animates) EXPECT_TRUE(behaves) << "the busy bar drew no frame";
    else EXPECT_TRUE(behaves) << "an idle screen kept drawing";
    driver.Send("quit");
    EXPECT_EQ(driver.Wait(), 0);
  }
}

// The columns of the bar's middle row that show the fill colour.
std::vector<int> FilledColumns(const fs::path& file, int barX, int barY, int barW, int barH) {
  std::vector<int> columns;
  const Shot shot = LoadShot(file);
  if (shot.width == 0) {
    ADD_FAILURE() << "cannot read " << file << ": " << SDL_GetError();
    return columns;
  }
  const int y = barY + barH / 2;
  for (int x = barX; x < barX + barW && x < shot.width; ++x)
    if (shot.At(x, y) == kHighlight) columns.push_back(x);
  return columns;
}

TEST_F(Frames, TheBusyBarMoves) {
  // Two screens, each saved on its 40th frame, drawn 300 ms apart: the
  // block slides a pixel every 4 ms and takes over 5 s to cross.
  Driver driver(xvfb,
                {"frames", "--title", "A", "--status", "Reading your disc...", "--", "draw 39", "sleep 300", "title B",
                 "draw 40", "layout"},
                {{"BRND_LAUNCHER_SHOT", (dir.path / "bar.bmp").string()}}, dir.path);
  const std::string layout = driver.Expect("layout");
  EXPECT_EQ(driver.Wait(), 0);
  int barX = 0, barY = 0, barW = 0, barH = 0;
  ASSERT_EQ(std::sscanf(Fields(layout)["bar"].c_str(), "%d,%d,%d,%d", &barX, &barY, &barW, &barH), 4) << layout;
  const std::vector<int> first = FilledColumns(dir.path / "bar_0.bmp", barX, barY, barW, barH);
  const std::vector<int> second = FilledColumns(dir.path / "bar_1.bmp", barX, barY, barW, barH);
  EXPECT_FALSE(first.empty() && second.empty());
  EXPECT_NE(first, second);
}

} // namespace

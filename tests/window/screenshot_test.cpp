// Screenshots through BRND_LAUNCHER_SHOT: one per distinct screen on its
// 40th frame, named after the variable's value, showing the screen's
// colours where its parts are drawn.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/support.h"
#include "support/window_harness.h"

namespace fs = std::filesystem;
using namespace testing_window;
using testing_support::TempDir;

namespace {

// Runs the window driver with the screenshot variable set and looks at the files it leaves. The
// directory belongs to one test but is shared by its runs, so files from an earlier run stay until
// they are removed.
class Screenshots : public XvfbSuite<1280, 800> {
protected:
  // Runs the frames mode: the window's first frame, then the commands.
  std::string RunFrames(const std::string& shotValue, std::vector<std::string> args,
                        const std::vector<std::string>& commands, const EnvEdit& env = {}) {
    // Copied so that the shot variable can be added to the caller's edits, replacing one of the
    // same name.
    EnvEdit edit = env;
    edit["BRND_LAUNCHER_SHOT"] = shotValue;
    // The driver takes its mode from the first argument and treats what follows "--" as commands,
    // so the mode goes in front and the commands last.
    args.insert(args.begin(), "frames");
    args.push_back("--");
    args.insert(args.end(), commands.begin(), commands.end());
    Driver driver(xvfb, args, edit, dir.path);
    const std::string out = driver.Rest();
    // A driver that failed would leave no files, which the tests expecting none could not tell
    // from success.
    EXPECT_EQ(driver.Wait(), 0) << driver.Stderr();
    return out;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path))
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir.path).string());
    // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
};

using Names = std::vector<std::string>;

TEST_F(Screenshots, EachDistinctScreenIsSavedOnceOnItsFortiethFrame) {
  fs::create_directories(dir.path / "shots");
  const std::string value = (dir.path / "shots/screen.bmp").string();
  // The window's first frame and 38 more: no shot yet.
  RunFrames(value, {"--title", "Preparing"}, {"draw 38"});
  // Opening the window draws frame 1, so 38 more make 39, one short of the shot.
  EXPECT_EQ(Files(), Names{});

  RunFrames(value, {"--title", "Preparing"}, {"draw 39", "draw 200"});
  // 39 more frames reach the 40th, and the 200 after it add no second file.
  EXPECT_EQ(Files(), Names{"shots/screen_0.bmp"});
  // Removed so that the next list shows what the third run wrote, not a leftover with the same
  // name.
  fs::remove(dir.path / "shots/screen_0.bmp");

  // A new title, then a new number of choices, are new screens; other
  // labels with the same count are not.
  RunFrames(value, {"--title", "Preparing"},
            {"draw 39", "title Brindlecast", "draw 40", "choices Play|Quit", "draw 40", "choices Retry|Quit", "draw 60",
             "title Preparing", "choices ", "draw 38"});
  // Number 0 is the opening screen, 1 the new title and 2 the two choices. Swapping Play for Retry
  // adds none even after 60 frames. The last title and choices change with no draw between them,
  // so no mixed screen is shown.
  EXPECT_EQ(Files(), (Names{"shots/screen_0.bmp", "shots/screen_1.bmp", "shots/screen_2.bmp"}));
}

TEST_F(Screenshots, NamesFollowTheVariablesValue) {
  // The opening screen needs 39 draws because opening counts as one frame; the second title has no
  // such frame and needs 40.
  RunFrames("shot", {"--title", "A"}, {"draw 39", "title B", "draw 40"});
  // A value without an extension gets .bmp after the number.
  EXPECT_EQ(Files(), (Names{"shot_0.bmp", "shot_1.bmp"}));
  fs::remove(dir.path / "shot_0.bmp");
  fs::remove(dir.path / "shot_1.bmp");

  // The dot in the directory name must not be taken for the start of an extension.
  fs::create_directories(dir.path / "my.shots");
  RunFrames("my.shots/frame", {"--title", "A"}, {"draw 39"});
  RunFrames("my.shots/frame.png", {"--title", "A"}, {"draw 39"});
  // The number goes in front of an extension that is given, and the extension is kept.
  EXPECT_EQ(Files(), (Names{"my.shots/frame_0.bmp", "my.shots/frame_0.png"}));
}

TEST_F(Screenshots, AnEmptyValueTakesNone) {
  RunFrames("", {"--title", "A"}, {"draw 39", "title B", "draw 40"});
  EXPECT_EQ(Files(), Names{});
}

// Whether anything but the given colour lies in the rectangle.
bool Marked(const Shot& shot, int x, int y, int w, int h, Rgb plain) {
  // The right and bottom edges are left out, and a rectangle with no width or height gives false.
  // The search stops at the first pixel of another colour.
  for (int row = y; row < y + h; ++row)
    for (int column = x; column < x + w; ++column)
      if (!(shot.At(column, row) == plain)) return true;
  return false;
}

// The driver's layout report in parts. lines and texts are filled together, so one index fits
// both. A text line is reported without its x, which stays 0 here.
struct Drawn {
  std::map<std::string, std::string> layout;
  struct Box {
    int x, y, w, h;
  };
  std::vector<Box> buttons, lines;
  std::vector<std::string> texts;
};

Drawn ParseLayout(const std::string& out) {
  Drawn drawn;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    Drawn::Box box{};
    char text[256] = "";
    // Only a line that begins with "layout" holds the named fields. Output that matches none of
    // the three forms, such as "drawn", is passed over.
    if (line.rfind("layout", 0) == 0) drawn.layout = Fields(line);
    else if (std::sscanf(line.c_str(), "button %*d %d %d %d %d", &box.x, &box.y, &box.w, &box.h) == 4)
      drawn.buttons.push_back(box);
    else if (std::sscanf(line.c_str(), "line %d %d %d %255[^\n]", &box.y, &box.h, &box.w, text) >= 3) {
      // Three matches are enough, because an empty text leaves the fourth unread and text stays
      // empty.
      drawn.lines.push_back(box);
      drawn.texts.push_back(text);
    }
  }
  return drawn;
}

class ScreenshotColours : public Screenshots, public testing::WithParamInterface<const char*> {};

TEST_P(ScreenshotColours, ShowTheScreensParts) {
  // The empty parameter becomes nullopt rather than a renderer with an empty name.
  const EnvEdit renderer = {{"SDL_RENDER_DRIVER", *GetParam() ? std::optional<std::string>(GetParam()) : std::nullopt}};
  const std::string progressOut = RunFrames("progress.bmp",
                                            {"--title", "Preparing the game (first time only)", "--status",
                                             "Reading your disc...", "--detail", "2 minutes left", "--progress", "0.5"},
                                            {"draw 39", "layout"}, renderer);
  const Drawn progress = ParseLayout(progressOut);
  const Shot shot = LoadShot(dir.path / "progress_0.bmp");
  ASSERT_GT(shot.width, 0) << SDL_GetError();
  int outputWidth = 0, outputHeight = 0;
  std::sscanf(progress.layout.at("output").c_str(), "%dx%d", &outputWidth, &outputHeight);
  // The shot must be as large as the renderer's output, because the layout's coordinates are used
  // below as pixel positions in it.
  EXPECT_EQ(shot.width, outputWidth);
  EXPECT_EQ(shot.height, outputHeight);

  EXPECT_EQ(shot.At(2, 2), kBackground);
  EXPECT_EQ(shot.At(outputWidth - 3, outputHeight - 3), kBackground);
  int barX, barY, barW, barH;
  ASSERT_EQ(std::sscanf(progress.layout.at("bar").c_str(), "%d,%d,%d,%d", &barX, &barY, &barW, &barH), 4);
  // At progress 0.5 the colour changes in the middle of the bar. The points lie two pixels to
  // either side, which allows for rounding: a bar 816 wide at 72 changes at 480 and is tested at
  // 478 and 482.
  EXPECT_EQ(shot.At(barX + 1, barY + barH / 2), kHighlight);
  EXPECT_EQ(shot.At(barX + barW / 2 - 2, barY + barH / 2), kHighlight);
  EXPECT_EQ(shot.At(barX + barW / 2 + 2, barY + barH / 2), kTrack);
  EXPECT_EQ(shot.At(barX + barW - 2, barY + barH / 2), kTrack);
  EXPECT_EQ(shot.At(barX - 2, barY + barH / 2), kBackground);
  // Every laid-out line with text shows ink in its box; the space between
  // the last line and the hint holds none.
  ASSERT_EQ(progress.texts.size(), 3u);
  // Text starts at the same left edge as the bar, which stands in for the x the line records lack.
  const int margin = barX;
  for (size_t i = 0; i < progress.lines.size(); ++i) {
    const Drawn::Box& line = progress.lines[i];
    EXPECT_TRUE(Marked(shot, margin, line.y, line.w, line.h + 4, kBackground)) << progress.texts[i];
  }
  // Starts 8 pixels under the last line's pixel height, so that the tails of its letters are not
  // counted as stray ink.
  const int afterText = progress.lines.back().y + progress.lines.back().h + 8;
  EXPECT_FALSE(Marked(shot, margin, afterText, barW, 40, kBackground));

  // Long enough to run past the window, so the buttons are pinned and the text has to scroll.
  std::string message;
  for (int i = 0; i < 40; ++i) message += "Line " + std::to_string(i) + " of a long question.\n";
  const Drawn dialog = ParseLayout(RunFrames("dialog.bmp",
                                             {"--title", "Brindlecast", "--status", message, "--choice", "Play",
                                              "--choice", "Search again", "--choice", "Quit"},
                                             {"draw 39", "layout"}, renderer));
  const Shot dialogShot = LoadShot(dir.path / "dialog_0.bmp");
  ASSERT_GT(dialogShot.width, 0) << SDL_GetError();
  ASSERT_EQ(dialog.buttons.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Drawn::Box& b = dialog.buttons[i];
    // The first choice is selected when the dialog opens, so it alone has the highlight colour.
    const Rgb fill = i == 0 ? kHighlight : kTrack;
    EXPECT_EQ(dialogShot.At(b.x + 2, b.y + 2), fill) << i;
    EXPECT_EQ(dialogShot.At(b.x + b.w - 2, b.y + b.h - 2), fill) << i;
    EXPECT_EQ(dialogShot.At(b.x - 2, b.y + 2), kBackground) << i;
    // The area is taken in by 20 and 8 pixels to leave out the button's edges, so a pixel that
    // differs from the fill belongs to the label.
    EXPECT_TRUE(Marked(dialogShot, b.x + 20, b.y + 8, b.w - 40, b.h - 16, fill)) << "label of button " << i;
  }
  // The long text scrolls: the thumb sits in the right margin at the top.
  EXPECT_EQ(dialogShot.At(outputWidth - margin / 2 + 1, dialog.lines[0].y + 2), kSecondary);
  // No progress bar in a dialog.
  EXPECT_FALSE(Marked(dialogShot, dialog.buttons[2].x + dialog.buttons[2].w + 4, dialog.buttons[0].y,
                      outputWidth - margin - (dialog.buttons[2].x + dialog.buttons[2].w + 4), 10, kBackground));
}

// Runs the colour checks with the default renderer and with SDL's software one.
INSTANTIATE_TEST_SUITE_P(Renderers, ScreenshotColours, testing::Values("", "software"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           // gtest does not accept an empty name for a parameter, so the empty
                           // value is called "default".
                           return std::string(*param.param ? param.param : "default");
                         });

} // namespace

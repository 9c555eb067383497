// The window's arithmetic, without a display: window size for a display,
// frame metrics, button rows, text measure and paragraph wrapping.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "window/window_internal.h"

namespace {

// One display and the window expected on it. The rows carry no borders or origin, so x and y are
// plain centring offsets within the area.
struct WindowCase {
  int areaWidth, areaHeight;
  double dpi, pixelRatio;
  int width, height, x, y;
};

TEST(WindowLayout, FollowsTheDisplaySizeAndDensity) {
  // The first row is 960 x 600 times 1.0954, rounded to 1052 x 657 and centred: (1920 - 1052) / 2
  // = 434 and (1080 - 657) / 2 = 211, rounded down. Small areas cap the size at 96%, so 1024 x 600
  // gives 922 x 576. 192 DPI at ratio 2 expects the same window as 96 DPI at ratio 1, while 96 DPI
  // at ratio 2 does not shrink it.
  const WindowCase cases[] = {
      {1920, 1080, 96, 1, 1052, 657, 434, 211},   {1920, 1080, 192, 1, 1659, 1037, 130, 21},
      {1920, 1080, 192, 2, 1052, 657, 434, 211},  {1280, 800, 96, 1, 960, 600, 160, 100},
      {1280, 800, 192, 1, 1229, 768, 25, 16},     {1280, 800, 192, 2, 960, 600, 160, 100},
      {1366, 768, 96, 1, 960, 600, 203, 84},      {1366, 768, 192, 1, 1180, 737, 93, 15},
      {1366, 768, 192, 2, 960, 600, 203, 84},     {1024, 600, 96, 1, 922, 576, 51, 12},
      {1024, 600, 192, 1, 922, 576, 51, 12},      {1024, 600, 192, 2, 922, 576, 51, 12},
      {3840, 2160, 96, 1, 1487, 930, 1176, 615},  {3840, 2160, 192, 1, 2103, 1315, 868, 422},
      {3840, 2160, 192, 2, 1487, 930, 1176, 615}, {3840, 2160, 96, 2, 1487, 930, 1176, 615},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.areaWidth << "x" << c.areaHeight << " at " << c.dpi << " DPI, ratio "
                                    << c.pixelRatio);
    const WindowLayout layout =
        ComputeWindowLayout(DisplayArea{0, 0, c.areaWidth, c.areaHeight}, c.dpi, 0, 0, c.pixelRatio);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    // Both border arguments are 0 here, so the outer size must equal the inner one.
    EXPECT_EQ(layout.outerWidth, c.width);
    EXPECT_EQ(layout.outerHeight, c.height);
    EXPECT_EQ(layout.x, c.x);
    EXPECT_EQ(layout.y, c.y);
  }
  // The expected scale is itself rounded to four decimals, hence the tolerance. The 1024 x 600
  // scale comes from the height cap: 0.96 x 600 / 600.
  EXPECT_NEAR(ComputeWindowLayout(DisplayArea{0, 0, 1920, 1080}, 96, 0, 0, 1).scale, 1.0954, 1e-4);
  EXPECT_DOUBLE_EQ(ComputeWindowLayout(DisplayArea{0, 0, 1024, 600}, 96, 0, 0, 1).scale, 0.96);
}

// Borders are added outside an unchanged inner size, and it is the outer size that is centred:
// 1052 + 10 = 1062, so x = (1920 - 1062) / 2 = 429, and y = (1080 - 697) / 2 = 191, rounded down.
TEST(WindowLayout, CountsBordersAndTheDisplayOrigin) {
  const WindowLayout bordered = ComputeWindowLayout(DisplayArea{0, 0, 1920, 1080}, 96, 10, 40, 1);
  EXPECT_EQ(bordered.width, 1052);
  EXPECT_EQ(bordered.height, 657);
  EXPECT_EQ(bordered.outerWidth, 1062);
  EXPECT_EQ(bordered.outerHeight, 697);
  EXPECT_EQ(bordered.x, 429);
  EXPECT_EQ(bordered.y, 191);

  // The display's origin is added to the centring offset: 1920 + (1280 - 960) / 2 = 2080.
  const WindowLayout second = ComputeWindowLayout(DisplayArea{1920, 0, 1280, 800}, 96, 0, 0, 1);
  EXPECT_EQ(second.x, 2080);
  EXPECT_EQ(second.y, 100);

  // A display too small for even the borders still gives a window.
  const WindowLayout tiny = ComputeWindowLayout(DisplayArea{0, 0, 100, 60}, 96, 200, 200, 1);
  EXPECT_GE(tiny.width, 1);
  EXPECT_GE(tiny.height, 1);
}

TEST(WindowLayout, FallsBackTo1024x768At96DpiWhenTheDisplayCannotBeAsked) {
  // SDL's video is not started here, so every display query fails.
  const DisplayArea area = UsableArea(3);
  EXPECT_EQ(area.x, 0);
  EXPECT_EQ(area.y, 0);
  EXPECT_EQ(area.width, 1024);
  EXPECT_EQ(area.height, 768);
  const WindowLayout layout = ComputeWindowLayout(3, 0, 0, 1.0);
  EXPECT_EQ(layout.width, 960);
  EXPECT_EQ(layout.height, 600);
  // Centred in the fallback area: (1024 - 960) / 2 = 32 and (768 - 600) / 2 = 84.
  EXPECT_EQ(layout.x, 32);
  EXPECT_EQ(layout.y, 84);
  // A density that is not a number counts as 96 DPI.
  EXPECT_EQ(ComputeWindowLayout(area, std::nan(""), 0, 0, 1.0).width, 960);
}

// An output size and the metrics expected for it. contentWidth is the width less a margin on both
// sides, and footerY is measured from the top.
struct MetricsCase {
  int width, height;
  double scale;
  int margin, contentWidth, top, footerY;
};

TEST(FrameMetrics, ScaleWithTheOutput) {
  // Distances are set for 1280 x 800 and multiplied by the smaller of width / 1280 and height /
  // 800, then rounded. At 960 x 600 the scale is 0.75, so the top is 110 x 0.75 = 82.5, rounded to
  // 83, and the content is 960 - 2 x 72 = 816 wide.
  const MetricsCase cases[] = {
      {1280, 800, 1.0, 96, 1088, 110, 730}, {960, 600, 0.75, 72, 816, 83, 547}, {1920, 1080, 1.35, 130, 1660, 149, 985},
      {2560, 800, 1.0, 96, 2368, 110, 730}, // the smaller ratio wins
      {8, 8, 0.00625, 1, 6, 1, 7},          // every distance at least 1
  };
  for (const MetricsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const FrameMetrics m = ComputeFrameMetrics(c.width, c.height);
    EXPECT_DOUBLE_EQ(m.scale, c.scale);
    EXPECT_EQ(m.margin, c.margin);
    EXPECT_EQ(m.contentWidth, c.contentWidth);
    EXPECT_EQ(m.top, c.top);
    EXPECT_EQ(m.footerY, c.footerY);
  }
}

// Turns the font off so that text widths follow from byte counts and the expected numbers do not
// depend on the fonts installed. The flag is a global shared with the tests that load a font, so
// it is put back afterwards.
class NoFont : public testing::Test {
protected:
  void SetUp() override {
    wasLoaded = LauncherFont.fontLoaded;
    LauncherFont.fontLoaded = false;
  }
  void TearDown() override { LauncherFont.fontLoaded = wasLoaded; }
  bool wasLoaded = false;
};

TEST_F(NoFont, MeasuresHalfThePixelHeightPerByte) {
  EXPECT_EQ(MeasureText("0123456789", 20), 100);
  EXPECT_EQ(MeasureText("", 20), 0);
  EXPECT_EQ(MeasureText("\xC3\xA9", 15), 15); // bytes, not code points
  // 3 x 3.5 = 10.5 becomes 10. The total is truncated, not the width of each byte, which would
  // give 9.
  EXPECT_EQ(MeasureText("abc", 7), 10);       // truncated
}

// The line step is rounded up: 44 x 1.35 = 59.4 gives 60, so lines sit at 110 and 170.
// LayoutParagraph moves y past the last line, to 230, where the next block can start.
TEST_F(NoFont, TitleLinesAreSpacedByThePixelHeightTimes1_35) {
  const FrameMetrics large = ComputeFrameMetrics(1280, 800);
  std::vector<TextLine> lines;
  int y = large.top;
  LayoutParagraph(large, lines, y, "Brindlecast\nsecond line", 44, PackColour(1, 2, 3));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].y, 110);
  EXPECT_EQ(lines[1].y, 170);
  EXPECT_EQ(lines[0].pixelHeight, 44);
  // PackColour puts its first argument in the lowest byte.
  EXPECT_EQ(lines[1].colour, 0x030201u);
  EXPECT_EQ(y, 230);

  const FrameMetrics small = ComputeFrameMetrics(960, 600);
  lines.clear();
  y = small.top;
  LayoutParagraph(small, lines, y, "Brindlecast", 44, 0);
  ASSERT_EQ(lines.size(), 1u);
  // The scale applies to the text size before the line step is taken: 44 x 0.75 = 33, and 33 x
  // 1.35 = 44.55 rounds up to 45.
  EXPECT_EQ(lines[0].pixelHeight, 33);
  EXPECT_EQ(y, 83 + 45);
}

// Lays text out at scale 1, where size is also the pixel height, and returns the lines' texts.
// Each call also checks that y moved by one rounded-up step per line, such as 22 for size 16.
std::vector<std::string> Wrap(const std::string& text, int size = 20) {
  // 1280 x 800: content width 1088, so at 10 pixels a byte 108 bytes fit.
  const FrameMetrics metrics = ComputeFrameMetrics(1280, 800);
  std::vector<TextLine> lines;
  int y = 0;
  LayoutParagraph(metrics, lines, y, text, size, 0);
  std::vector<std::string> texts;
  for (const TextLine& line : lines) texts.push_back(line.text);
  EXPECT_EQ(y, int(lines.size()) * int(std::ceil(size * 1.35)));
  return texts;
}

TEST_F(NoFont, WrapsAtSpacesAndKeepsTheSpacesInsideALine) {
  using Lines = std::vector<std::string>;
  const std::string a60(60, 'a'), b60(60, 'b');
  // Empty text still yields one empty line, and a newline at the end opens another.
  EXPECT_EQ(Wrap(""), Lines{""});
  EXPECT_EQ(Wrap("abc\n"), (Lines{"abc", ""}));
  EXPECT_EQ(Wrap("one  two   three"), Lines{"one  two   three"});
  EXPECT_EQ(Wrap("abc   "), Lines{"abc"});
  EXPECT_EQ(Wrap("  lead"), Lines{"  lead"});
  EXPECT_EQ(Wrap("abc   \ndef"), (Lines{"abc", "def"}));
  EXPECT_EQ(Wrap("a\n\nb"), (Lines{"a", "", "b"}));
  // 60 + 3 + 60 bytes exceed 108, so the line breaks at the spaces, which belong to neither line.
  // One byte decides the next two cases: 60 + 1 + 47 = 108 fits and 109 does not.
  EXPECT_EQ(Wrap(a60 + "   " + b60), (Lines{a60, b60}));
  EXPECT_EQ(Wrap(a60 + " " + std::string(47, 'b')), Lines{a60 + " " + std::string(47, 'b')}); // 108 bytes fit
  EXPECT_EQ(Wrap(a60 + " " + std::string(48, 'b')), (Lines{a60, std::string(48, 'b')}));
  EXPECT_EQ(Wrap(std::string(250, 'x')), (Lines{std::string(108, 'x'), std::string(108, 'x'), std::string(34, 'x')}));
  // A word too long for any line starts on a fresh one instead of filling up the line after "ab",
  // and is then cut: 200 = 108 + 92.
  EXPECT_EQ(Wrap("ab " + std::string(200, 'x')), (Lines{"ab", std::string(108, 'x'), std::string(92, 'x')}));
}

// At 16 pixels a byte is 8 wide and 136 bytes fill the 1088 exactly: a line
// that ends on the content's edge still fits.
TEST_F(NoFont, ALineAsWideAsTheContentFits) {
  using Lines = std::vector<std::string>;
  const std::string a60(60, 'a');
  // 60 + 1 + 75 = 136 bytes are exactly 1088 wide. One more byte makes 1096 and forces the break.
  EXPECT_EQ(Wrap(a60 + " " + std::string(75, 'b'), 16), Lines{a60 + " " + std::string(75, 'b')});
  EXPECT_EQ(Wrap(a60 + " " + std::string(76, 'b'), 16), (Lines{a60, std::string(76, 'b')}));
  EXPECT_EQ(Wrap(std::string(272, 'x'), 16), (Lines{std::string(136, 'x'), std::string(136, 'x')}));
}

// Every line starts on a code point and the lines put back together give
// the word again.
void ExpectBrokenBetweenCodePoints(const std::string& word, const std::vector<std::string>& lines, size_t maxBytes) {
  // At least two lines are required, since a word that was not broken would pass the checks below
  // without testing anything. A maxBytes of 0 skips the byte limit, for a real font whose widths
  // do not follow from byte counts.
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(lines[i].empty());
    // UTF-8 continuation bytes have the form 10xxxxxx, so this mask finds a line that starts in
    // the middle of a character.
    EXPECT_NE(static_cast<unsigned char>(lines[i][0]) & 0xC0, 0x80) << "line starts inside a UTF-8 sequence";
    if (maxBytes) {
      EXPECT_LE(lines[i].size(), maxBytes);
    }
    joined += lines[i];
  }
  EXPECT_EQ(joined, word);
}

TEST_F(NoFont, BreaksALongWordBetweenCodePoints) {
  std::string word;
  // Each round adds 10 bytes. Ten rounds and the next three characters make 106 bytes, and the
  // four-byte one would reach 110, past the limit of 108.
  for (int i = 0; i < 30; ++i) word += "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"; // a é € 𝄞: 1 to 4 bytes
  const std::vector<std::string> lines = Wrap(word);
  ExpectBrokenBetweenCodePoints(word, lines, 108);
  // Greedy: a line ends only where the next code point would not fit.
  EXPECT_GT(lines[0].size(), 104u);
}

TEST(Fonts, WithAFontALongWordBreaksBetweenCodePointsAndAnEmptyTextMeasuresAQuarter) {
  LoadFont();
  ASSERT_TRUE(LauncherFont.fontLoaded) << "no system font found";
  // With a font, empty text measures a quarter of the pixel height, truncated: 26 / 4 gives 6.
  // Without one it measures 0.
  EXPECT_EQ(MeasureText("", 26), 6);
  EXPECT_EQ(MeasureText("", 20), 5);
  EXPECT_GT(MeasureText("WWW", 26), MeasureText("iii", 26));

  std::string word;
  // The word has no spaces, so each break has to fall inside it.
  for (int i = 0; i < 80; ++i) word += "\xC3\xA9\xE2\x82\xAC\xD0\x96"; // é € Ж
  ExpectBrokenBetweenCodePoints(word, Wrap(word, 26), 0);
  for (const std::string& line : Wrap(word, 26)) {
    EXPECT_LE(MeasureText(line, 26), 1088);
  }

  EXPECT_EQ(Wrap("A paragraph whose words all fit on one line.", 26).size(), 1u);
}

// Input bytes and the code points expected from decoding them to the end.
struct DecodeCase {
  const char* what;
  std::string text;
  std::vector<uint32_t> codePoints;
};

TEST(Utf8, EachBadByteIsOneReplacementCharacterAndTheNextStartsAfresh) {
  constexpr uint32_t kR = 0xFFFD;
  // A bad sequence costs one byte, and decoding resumes at the very next. In E2 82 x, E2 lacks its
  // third byte and gives one replacement, 82 is then a stray continuation and gives another, and x
  // survives. In C3 C3 A9 the second C3 still forms a valid character.
  const DecodeCase cases[] = {
      {"a Latin-1 byte before a space", "caf\xE9 latte", {'c', 'a', 'f', kR, ' ', 'l', 'a', 't', 't', 'e'}},
      {"a Latin-1 byte at the end", "caf\xE9", {'c', 'a', 'f', kR}},
      {"valid sequences of 1 to 4 bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", {'a', 0xE9, 0x20AC, 0x1D11E}},
      {"a stray continuation byte", "\x80x", {kR, 'x'}},
      {"a sequence cut off by a letter", "\xE2\x82x", {kR, kR, 'x'}},
      {"a sequence cut off by the end", "\xF0\x9D\x84", {kR, kR, kR}},
      {"a lead byte followed by another lead", "\xC3\xC3\xA9", {kR, 0xE9}},
      {"an over-long slash", "\xC0\xAF", {kR, kR}},
      {"an over-long three-byte form", "\xE0\x80\xAF", {kR, kR, kR}},
      {"a surrogate", "\xED\xA0\x80", {kR, kR, kR}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {kR, kR, kR, kR}},
      {"bytes no sequence starts with", "\xF8\xFF", {kR, kR}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> decoded;
    // The loop has no increment of its own: NextCodePoint moves pos past what it consumed, and
    // must move it by at least one byte for the loop to end.
    for (size_t pos = 0; pos < c.text.size();) decoded.push_back(NextCodePoint(c.text, pos));
    EXPECT_EQ(decoded, c.codePoints);
  }
}

TEST(Fonts, TextWithABadByteMeasuresAsWithAReplacementCharacter) {
  LoadFont();
  ASSERT_TRUE(LauncherFont.fontLoaded) << "no system font found";
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(MeasureText("caf\xE9 latte", 26), MeasureText("caf\xEF\xBF\xBD latte", 26));
  // E9 announces a three-byte sequence. Believing it would swallow the space and the l as well and
  // leave "cafatte" with at most one more character.
  EXPECT_GT(MeasureText("caf\xE9 latte", 26), MeasureText("cafatte", 26));
}

// Label widths without padding, the y where the text ends, and the expected button boxes, lower
// edge of the visible text and scroll range.
struct ButtonCase {
  const char* what;
  std::vector<int> labelWidths;
  int textEnd;
  std::vector<std::array<int, 4>> rects; // x, y, width, height
  int viewBottom, maxScroll;
};

// A button is its label plus 56 wide, 56 high, 24 from its neighbour and 30 below the text. In the
// second case the next button would end at 676 + 556 = 1232, past the edge at 1184, so it wraps.
// Pinned buttons end at 710, 20 above the hint. The view ends 12 above the first row, and the
// scroll range is the text beyond it: 2000 - 642 = 1358.
TEST(ButtonLayout, RowsWrapAndLongTextPinsTheButtonsAboveTheHint) {
  // 1280 x 800: margin 96, content width 1088, hint at 730.
  const ButtonCase cases[] = {
      {"three short buttons in one row",
       {100, 100, 100},
       300,
       {{96, 330, 156, 56}, {276, 330, 156, 56}, {456, 330, 156, 56}},
       318,
       0},
      {"a button crossing the right edge starts a row 68 lower",
       {500, 500, 300},
       300,
       {{96, 330, 556, 56}, {96, 398, 556, 56}, {676, 398, 356, 56}},
       318,
       0},
      {"a first button in a row is never moved", {2000}, 200, {{96, 230, 2056, 56}}, 218, 0},
      {"long text: buttons pinned above the hint",
       {100, 100},
       2000,
       {{96, 654, 156, 56}, {276, 654, 156, 56}},
       642,
       1358},
      {"long text with two rows", {500, 500}, 2000, {{96, 586, 556, 56}, {96, 654, 556, 56}}, 574, 1426},
      {"no buttons: the text runs to above the hint", {}, 900, {}, 710, 190},
  };
  const FrameMetrics metrics = ComputeFrameMetrics(1280, 800);
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ButtonLayout layout = LayoutButtons(metrics, c.textEnd, c.labelWidths);
    // Stops here on a wrong count, because the loop indexes both lists.
    ASSERT_EQ(layout.buttons.size(), c.rects.size());
    for (size_t i = 0; i < c.rects.size(); ++i) {
      EXPECT_EQ(layout.buttons[i].x, c.rects[i][0]) << i;
      EXPECT_EQ(layout.buttons[i].y, c.rects[i][1]) << i;
      EXPECT_EQ(layout.buttons[i].width, c.rects[i][2]) << i;
      EXPECT_EQ(layout.buttons[i].height, c.rects[i][3]) << i;
    }
    EXPECT_EQ(layout.viewBottom, c.viewBottom);
    EXPECT_EQ(layout.maxScroll, c.maxScroll);
  }
}

TEST_F(NoFont, ALongDialogMessageScrollsBehindPinnedButtons) {
  // LayoutFrame reads the global Screen, so the test starts from a fresh state and leaves one
  // behind at its end.
  Screen = ScreenState{};
  Screen.title = "Brindlecast";
  // 40 newlines make 41 lines, the last one empty.
  for (int i = 0; i < 40; ++i) Screen.StatusText += "A line of the message.\n";
  Screen.choices = {"Play the previous version", "Quit"};
  const FrameLayout frame = LayoutFrame(1280, 800);
  // Title 60 + 16, then 41 status lines of ceil(26 x 1.35) = 36.
  EXPECT_EQ(frame.textEnd, 110 + 60 + 16 + 41 * 36);
  ASSERT_EQ(frame.buttons.buttons.size(), 2u);
  EXPECT_EQ(frame.buttons.buttons[0].y, 710 - 56);
  // The text ends at 1662 and the view at 642, which leaves 1020 to scroll.
  EXPECT_EQ(frame.buttons.maxScroll, frame.textEnd - (710 - 56 - 12));
  // 25 bytes at 13 pixels are 325, plus 56 of padding. Both buttons then fit one row, so the first
  // sits at 654.
  EXPECT_EQ(frame.buttons.buttons[0].width, MeasureText("Play the previous version", 26) + 56);

  // Without choices the same screen is laid out as progress, with a bar and a detail line and the
  // status text at 28 instead of 26.
  Screen.choices.clear();
  Screen.StatusText = "Reading your disc...";
  Screen.subtitle = "Once only.";
  Screen.detail = "2 minutes left";
  const FrameLayout progress = LayoutFrame(1280, 800);
  // Title, subtitle (26: 36 high) + 30, status at 28 (38 high), bar 14 below.
  const int statusY = 110 + 60 + 16 + 36 + 30;
  // 252 + 38 + 14 = 304, which puts the detail line at 338.
  EXPECT_EQ(progress.bar.y, statusY + 38 + 14);
  EXPECT_EQ(progress.bar.x, 96);
  EXPECT_EQ(progress.bar.w, 1088);
  EXPECT_EQ(progress.bar.h, 14);
  ASSERT_EQ(progress.lines.size(), 4u);
  EXPECT_EQ(progress.lines[3].text, "2 minutes left");
  EXPECT_EQ(progress.lines[3].y, progress.bar.y + 34);
  EXPECT_EQ(progress.buttons.maxScroll, 0);
  Screen = ScreenState{};
}

} // namespace

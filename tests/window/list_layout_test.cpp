// The list screen's arithmetic, without a display: names shortened in the
// middle, where the parts go at several sizes, and the selected row kept in
// view. Without a font every byte measures half the pixel height, which
// makes the widths easy to follow.
#include <gtest/gtest.h>

#include "window/window_internal.h"

namespace {

// At 10 pixels a byte, the width left after the ellipsis decides what is kept: 75 - 30 = 45 holds
// four bytes, two each side; 85 - 30 = 55 holds five, the odd one in front. A two-byte letter
// takes 20, so 45 holds two letters. The ellipsis is expected even where it is too wide itself (30
// against 10).
TEST(ListLayout, LongNamesLoseTheirMiddleBetweenCodePoints) {
  // The expected strings rest on the half-height widths, so a font loaded earlier in the same
  // program would invalidate them.
  ASSERT_FALSE(LauncherFont.fontLoaded);
  const std::string ellipsis = "\xE2\x80\xA6"; // three bytes: 30 pixels at height 20
  const struct {
    const char* name;
    std::string text;
    int maxWidth;
    std::string shown;
  } cases[] = {
      {"fits exactly", "abcdefghij", 100, "abcdefghij"},
      {"four kept", "abcdefghij", 75, "ab" + ellipsis + "ij"},
      {"an odd one kept goes in front", "abcdefghij", 85, "abc" + ellipsis + "ij"},
      {"nothing fits but the ellipsis", "abcdefghij", 10, ellipsis},
      {"two-byte letters stay whole", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 75,
       "\xC3\xA9" + ellipsis + "\xC3\xA9"},
      {"bytes that are no UTF-8 count one by one", "\xFF\xFE\xFD\xFC\xFB\xFA", 55, "\xFF" + ellipsis + "\xFA"},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortenMiddle(c.text, c.maxWidth, 20.0f), c.shown);
  }
}

TEST(ListLayout, RowsFitBetweenThePlacesAndTheHint) {
  // LayoutList works from the global List, so it is filled here and reset at the end to keep these
  // places out of later tests.
  List = ListScreen{};
  List.places = {"Home", "Downloads", "Disc folder", "EmuDeck PS2", "File system"};
  const int sizes[][2] = {{960, 600}, {1280, 800}, {1920, 1080}, {3840, 2160}, {640, 400}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    const ListLayout layout = LayoutList(size[0], size[1]);
    const FrameMetrics& metrics = layout.metrics;
    ASSERT_EQ(layout.places.size(), List.places.size());
    // The lowest edge over all the buttons, since they may wrap onto several rows and the notice
    // has to clear them all.
    int placesBottom = 0;
    for (const ButtonRect& place : layout.places) {
      EXPECT_GE(place.x, metrics.margin);
      EXPECT_LE(place.x + place.width, metrics.margin + metrics.contentWidth);
      EXPECT_GT(place.y, layout.pathY + layout.pathSize);
      placesBottom = std::max(placesBottom, place.y + place.height);
    }
    EXPECT_GT(layout.noticeY, placesBottom);
    EXPECT_GE(layout.rowsTop, layout.noticeY + layout.noticeSize + 4);
    EXPECT_GE(layout.visibleRows, 1);
    EXPECT_LE(layout.rowsTop + layout.visibleRows * layout.rowHeight, metrics.footerY);
    EXPECT_GT(layout.rowsTop + (layout.visibleRows + 1) * layout.rowHeight, metrics.footerY - layout.rowHeight)
        << "room for another row left unused";
    EXPECT_GE(layout.rowHeight, layout.nameSize + 4);
  }
  // Too many places for one row wrap onto the next.
  List.places.assign(12, "A drive with a long name");
  const ListLayout wrapped = LayoutList(1280, 800);
  EXPECT_GT(wrapped.places.back().y, wrapped.places.front().y);
  EXPECT_EQ(wrapped.places[0].x, wrapped.metrics.margin);
  for (const ButtonRect& place : wrapped.places)
    EXPECT_LE(place.x + place.width, wrapped.metrics.margin + wrapped.metrics.contentWidth);
  List = ListScreen{};
}

// The selection is held within the existing rows, and the first row moves no further than needed:
// with 10 in view, selecting row 10 gives 10 - 10 + 1 = 1. The first row also stops at rows minus
// visible (95 becomes 90), or at 0 for a list shorter than the view. With no rows both end at 0; a
// view of 0 rows acts as one.
TEST(ListLayout, TheSelectedRowStaysInView) {
  const struct {
    int rows, visible, first, selected;
    int firstAfter, selectedAfter;
  } cases[] = {
      {100, 10, 0, 0, 0, 0},    {100, 10, 0, 9, 0, 9},     {100, 10, 0, 10, 1, 10},   {100, 10, 50, 20, 20, 20},
      {100, 10, 0, 99, 90, 99}, {100, 10, 95, 99, 90, 99}, {100, 10, 0, 150, 90, 99}, {100, 10, 0, -5, 0, 0},
      {5, 10, 3, 2, 0, 2},      {0, 10, 4, 3, 0, 0},       {100, 0, 0, 5, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.visible << " in view, first " << c.first
                                    << ", selected " << c.selected);
    List = ListScreen{};
    List.rowCount = c.rows;
    List.visibleRows = c.visible;
    List.firstRow = c.first;
    List.selectedRow = c.selected;
    // Input and result both travel through List, hence a fresh one for each case.
    KeepSelectedRowInView();
    EXPECT_EQ(List.firstRow, c.firstAfter);
    EXPECT_EQ(List.selectedRow, c.selectedAfter);
  }
  List = ListScreen{};
}

} // namespace

// The disc browser's rows as the parts of a folder arrive: a part is merged
// a slice at a time, held here after the first slices; until it is all in
// and shown, the rows on show stay as they were, and then they are the
// whole listing in order, with the selection where the player left it or
// where the browser put it.
#include "prepare/prepare.h"
#include "window/window.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Folders "set 10" to "set 300" and discs "disc 1.iso" to "disc 300.iso"
// (no disc where a set is), in the order the listing holds them.
std::vector<FolderEntry> Listing() {
  std::vector<FolderEntry> entries;
  for (int i = 1; i <= 300; ++i)
    entries.push_back(i % 10 ? FolderEntry{"disc " + std::to_string(i) + ".iso", false, std::uint64_t(i)}
                             : FolderEntry{"set " + std::to_string(i), true, 0});
  std::sort(entries.begin(), entries.end(), FolderEntryLess);
  return entries;
}

// The entries whose number leaves the remainder given by seven, sorted, as
// a part of the folder holds them: the parts interleave all through it.
std::vector<FolderEntry> Part(int remainder) {
  std::vector<FolderEntry> part;
  for (const FolderEntry& entry : Listing())
    if (std::stoi(entry.name.substr(entry.name.find(' ') + 1)) % 7 == remainder) part.push_back(entry);
  return part;
}

std::vector<std::string> Names(const BrowserRows& rows) {
  std::vector<std::string> names;
  for (const FolderEntry* entry : rows.shown) names.push_back(entry->name);
  return names;
}

// Takes the merges under way to their end, a slice at a time.
void MergeAll(BrowserRows& rows) {
  while (!rows.waiting.empty())
    if (MergeRows(rows, 16)) ShowMergedRows(rows);
}

class BrowserRowsTest : public testing::Test {
protected:
  void SetUp() override {
    List = ListScreen{};
    List.visibleRows = 10;
  }
  void TearDown() override { List = ListScreen{}; }
  // The player moves the selection by that many rows, and the view with it
  // where needed, as the window does.
  void Move(int rows) {
    List.selectedRow += rows;
    List.firstRow = std::clamp(List.firstRow, List.selectedRow - List.visibleRows + 1, List.selectedRow);
  }
};

TEST_F(BrowserRowsTest, APartMergedASliceAtATimeShowsOnceAllInAndTheSelectionStaysWithItsEntry) {
  std::vector<std::string> whole;
  for (const FolderEntry& entry : Listing()) whole.push_back(entry.name);

  BrowserRows rows;
  ShowRows(rows, Part(0), "");
  const std::vector<std::string> first = Names(rows);
  EXPECT_EQ(List.rowCount, int(first.size()));
  // The player scrolls down a page and a half; the view follows.
  Move(15);
  const int place = List.selectedRow - List.firstRow;
  AddRows(rows, Part(1));

  // Held after a slice: what is on show is what was, and the player goes on
  // moving in it.
  EXPECT_FALSE(MergeRows(rows, 16));
  EXPECT_EQ(Names(rows), first);
  EXPECT_EQ(List.rowCount, int(first.size()));
  Move(-2);
  const std::string chosen = rows.shown[size_t(List.selectedRow)]->name;
  const int placeNow = List.selectedRow - List.firstRow;
  EXPECT_NE(placeNow, place);

  // Another part comes during the merge; each is merged in turn.
  for (int remainder = 2; remainder < 7; ++remainder) AddRows(rows, Part(remainder));
  while (!MergeRows(rows, 16)) {
  }
  // All in, and on show once the window asks for it.
  EXPECT_EQ(Names(rows), first);
  ShowMergedRows(rows);
  EXPECT_GT(Names(rows).size(), first.size());
  EXPECT_LT(Names(rows).size(), whole.size());
  MergeAll(rows);
  EXPECT_EQ(Names(rows), whole);
  EXPECT_EQ(List.rowCount, int(whole.size()));
  EXPECT_EQ(rows.shown[size_t(List.selectedRow)]->name, chosen);
  EXPECT_EQ(List.selectedRow - List.firstRow, placeNow);
}

TEST_F(BrowserRowsTest, UntilThePlayerMovesTheTopStaysAndAnAskedFolderIsSelectedOnceItIsThere) {
  const std::vector<FolderEntry> listing = Listing();
  const struct {
    const char* name;
    std::string selectAfter;
    std::string selected; // once every part is in
    bool viewAtTop;       // else it moved with the asked folder once found
  } cases[] = {
      {"nothing asked", "", listing.front().name, true},
      {"a folder of a later part", "set 50", "set 50", false}, // 50 % 7 == 1
      {"a folder that never comes", "set 5", listing.front().name, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List = ListScreen{};
    List.visibleRows = 10;
    BrowserRows rows;
    ShowRows(rows, Part(0), c.selectAfter);
    for (int remainder = 1; remainder < 7; ++remainder) AddRows(rows, Part(remainder));
    MergeAll(rows);
    EXPECT_EQ(rows.shown[size_t(List.selectedRow)]->name, c.selected);
    EXPECT_EQ(List.firstRow == 0, c.viewAtTop);
  }
}

TEST_F(BrowserRowsTest, AFolderShownInsteadDropsTheMergeUnderWay) {
  BrowserRows rows;
  ShowRows(rows, Part(0), "");
  AddRows(rows, Part(1));
  EXPECT_FALSE(MergeRows(rows, 16));
  std::vector<FolderEntry> other = {{"other.iso", false, 1}};
  ShowRows(rows, other, "");
  MergeAll(rows);
  EXPECT_EQ(Names(rows), std::vector<std::string>{"other.iso"});
  EXPECT_EQ(List.rowCount, 1);
  EXPECT_EQ(FolderRow(rows, "set 70"), -1);
}

} // namespace

// The disc browser's view of a folder and its places, without a window: what
// is listed and in which order, what is left out (hidden entries, other
// files, special files, links that lead nowhere), folders that cannot be
// read, and the places offered as drives come and go.
#include "search/search.h"
#include "support/forked_child.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

namespace fs = std::filesystem;
using testing_support::MakeSocket;
using testing_support::TempDir;
using testing_support::WriteFile;

// The tests build small folder trees on the real file system, call ListDiscFolder and ListPlaces
// on them and compare the whole result, order included, with a written-out list. Rows and Labelled
// reduce entries and places to plain values, so that one comparison covers names, kinds, sizes and
// order. NaturalLess, which decides between names, and FileSizeText are checked from tables
// without touching the disk. The test of unreadable folders makes its calls in a child process
// under an unprivileged user, because root gets past permission bits.
struct Row {
  std::string name;
  bool folder;
  std::uint64_t bytes;
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this through the namespace it shares with Row; without it a failed comparison
// would print raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << (row.folder ? "folder " : "file ") << row.name << " " << row.bytes;
}

// The listing's own order is kept, so comparing the rows also checks the sorting.
std::vector<Row> Rows(const FolderListing& listing) {
  std::vector<Row> rows;
  for (const FolderEntry& entry : listing.entries) rows.push_back({entry.name, entry.folder, entry.bytes});
  return rows;
}

TEST(DiscFolder, ListsFoldersThenImagesInNaturalOrderAndNothingElse) {
  TempDir scratch;
  const fs::path folder = scratch.path / "games";
  // "a10" is made before "a9" and "Games" is capitalised, so neither creation order nor byte order
  // gives the expected list. "empty.iso" is a folder and must be listed as one in spite of its
  // ending.
  for (const char* name : {"Games", "a10", "a9", "b folder", ".hidden folder", "empty.iso"})
    fs::create_directories(folder / name);
  WriteFile(folder / "disc 10.iso", "0123456789");
  WriteFile(folder / "disc 9.ISO", "");
  WriteFile(folder / "Disc 1.chd", std::string(1500, 'x'));
  WriteFile(folder / "x.Iso", "abc");
  // These bytes are not valid UTF-8. The name must come through unchanged, and it sorts after the
  // ASCII names.
  WriteFile(folder / "\xff\xfe.iso", "a");
  for (const char* name : {"notes.txt", "image.iso.part", "iso", ".hidden.iso", "disc.isox"})
    WriteFile(folder / name, "");
  // A relative link target is resolved from the folder that holds the link, so this leads to
  // games/Games.
  fs::create_directory_symlink("Games", folder / "linked");
  // A link is listed under its own name with its target's size: 10 bytes here.
  fs::create_symlink("disc 10.iso", folder / "link.iso");
  fs::create_symlink("nowhere.iso", folder / "dangling.iso");
  // This link points at itself, so resolving it fails instead of ending at a file.
  fs::create_symlink("loop.iso", folder / "loop.iso");
  // The name fits, but the target is a device and not a regular file.
  fs::create_symlink("/dev/null", folder / "device.iso");
  // Opening a FIFO for reading waits for a writer, so a listing that opened its entries could hang
  // here.
  ASSERT_EQ(mkfifo((folder / "pipe.iso").c_str(), 0644), 0);
  MakeSocket(folder / "socket.iso");

  const FolderListing listing = ListDiscFolder(folder.string());
  EXPECT_TRUE(listing.readable);
  EXPECT_EQ(Rows(listing), (std::vector<Row>{{"a9", true, 0},
                                             {"a10", true, 0},
                                             {"b folder", true, 0},
                                             {"empty.iso", true, 0},
                                             {"Games", true, 0},
                                             {"linked", true, 0},
                                             {"Disc 1.chd", false, 1500},
                                             {"disc 9.ISO", false, 0},
                                             {"disc 10.iso", false, 10},
                                             {"link.iso", false, 10},
                                             {"x.Iso", false, 3},
                                             {"\xff\xfe.iso", false, 1}}));
}

TEST(DiscFolder, AFolderThatCannotBeReadListsAsUnreadable) {
  TempDir scratch;
  const fs::path locked = scratch.path / "locked";
  fs::create_directories(locked / "inside");
  fs::permissions(locked, fs::perms::owner_all);
  // The child runs as another user and must be able to enter and read the scratch folder; only
  // "locked" is meant to refuse it.
  fs::permissions(scratch.path, fs::perms::all);
  WriteFile(scratch.path / "file.iso", "");
  ASSERT_EQ(mkfifo((scratch.path / "pipe").c_str(), 0644), 0);
  const struct {
    const char* name;
    fs::path folder;
    bool readable;
  } cases[] = {{"the folder around them", scratch.path, true},
               {"missing", scratch.path / "missing", false},
               {"a file", scratch.path / "file.iso", false},
               {"a FIFO, which is not opened", scratch.path / "pipe", false},
               {"no permission", locked, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child can only hand back an exit status: 1 means readable, 0 unreadable with no entries,
    // and 2 unreadable but with entries left in the listing, which fails in either case.
    const int status = testing_support::RunInChild(
        [&] {
          const FolderListing listing = ListDiscFolder(c.folder.string());
          return listing.readable ? 1 : listing.entries.empty() ? 0 : 2;
        },
        testing_support::kUnprivilegedUid);
    EXPECT_EQ(status, c.readable ? 1 : 0);
  }
  // The same folder read from the test's own process shows that the refusal above came from the
  // permissions.
  EXPECT_TRUE(ListDiscFolder(locked.string()).readable) << "root reads it";
}

// Digit runs compare by value, so "x2y" comes before "x10" because 2 < 10, and "007" before "8".
// Equal values still need a fixed order, as in "01" before "1". The last pair has numbers too
// large for 64 bits.
TEST(DiscFolder, NaturalOrder) {
  const struct {
    std::string a, b;
  } ordered[] = {
      {"disc 9", "disc 10"},
      {"Disc 2", "disc 3"},
      {"a", "B"},
      {"a", "ab"},
      {"x2y", "x10"},
      {"007", "8"},
      {"01", "1"},
      {"A", "a"},
      {"z", "\xc3\xa9"},
      {"", "a"},
      {"v1.9", "v1.10"},
      {"99999999999999999999", "100000000000000000000"},
  };
  for (const auto& c : ordered) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_TRUE(NaturalLess(c.a, c.b));
    EXPECT_FALSE(NaturalLess(c.b, c.a));
  }
  // Sorting needs a strict order, in which nothing comes before itself.
  EXPECT_FALSE(NaturalLess("same", "same"));
}

// Units go up in steps of 1000, with one decimal only below ten. 999,960,000 bytes would round to
// 1000 MB, so the text moves up to "1.0 GB". The last case is the largest 64-bit value.
TEST(DiscFolder, FileSizeTexts) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},
               {1, "1 byte"},
               {999, "999 bytes"},
               {1000, "1.0 kB"},
               {1'500'000, "1.5 MB"},
               {734'003'200, "734 MB"},
               {4'700'000'000, "4.7 GB"},
               {999'960'000, "1.0 GB"},
               {~std::uint64_t(0), "18 EB"}};
  for (const auto& c : cases) EXPECT_EQ(FileSizeText(c.bytes), c.text) << c.bytes;
}

std::vector<std::pair<std::string, std::string>> Labelled(const std::vector<Place>& places) {
  std::vector<std::pair<std::string, std::string>> labelled;
  for (const Place& place : places) labelled.emplace_back(place.label, place.path);
  return labelled;
}

TEST(DiscFolder, PlacesAreTheFoldersThatExistAndFollowDrivesComingAndGoing) {
  TempDir scratch;
  // No retrodeck folder is made yet, so the first list has no entry for it.
  const fs::path home = scratch.path / "home", disc = scratch.path / "data" / "disc", root = scratch.path / "root";
  for (const fs::path& folder : {home / "Downloads", home / "Emulation/roms/ps2", disc, root})
    fs::create_directories(folder);
  const fs::path runMedia = scratch.path / "run/media", media = scratch.path / "media";
  fs::create_directories(runMedia / "player" / "SD card");
  // Another user's drive, which must not be offered to "player".
  fs::create_directories(runMedia / "someone else" / "Theirs");
  fs::create_directories(media / "player" / ".hidden");
  WriteFile(media / "player" / "not a drive", "");
  PlaceRoots roots{home.string(), disc.string(), "player", {runMedia.string(), media.string()}, root.string()};

  using Places = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Labelled(ListPlaces(roots)), (Places{{"Home", home.string()},
                                                 {"Downloads", (home / "Downloads").string()},
                                                 {"Disc folder", disc.string()},
                                                 {"EmuDeck PS2", (home / "Emulation/roms/ps2").string()},
                                                 {"SD card", (runMedia / "player" / "SD card").string()},
                                                 {"File system", root.string()}}));

  // A stick plugged in, the card taken out, RetroDECK installed.
  fs::create_directories(media / "player" / "USB stick");
  // This removes only an empty folder, which the card's folder is.
  fs::remove(runMedia / "player" / "SD card");
  fs::create_directories(home / "retrodeck/roms/ps2");
  EXPECT_EQ(Labelled(ListPlaces(roots)), (Places{{"Home", home.string()},
                                                 {"Downloads", (home / "Downloads").string()},
                                                 {"Disc folder", disc.string()},
                                                 {"EmuDeck PS2", (home / "Emulation/roms/ps2").string()},
                                                 {"RetroDECK PS2", (home / "retrodeck/roms/ps2").string()},
                                                 {"USB stick", (media / "player" / "USB stick").string()},
                                                 {"File system", root.string()}}));

  // No HOME, and a user name that would climb out of the media folder.
  roots.home.clear();
  roots.user = "../someone else";
  // Without a home, the four places below it go; with another user name, the stick under "player"
  // goes too.
  EXPECT_EQ(Labelled(ListPlaces(roots)), (Places{{"Disc folder", disc.string()}, {"File system", root.string()}}));
  // The same folder is offered once, under its first name.
  roots.discFolder = root.string();
  // Both remaining places now have the same path, and the earlier label wins.
  EXPECT_EQ(Labelled(ListPlaces(roots)), (Places{{"Disc folder", root.string()}}));
}

} // namespace

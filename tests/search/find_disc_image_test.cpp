// The disc search: its roots, PCSX2's game folders, the walk's rules and
// budget, the ranking, the check of at most 40 candidates, and the mount
// roots in a private mount namespace. Images of the size edges are sparse.
#include "core/state.h"
#include "disc/disc.h"
#include "search/search.h"
#include "support/iso_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

using testing_support::kDiscProbe;
// BRND_TEST_BINARY_DIR has to be a string literal, since it is joined to the literal after it. The
// program runs as a child where a test needs another working folder, a timeout or its own mount
// namespace around ListSearchRoots.
const std::string kPrintSearchRoots = BRND_TEST_BINARY_DIR "/tests/search/print-search-roots";

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
  // An empty optional unsets the variable, while an empty string sets it to empty; the search
  // tells the two apart. The old value is copied into a string before setenv runs, because the
  // pointer from getenv may not outlive the change.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }
  // Values go back in the order they were saved, so a name may stand once in a list; with a
  // repeated name the last restore would bring back the first new value, not the old one. Two
  // objects in one scope may share a name, as they are destroyed in reverse order.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working folder of the whole process until the end of the scope. Declare it after the
// TempDir it points into, so that the process has left the folder before the TempDir is destroyed.
class ScopedWorkingFolder {
public:
  explicit ScopedWorkingFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedWorkingFolder() { fs::current_path(saved_); }

private:
  fs::path saved_;
};

// For tests that look at candidates by name and size alone: the content is all zeros, so no disc
// could be read from it. Callers pass paths in folders that do not exist yet and rely on WriteFile
// to make them.
void MakeSparseFile(const fs::path& path, std::uintmax_t bytes) {
  testing_support::WriteFile(path, "");
  fs::resize_file(path, bytes);
}

// A small real image stretched (sparsely) to a size the search accepts.
void PlaceDisc(const fs::path& source, const fs::path& path, std::uintmax_t bytes = 500'000'000) {
  fs::create_directories(path.parent_path());
  fs::copy_file(source, path, fs::copy_options::overwrite_existing);
  // Growing the copy leaves the image's own data at the start and adds a hole of zeros behind it.
  // The default of 500,000,000 bytes is the smallest size at which the walk takes an .iso; callers
  // placing a .chd pass its lower limit of 200,000,000.
  fs::resize_file(path, bytes);
}

// Keeps the order of FindDiscCandidates and drops the name hints. The entry count is copied out
// after the loop, once the search has filled it in, and a null pointer means the caller does not
// want it.
std::vector<std::string> CandidatePaths(const std::vector<std::string>& roots, std::int32_t* entries = nullptr) {
  std::int32_t entriesChecked = 0;
  std::vector<std::string> paths;
  for (const DiscCandidate& candidate : FindDiscCandidates(roots, entriesChecked)) paths.push_back(candidate.path);
  if (entries) *entries = entriesChecked;
  return paths;
}

std::vector<std::string> Sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// The folders of the player's home that the search walks, in its order.
std::vector<std::string> HomeRoots(const std::string& home) {
  return {home + "/Downloads",          home + "/Documents", home + "/Desktop", home + "/Emulation/roms/ps2",
          home + "/retrodeck/roms/ps2", home + "/ROMs/ps2",  home + "/roms/ps2"};
}

// Each newline closes a line, and text after the last one is dropped: "a\nb\n" gives "a" and "b",
// but "a\nb" gives just "a". Empty lines are kept as empty strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The two images are costly enough to share, so they are made once per suite and treated as
// read-only by the tests, which work on copies. What a test can leave behind, the open disc image
// and changes to the global Startup, is undone after each one.
class Search : public ::testing::Test {
protected:
  // Runs again for MountRoots, which inherits it, after the Search suite has been torn down. The
  // pointers are therefore assigned afresh here and must not be used between suites.
  static void SetUpTestSuite() {
    folder = new TempDir;
    // The two images differ in the boot file named in SYSTEM.CNF: the search accepts SCUS_913.70
    // and refuses SLES_580.44. That one file is enough for the check.
    supported = new fs::path(
        testing_iso::MakeDisc(folder->path, "supported", {{"SYSTEM.CNF", testing_iso::SystemCnf("SCUS_913.70")}}));
    wrong = new fs::path(
        testing_iso::MakeDisc(folder->path, "wrong", {{"SYSTEM.CNF", testing_iso::SystemCnf("SLES_580.44")}}));
  }
  static void TearDownTestSuite() {
    CloseDiscImage();
    delete supported;
    delete wrong;
    delete folder;
  }
  void SetUp() override { savedStartup = Startup; }
  void TearDown() override {
    // FindDiscImage leaves the last image it tried open, whether or not it was accepted, so
    // without this the next test would start with a disc already open.
    CloseDiscImage();
    Startup = savedStartup;
  }

  StartupState savedStartup;
  static TempDir* folder;
  static fs::path* supported;
  static fs::path* wrong;
};

TempDir* Search::folder;
fs::path* Search::supported;
fs::path* Search::wrong;

// The variable replaces the whole list instead of adding to it: HOME is set as well, yet none of
// its folders appear.
TEST_F(Search, OnlyTheNamedFolderWhenDiscSearchOnlyIsSet) {
  {
    ScopedEnvironment env{{"BRND_DISCSEARCH_ONLY", "/some/folder"}, {"HOME", "/home/player"}};
    EXPECT_EQ(ListSearchRoots(), std::vector<std::string>{"/some/folder"});
  }
  {
    // Set but empty still counts as set. It gives one root with an empty name, which yields no
    // entries, so this is the way to switch the search off without falling back to the usual
    // folders.
    ScopedEnvironment env{{"BRND_DISCSEARCH_ONLY", ""}};
    EXPECT_EQ(ListSearchRoots(), std::vector<std::string>{""});
    Startup.DebugLog = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(FindDiscImage(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[main] disc search: 0 entries checked, 0 candidate images\n");
  }
}

TEST_F(Search, RootsInOrderWithHomePackageAndPcsx2Folders) {
  TempDir work;
  const std::string home = (work.path / "home").string();
  const std::string package = (work.path / "package").string();
  const fs::path cwd = work.path / "cwd";
  fs::create_directories(cwd);
  // The Paths key under [UI] is a decoy that must not show up. Within [GameList] both Paths and
  // RecursivePaths count, and in the expected list this file's folders come before those of the
  // Flatpak file below.
  testing_support::WriteFile(home + "/.config/PCSX2/inis/PCSX2.ini",
                             "[UI]\nPaths = /not/this\n[GameList]\nPaths = /games/ps2\nRecursivePaths = /mnt/roms\n");
  testing_support::WriteFile(home + "/.var/app/net.pcsx2.PCSX2/config/PCSX2/inis/PCSX2.ini",
                             "[GameList]\r\nRecursivePaths = /flatpak/roms\r\n");
  ScopedWorkingFolder inCwd(cwd);
  // Read back after the change, because the system may report the folder under a resolved name
  // that differs from work.path when a link lies on the way.
  const std::string cwdString = fs::current_path().string();

  ScopedEnvironment env{{"BRND_DISCSEARCH_ONLY", std::nullopt}, {"HOME", home}, {"BRND_INSTALL_DIR", package}};
  // A decoy: BRND_INSTALL_DIR takes precedence over Startup.PackageDir when it is not empty, so
  // this path must not appear among the roots.
  Startup.PackageDir = "/unused/when/install/dir/is/set";
  std::vector<std::string> expected = {cwdString + "/disc", package + "/disc", package, "."};
  for (const std::string& root : HomeRoots(home)) expected.push_back(root);
  for (const char* root : {"/games/ps2", "/mnt/roms", "/flatpak/roms"}) expected.push_back(root);
  std::vector<std::string> roots = ListSearchRoots();
  // Guards the iterator arithmetic below, which would run past the end of a shorter list. The
  // comparison covers just the front of the list, since the drives mounted on the machine add an
  // unknown number of roots.
  ASSERT_GE(roots.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.begin() + long(expected.size())), expected);
  // What follows comes from the machine's own mount roots.
  for (std::size_t i = expected.size(); i < roots.size(); ++i)
    EXPECT_TRUE(roots[i].starts_with("/run/media/") || roots[i].starts_with("/media/")) << roots[i];
}

TEST_F(Search, PackageFolderFallsBackAndEmptyHomeAddsNothing) {
  TempDir work;
  // The root list drops duplicates here by comparing spellings, so the package path must match
  // what the system reports as the working folder; a link in the temporary path would otherwise
  // leave two disc folders in the list.
  const fs::path package = fs::canonical(work.path);
  ScopedWorkingFolder inPackage(package);
  Startup.PackageDir = package;
  // HOME set to empty and HOME unset must behave alike. Both would otherwise risk roots such as
  // "/Downloads", built from an empty home.
  for (const std::optional<std::string>& home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnvironment env{{"BRND_DISCSEARCH_ONLY", std::nullopt}, {"HOME", home}, {"BRND_INSTALL_DIR", ""}};
    std::vector<std::string> roots = ListSearchRoots();
    ASSERT_GE(roots.size(), 3u);
    // The working folder is the package folder, so its disc folder comes once.
    EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.begin() + 3),
              (std::vector<std::string>{package.string() + "/disc", package.string(), "."}));
    for (std::size_t i = 3; i < roots.size(); ++i)
      EXPECT_TRUE(roots[i].starts_with("/run/media/") || roots[i].starts_with("/media/")) << roots[i];
  }

  // Walked in that order, an image in disc/ is seen from two roots; "." is
  // the package folder again and is skipped.
  MakeSparseFile(package / "disc" / "game.iso", 600'000'000);
  ScopedEnvironment env{{"BRND_DISCSEARCH_ONLY", std::nullopt}, {"HOME", ""}, {"BRND_INSTALL_DIR", ""}};
  std::vector<std::string> inPackageFolder;
  // Images on drives mounted on the machine may be found too, so paths outside the package folder
  // are left out of the comparison.
  for (const std::string& path : CandidatePaths(ListSearchRoots()))
    if (path.starts_with(package.string())) inPackageFolder.push_back(path);
  EXPECT_EQ(inPackageFolder,
            (std::vector<std::string>{package.string() + "/disc/game.iso", package.string() + "/disc/game.iso"}));
}

TEST_F(Search, Pcsx2GameListSectionAndKeys) {
  struct Case {
    const char* what;
    std::string ini;
    std::vector<std::string> folders;
  };
  // "Comment=" takes 8 characters and the filling 4087, which makes 4095 in all. The reader's
  // piece ends there, so the "Paths = /piece" that follows on the same line starts a new piece and
  // is taken as a key. The number has to follow the reader's piece length if that changes.
  const std::string longComment = "Comment=" + std::string(4095 - 8, 'x');
  // Among the rules fixed here: section and key names match by case, a key must start its line,
  // and an empty value adds nothing. Spaces around a value are trimmed but those inside it stay,
  // so "  /with space  " becomes "/with space".
  const std::vector<Case> cases = {
      {"both keys in [GameList]",
       "[GameList]\nPaths = /games/ps2\nRecursivePaths = /mnt/roms\n",
       {"/games/ps2", "/mnt/roms"}},
      {"other section and lower-case keys", "[Folders]\nPaths = /a\n[GameList]\npaths = /b\nrecursivepaths = /c\n", {}},
      {"section ends at the next one", "[GameList]\nPaths = /a\n\n[UI]\nPaths = /b\n", {"/a"}},
      {"empty lines keep the section", "[GameList]\n\n\nPaths=/a\n", {"/a"}},
      {"CR, LF and trailing spaces trimmed", "[GameList]  \r\nPaths =   /with space  \r\n", {"/with space"}},
      {"key with leading spaces, empty value, no equals",
       "[GameList]\n  Paths = /a\nPaths =   \nPaths\nRecursivePaths=/b\n",
       {"/b"}},
      {"value keeps later equals signs", "[GameList]\nPaths = /a=b\n", {"/a=b"}},
      {"a long line is read in pieces", "[GameList]\n" + longComment + "Paths = /piece\n", {"/piece"}},
  };
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::WriteFile(work.path / "PCSX2.ini", c.ini);
    // The list starts with an entry to show that the reader appends and leaves earlier folders in
    // place.
    std::vector<std::string> list = {"/already"};
    ReadPcsx2GameList((work.path / "PCSX2.ini").string(), list);
    std::vector<std::string> expected = {"/already"};
    expected.insert(expected.end(), c.folders.begin(), c.folders.end());
    EXPECT_EQ(list, expected);
  }
  std::vector<std::string> list;
  // A missing file is the normal case of a player without PCSX2: the list stays as it was and
  // nothing is reported through it.
  ReadPcsx2GameList((work.path / "missing.ini").string(), list);
  EXPECT_TRUE(list.empty());
}

// Run in a child with a short timeout: a reader that waits on a FIFO or reads
// /dev/zero never returns.
TEST_F(Search, Pcsx2IniIsReadOnlyAsARegularFileOfBoundedSize) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> folders;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& ini) { ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0); }, {}},
      {"a link to /dev/zero", [](const fs::path& ini) { fs::create_symlink("/dev/zero", ini); }, {}},
      {"a folder", [](const fs::path& ini) { fs::create_directories(ini); }, {}},
      {"a sparse 1 GiB file, read only at its start",
       [](const fs::path& ini) {
         // The file begins with a valid folder, is stretched to 1,073,741,824 bytes, and then gets
         // a second folder appended at its very end. Finding /first but not /beyond shows that the
         // reader stops long before the end.
         testing_support::WriteFile(ini, "[GameList]\nPaths = /first\n");
         fs::resize_file(ini, std::uintmax_t(1) << 30);
         std::ofstream(ini, std::ios::app) << "\nPaths = /beyond\n";
       },
       {"/first"}},
      {"a link to a regular file",
       [](const fs::path& ini) {
         testing_support::WriteFile(ini.string() + ".real", "[GameList]\nPaths = /linked\n");
         fs::create_symlink(ini.string() + ".real", ini);
       },
       {"/linked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    const std::string home = fs::canonical(work.path).string();
    // The same odd file goes into both places PCSX2 keeps its settings, the plain one and the
    // Flatpak one, so each is tested for every case.
    for (const char* place : {"/.config/PCSX2/inis", "/.var/app/net.pcsx2.PCSX2/config/PCSX2/inis"}) {
      fs::create_directories(home + place);
      c.make(home + place + "/PCSX2.ini");
    }
    testing_support::ProcessOptions options;
    options.envEdit = {{"BRND_DISCSEARCH_ONLY", std::nullopt}, {"HOME", home}, {"BRND_INSTALL_DIR", home}};
    // Home, package folder and working folder are all the same here, so the working folder's disc
    // folder and the package's fall together and the list begins with three roots instead of four.
    options.workingDir = home;
    options.timeoutSeconds = 60;
    const auto run = testing_support::RunProcess({kPrintSearchRoots}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> expected = {home + "/disc", home, "."};
    for (const std::string& root : HomeRoots(home)) expected.push_back(root);
    // Once for each of the two settings files: folders named by both are listed twice, not merged.
    for (int copy = 0; copy < 2; ++copy) expected.insert(expected.end(), c.folders.begin(), c.folders.end());
    const std::vector<std::string> roots = Lines(run.out);
    ASSERT_GE(roots.size(), expected.size()) << run.out;
    EXPECT_EQ(std::vector<std::string>(roots.begin(), roots.begin() + long(expected.size())), expected);
  }
}

// A .chd counts from 200,000,000 bytes and an .iso from 500,000,000, both up to 9,000,000,000
// inclusive, so 300,000,000 bytes is enough for mid.chd but not for mid.iso. The extension matches
// in either case. A hidden file is taken, but hidden folders are not entered, and a/b is the
// deepest level looked at.
TEST_F(Search, WalkAcceptsPlausibleImagesDownToTwoFolderLevels) {
  TempDir work;
  const fs::path root = fs::canonical(work.path);
  const std::vector<std::pair<std::string, std::uintmax_t>> files = {
      {"small.chd", 150'000'000},       {"edge.chd", 200'000'000},         {"mid.chd", 300'000'000},
      {"mid.iso", 300'000'000},         {"edge.iso", 500'000'000},         {"top.iso", 9'000'000'000},
      {"over.iso", 9'000'000'001},      {"over.chd", 9'000'000'001},       {"GAME.ISO", 600'000'000},
      {"game.iso.part", 600'000'000},   {"noextension", 600'000'000},      {".game.iso", 600'000'000},
      {"a/b/deep.iso", 600'000'000},    {"a/b/c/deeper.iso", 600'000'000}, {".hidden/h.iso", 600'000'000},
      {"a/.hidden/h.iso", 600'000'000},
  };
  for (const auto& [name, bytes] : files) MakeSparseFile(root / name, bytes);
  // A link to a file is followed and judged by its target's size. A link to a folder met during
  // the walk is not entered, or deep.iso would appear again under linked-folder/b, and a dangling
  // link is passed over.
  fs::create_symlink(root / "edge.iso", root / "link.iso");
  fs::create_symlink(root / "a", root / "linked-folder");
  fs::create_symlink(root / "missing.iso", root / "dangling.iso");

  std::vector<std::string> expected;
  for (const char* name :
       {".game.iso", "GAME.ISO", "a/b/deep.iso", "edge.chd", "edge.iso", "link.iso", "mid.chd", "top.iso"})
    expected.push_back((root / name).string());
  EXPECT_EQ(Sorted(CandidatePaths({root.string()})), Sorted(expected));
}

TEST_F(Search, SameFolderThroughALinkIsWalkedOnce) {
  TempDir work;
  const fs::path root = fs::canonical(work.path);
  MakeSparseFile(root / "images" / "game.iso", 600'000'000);
  fs::create_symlink(root / "images", root / "link");
  std::int32_t entries = 0;
  // The link comes first, yet the path found is the real one, so roots are resolved before they
  // are walked. The next two name the same folder again, and the last two are a file and a missing
  // path, which are skipped.
  EXPECT_EQ(CandidatePaths({(root / "link").string(), (root / "images").string(), (root / "images/.").string(),
                            (root / "images/game.iso").string(), (root / "gone").string()},
                           &entries),
            std::vector<std::string>{(root / "images/game.iso").string()});
  // The one entry is game.iso, counted once: repeated and unusable roots cost nothing.
  EXPECT_EQ(entries, 1);
}

TEST_F(Search, NameHintsRankFirstAndKeepTheWalkOrderOtherwise) {
  TempDir work;
  const fs::path root = fs::canonical(work.path);
  // Each file has a folder of its own, passed as a separate root, so the walk order is set by the
  // list and not by how the file system lists a folder.
  const std::vector<std::string> names = {"r1/game.chd", "r2/Harrowfield (USA).chd", "r3/other.iso",
                                          "r4/SCUS-91370.iso", "r5/my-BRND-copy.iso"};
  std::vector<std::string> roots;
  for (const std::string& name : names) {
    MakeSparseFile(root / name, 600'000'000);
    roots.push_back((root / name).parent_path().string());
  }
  std::int32_t entriesChecked = 0;
  // Called directly because CandidatePaths drops the name hints. The ranking must be stable: the
  // hinted r2, r4 and r5 move to the front, and r1 and r3 keep their order behind them.
  const std::vector<DiscCandidate> candidates = FindDiscCandidates(roots, entriesChecked);
  ASSERT_EQ(candidates.size(), 5u);
  const std::vector<std::pair<bool, std::string>> expected = {{true, "r2/Harrowfield (USA).chd"},
                                                              {true, "r4/SCUS-91370.iso"},
                                                              {true, "r5/my-BRND-copy.iso"},
                                                              {false, "r1/game.chd"},
                                                              {false, "r3/other.iso"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(candidates[i].nameHint, expected[i].first) << i;
    EXPECT_EQ(candidates[i].path, (root / expected[i].second).string());
  }
}

// The names have no extension, so the files use up the walk's budget without becoming candidates.
void MakeEmptyFiles(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) testing_support::WriteFile(folder / ("f" + std::to_string(i)), "");
}

TEST_F(Search, EachRootHasABudgetOfTwentyThousandEntries) {
  TempDir work;
  const fs::path root = fs::canonical(work.path);
  // 20,000 fillers and the folder "a" make one entry too many, so a/b/game.iso
  // is never reached whichever the listing puts last.
  MakeEmptyFiles(root / "full", 20'000);
  MakeSparseFile(root / "full" / "a" / "b" / "game.iso", 600'000'000);
  // 19,999 fillers and the image make exactly the budget.
  MakeEmptyFiles(root / "exact", 19'999);
  MakeSparseFile(root / "exact" / "game.iso", 600'000'000);
  MakeSparseFile(root / "later" / "game.iso", 600'000'000);

  std::int32_t entries = 0;
  EXPECT_EQ(CandidatePaths({(root / "full").string(), (root / "exact").string(), (root / "later").string()}, &entries),
            (std::vector<std::string>{(root / "exact/game.iso").string(), (root / "later/game.iso").string()}));
  // The walk of "full" stops at 20,000, "exact" adds 19,999 fillers and its image, and "later"
  // adds 1: 20,000 + 20,000 + 1. A budget used up in one root takes nothing from the next.
  EXPECT_EQ(entries, 40'001);
}

TEST_F(Search, CrowdedDownloadsDoNotHideTheRomFolder) {
  TempDir work;
  const fs::path home = fs::canonical(work.path) / "home";
  const fs::path package = fs::canonical(work.path) / "package";
  fs::create_directories(package);
  MakeEmptyFiles(home / "Downloads" / "photos", 20'000);
  const fs::path image = home / "Emulation" / "roms" / "ps2" / "harrowfield.iso";
  // The name carries a hint, so an image without one on a drive of the machine cannot be ranked
  // before it.
  PlaceDisc(*supported, image);
  ScopedWorkingFolder inPackage(package);
  ScopedEnvironment env{
      {"BRND_DISCSEARCH_ONLY", std::nullopt}, {"HOME", home.string()}, {"BRND_INSTALL_DIR", package.string()}};
  EXPECT_EQ(FindDiscImage(), image.string());
}

TEST_F(Search, TopOfARootIsWalkedBeforeItsSubfolders) {
  TempDir work;
  const fs::path root = fs::canonical(work.path);
  MakeEmptyFiles(root / "photos", 20'000);
  // Rename the image until the listing puts the crowded folder first, the
  // order in which a walk that goes deep first misses the image.
  const auto listedFirst = [&] {
    // The root holds at least the photos folder when this runs, so the iterator has a first entry
    // to read.
    fs::directory_iterator it(root);
    return it->path().filename().string();
  };
  fs::path image = root / "game-0.iso";
  PlaceDisc(*supported, image);
  for (int i = 1; i < 100 && listedFirst() != "photos"; ++i) {
    const fs::path renamed = root / ("game-" + std::to_string(i) + ".iso");
    fs::rename(image, renamed);
    image = renamed;
  }
  // If no name brought the crowded folder to the front, the test stops here, since passing with
  // the image listed first would prove nothing about the order of the walk.
  ASSERT_EQ(listedFirst(), "photos");
  ScopedEnvironment only{{"BRND_DISCSEARCH_ONLY", root.string()}};
  EXPECT_EQ(FindDiscImage(), image.string());

  // Without a budget in play, images still come level by level.
  TempDir levels;
  const fs::path top = fs::canonical(levels.path);
  for (const char* name : {"a/b/deep.iso", "a/mid.iso", "z/mid.iso", "top.iso"})
    MakeSparseFile(top / name, 600'000'000);
  const std::vector<std::string> found = CandidatePaths({top.string()});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found.front(), (top / "top.iso").string());
  // Both lie one level down, and which of the two folders is listed first depends on the file
  // system, so the pair is compared sorted. The first and last places are fixed by the level.
  EXPECT_EQ(Sorted({found[1], found[2]}), Sorted({(top / "a/mid.iso").string(), (top / "z/mid.iso").string()}));
  EXPECT_EQ(found.back(), (top / "a/b/deep.iso").string());
}

TEST_F(Search, ImagesAreCheckedInRankOrderAndAtMostForty) {
  TempDir work;
  const fs::path home = fs::canonical(work.path) / "home";
  const fs::path package = fs::canonical(work.path) / "package";
  // Compressed images, padded to a plausible size; libchdr ignores the padding.
  const fs::path chd = testing_iso::MakeDvdChd(*supported, work.path / "supported.chd");
  // The package folder is walked before Downloads, but this name has no hint, so this good image
  // ranks behind the two hinted ones. The wrong disc among those is refused, in whichever order
  // Downloads lists them.
  PlaceDisc(chd, package / "game.chd", 200'000'000);
  PlaceDisc(chd, home / "Downloads" / "Harrowfield (USA).chd", 200'000'000);
  PlaceDisc(*wrong, home / "Downloads" / "harrowfield-europe.iso");
  ScopedWorkingFolder inPackage(package);
  ScopedEnvironment env{
      {"BRND_DISCSEARCH_ONLY", std::nullopt}, {"HOME", home.string()}, {"BRND_INSTALL_DIR", package.string()}};
  Startup.DebugLog = true;
  testing::internal::CaptureStderr();
  const std::string found = FindDiscImage();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, (home / "Downloads" / "Harrowfield (USA).chd").string());
  // Searched for as a part of the log, because the entry count in the summary depends on the
  // drives mounted on the machine.
  EXPECT_NE(log.find("[main] disc found: " + found + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[main] disc search: "), std::string::npos) << log;
  EXPECT_EQ(ReadBootFileName(), "SCUS_913.70") << "the found image stays open";

  // Forty wrong discs with name hints rank before the right one.
  const fs::path many = fs::canonical(work.path) / "many";
  for (int i = 0; i < 40; ++i) PlaceDisc(*wrong, many / ("harrowfield-" + std::to_string(i) + ".iso"));
  // With no hint in its name this image is the forty-first candidate, one past the limit, so it is
  // listed but not opened.
  PlaceDisc(*supported, many / "game.iso");
  ScopedEnvironment only{{"BRND_DISCSEARCH_ONLY", many.string()}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(FindDiscImage(), "");
  // The whole output is compared, which also shows that no "disc found" line was written. The
  // summary counts the 41 candidates listed, not the 40 checked.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[main] disc search: 41 entries checked, 41 candidate images\n");
  EXPECT_EQ(ReadBootFileName(), "SLES_580.44") << "the last candidate tried stays open";

  // With 39 wrong discs left, the good image is the fortieth and falls just inside the limit.
  fs::remove(many / "harrowfield-0.iso");
  Startup.DebugLog = false;
  EXPECT_EQ(FindDiscImage(), (many / "game.iso").string());
}

TEST_F(Search, DiscProbeSearchPrintsThePathOrNothing) {
  TempDir work;
  const fs::path root = fs::canonical(work.path);
  PlaceDisc(*supported, root / "a" / "b" / "Harrowfield.iso");
  testing_support::ProcessOptions options;
  options.envEdit = {{"BRND_DISCSEARCH_ONLY", root.string()}, {"BRND_LAUNCHER_LOG", "1"}};
  auto found = testing_support::RunProcess({kDiscProbe, "--search"}, options);
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, (root / "a/b/Harrowfield.iso").string() + "\n");
  // The three entries are the folders a and b and the image itself: folders count towards the
  // budget too.
  EXPECT_NE(found.err.find("[main] disc search: 3 entries checked, 1 candidate images\n"), std::string::npos)
      << found.err;

  // Replaces the whole list of edits, so the log setting from the first run is gone as well. When
  // nothing is found the probe prints nothing and exits with 1, which callers can test for.
  options.envEdit = {{"BRND_DISCSEARCH_ONLY", ""}};
  auto none = testing_support::RunProcess({kDiscProbe, "--search"}, options);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "");
}

// Removable drives: /run/media and /media are replaced by empty tmpfs
// mounts in a private mount namespace, so the test sees only its own drives.
class MountRoots : public Search {
protected:
  void SetUp() override {
    // Comes before the check that can fail: GoogleTest runs TearDown even after a fatal failure in
    // SetUp, and TearDown copies savedStartup back into Startup.
    Search::SetUp();
    auto probe = testing_support::RunProcess({"unshare", "-m", "true"});
    ASSERT_EQ(probe.exitCode, 0) << "These tests need a private mount namespace (unshare -m, as root) for the "
                                    "/run/media and /media roots: "
                                 << probe.err;
  }

  // Runs command in a namespace whose /media and /run/media are empty tmpfs
  // folders prepared by setup.
  static testing_support::ProcessResult InNamespace(const std::string& setup, const std::string& command,
                                                    const testing_support::ProcessOptions& options) {
    // A failing mount or setup step ends the script before the command runs. Where /run/media does
    // not exist, a tmpfs covers /run first, so that the new folder is made there and not on the
    // machine itself. The strings are pasted into the shell text, so callers must quote paths with
    // ShellWord. With exec the command takes the shell's place and its exit code is the one
    // returned.
    const std::string script = "set -e; mount -t tmpfs tmpfs /media; "
                               "if [ -d /run/media ]; then mount -t tmpfs tmpfs /run/media; "
                               "else mount -t tmpfs tmpfs /run; mkdir /run/media; fi; " +
                               setup + "; exec " + command;
    return testing_support::RunProcess({"unshare", "-m", "sh", "-c", script}, options);
  }
};

TEST_F(MountRoots, DrivesDirectlyAndPerUserAreSearched) {
  TempDir work;
  testing_support::ProcessOptions options;
  options.envEdit = {
      {"BRND_DISCSEARCH_ONLY", std::nullopt}, {"HOME", ""}, {"BRND_INSTALL_DIR", fs::canonical(work.path).string()}};
  options.workingDir = work.path;
  auto run =
      InNamespace("mkdir -p /run/media/deck/SD /media/USB", testing_support::ShellWord(kPrintSearchRoots), options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string package = fs::canonical(work.path).string();
  // A folder directly under /run/media may be a drive or a user's folder of drives, so deck is
  // listed as a drive and deck/SD as one below it. The ROM folders are listed without having been
  // created; the walk skips those that are missing.
  EXPECT_EQ(Lines(run.out),
            (std::vector<std::string>{package + "/disc", package, ".", "/run/media/deck/Emulation/roms/ps2",
                                      "/run/media/deck/retrodeck/roms/ps2", "/run/media/deck/SD/Emulation/roms/ps2",
                                      "/run/media/deck/SD/retrodeck/roms/ps2", "/media/USB/Emulation/roms/ps2",
                                      "/media/USB/retrodeck/roms/ps2"}));

  const std::string sdFolder = "/run/media/deck/SD/Emulation/roms/ps2";
  const std::string usbFolder = "/media/USB/retrodeck/roms/ps2";
  const std::string copy = "cp " + testing_support::ShellWord(supported->string()) + " ";
  // A new namespace starts with empty mounts, so the folders are made again. Both drives get the
  // same good image, stretched to the smallest accepted .iso size.
  auto search =
      InNamespace("mkdir -p " + sdFolder + " " + usbFolder + "; " + copy + usbFolder + "/a.iso; " + copy + sdFolder +
                      "/b.iso; truncate -s 500000000 " + usbFolder + "/a.iso " + sdFolder + "/b.iso",
                  testing_support::ShellWord(kDiscProbe) + " --search", options);
  EXPECT_EQ(search.exitCode, 0) << search.err;
  // Neither name has a hint, so the order of the roots decides: /run/media comes before /media,
  // and b.iso wins although a.iso sorts first by name.
  EXPECT_EQ(search.out, sdFolder + "/b.iso\n");
}

} // namespace

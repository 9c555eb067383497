// Where the player's data goes: where it already is (the package folder,
// then the per-user folder, then a working folder of the player's own that
// holds a prepared game); only when none holds data, the package folder
// when the player may write there, else the per-user folder. And the older
// "build" layout inside it.
#include "core/data_folders.h"
#include "core/exit_codes.h"
#include "core/state.h"
#include "support/forked_child.h"
#include "support/launcher_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testing_launcher;
using testing_support::kUnprivilegedUid;
using testing_support::RunInChild;
using testing_support::WriteFile;

// Every path under a folder, relative to it, sorted.
std::vector<std::string> TreeOf(const fs::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    paths.push_back(entry.path().lexically_relative(folder).string());
  std::ranges::sort(paths);
  return paths;
}

// Gives a tree to a user, as if that user had made it.
void GiveTo(const fs::path& top, unsigned uid) {
  ASSERT_EQ(chown(top.c_str(), uid, uid), 0) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

class DataFolder : public ::testing::Test {
protected:
  Scratch scratch;
  fs::path package = scratch.path / "pkg";
  fs::path home = scratch.path / "home";
  fs::path perUser = home / ".local" / "share" / "Brindlecast";
  fs::path out = scratch.path / "out"; // writable for everyone, for the record
  fs::path record = out / "record.txt";

  void SetUp() override {
    MakePackage(package);
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
    fs::create_directories(home);
  }

  ProcessOptions Options(const fs::path& start, std::optional<unsigned> uid = std::nullopt) const {
    ProcessOptions options = LauncherOptions(start, record);
    options.envEdit["HOME"] = home.string();
    options.runAsUid = uid;
    return options;
  }
  ProcessResult Start(const fs::path& start, std::optional<unsigned> uid = std::nullopt) {
    return RunLauncher(package / "launcher", {}, Options(start, uid));
  }
  // Whether the log in dataDir has the line that names dataDir as the data
  // folder of a run.
  bool SettledOn(const fs::path& dataDir) const {
    const std::vector<std::string> lines = LogLines(dataDir / "data" / "logs" / "launcher.log");
    const std::string line = "Launcher " + (package / "launcher").string() + ", data folder " + dataDir.string();
    return std::ranges::find(lines, line) != lines.end();
  }
};

// Wherever the player starts the launcher from (the package folder, a menu
// entry's or Steam's working folder, a terminal elsewhere, a relative path),
// the data stays where it is, and the start folder is not written.
TEST_F(DataFolder, StaysInThePackageWhereverTheLauncherIsStarted) {
  const struct {
    const char* name;
    fs::path start;
    std::vector<std::string> entries; // folders made in the start folder
    std::string launcher;             // as typed in the start folder; empty: the absolute path
  } cases[] = {
      {"the package folder", package, {}, ""},
      {"the package folder, as ./launcher", package, {}, "./launcher"},
      {"HOME", home, {}, ""},
      {"another folder, as a relative path", scratch.path / "elsewhere", {}, "../pkg/launcher"},
      {"folders of the same names, someone else's", scratch.path / "common", {"data", "saves", "build"}, ""},
      {"the player's folder with an older version's game cache", scratch.path / "older", {"data/game-cache"}, ""},
  };
  const fs::path game = InstallGame(package / "data" / "game-cache");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    fs::create_directories(c.start);
    for (const std::string& entry : c.entries) fs::create_directories(c.start / entry);
    const std::vector<std::string> before = TreeOf(c.start);
    const fs::path launcher = c.launcher.empty() ? package / "launcher" : fs::path(c.launcher);
    const ProcessResult result = RunLauncher(launcher, {}, Options(c.start));
    EXPECT_EQ(result.exitCode, 42) << result.err;
    const GameRecord seen = ReadRecord(record);
    EXPECT_EQ(seen.args, (std::vector<std::string>{game.string(), "--data-dir", package.string()}));
    EXPECT_EQ(seen.cwd, package.string());
    if (c.start != package) {
      EXPECT_EQ(TreeOf(c.start), before) << "the start folder was written";
    }
    EXPECT_FALSE(fs::exists(home / ".local"));
  }
  // Nothing was written to test the folder.
  for (const std::string& name : TreeOf(package)) EXPECT_FALSE(name.starts_with(".brnd")) << name;
}

// A folder that holds a prepared game of an older version's rule is the
// data folder only when it and every folder down to the game cache are the
// player's own: in a folder others may write to, anyone could have planted
// the record that names the program the launcher would start.
TEST_F(DataFolder, TakesAWorkingFolderWithAGameOnlyWhenItIsThePlayersOwn) {
  const fs::path start = scratch.path / "start";
  const fs::path ran = out / "planted-program-ran";
  const unsigned nobody = kUnprivilegedUid;
  const struct {
    const char* name;
    unsigned mode, group;              // of the start folder, root's
    std::optional<unsigned> plantedBy; // who made data/ and everything in it
    std::function<void()> alter;       // after the game is in place
    bool used;
  } cases[] = {
      {"the player's own", 0755, 0, {}, nullptr, true},
      {"the player's own, writable by the owner's own group", 0775, 0, {}, nullptr, true},
      {"a folder of mode 1777 where another user planted the game", 01777, 0, nobody, nullptr, false},
      {"another user's folder", 0755, 0, {}, [&] { GiveTo(start, nobody); }, false},
      {"the player's folder with another user's data in it",
       0755,
       0,
       {},
       [&] { GiveTo(start / "data", nobody); },
       false},
      {"a game cache that others may write to",
       0755,
       0,
       {},
       [&] { fs::permissions(start / "data" / "game-cache", fs::perms::all); },
       false},
      {"writable by a group of several", 0775, nobody, {}, nullptr, false},
  };
  // The planted program: a script of the record's size, under the key the
  // package publishes in builder/contract.json.
  const std::string script = "#!/bin/sh\necho ran > " + ran.string() + "\n";
  const std::string currentJson = "{\"buildKey\":\"" + kBuildKey + "\",\"exe\":\"builds/evil/harrowfield\"," +
                                  "\"exeBytes\":" + std::to_string(script.size()) + "}\n";
  const auto plant = [&] {
    try {
      WriteFile(start / "data" / "game-cache" / "builds" / "evil" / "harrowfield", script, 0755);
      WriteFile(start / "data" / "game-cache" / "current.json", currentJson);
      return 0;
    } catch (...) {
      return 1;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(start);
    fs::remove_all(package / "data");
    fs::remove(ran);
    fs::create_directories(start);
    ASSERT_EQ(chown(start.c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(start.c_str(), c.mode), 0);
    ASSERT_EQ(RunInChild(plant, c.plantedBy), 0);
    if (c.alter) c.alter();
    const std::vector<std::string> before = TreeOf(start);

    const ProcessResult result = Start(start);
    if (c.used) {
      EXPECT_EQ(result.exitCode, 0) << result.err; // the script's own status
      EXPECT_TRUE(fs::exists(ran));
      EXPECT_TRUE(SettledOn(start));
      continue;
    }
    // Passed over: the package folder is the new data folder (not prepared
    // there, and the test package has no builder), and the log says why.
    EXPECT_EQ(result.exitCode, ExitBuilderNotStarted) << result.err;
    EXPECT_FALSE(fs::exists(ran)) << "the planted program was started";
    EXPECT_EQ(TreeOf(start), before) << "the planted folder was written";
    EXPECT_TRUE(SettledOn(package));
    const std::vector<std::string> lines = LogLines(package / "data" / "logs" / "launcher.log");
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
      return line.starts_with("The working folder " + start.string() + " holds a prepared game, but ") &&
             line.ends_with(" is not the player's own or others may write to it: it is not used as the data folder.");
    }));
  }
}

// The data stays in the per-user folder where a read-only package put it,
// also once the player may write to the package folder (as install-update
// asks): neither the prepared game nor the saves are left behind.
TEST_F(DataFolder, StaysInThePerUserFolderWhenThePackageBecomesWritable) {
  const unsigned player = kUnprivilegedUid;
  const struct {
    const char* name;
    bool prepared; // a game in the per-user folder, or only saves
  } cases[] = {{"a prepared game and saves", true}, {"saves alone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    GiveTo(package, 0);
    fs::create_directories(perUser / "saves" / "memcard");
    const fs::path game = c.prepared ? InstallGame(perUser / "data" / "game-cache") : fs::path();
    GiveTo(home, player);
    for (const bool packageWritable : {false, true}) {
      SCOPED_TRACE(packageWritable ? "the package made writable" : "a read-only package");
      if (packageWritable) GiveTo(package, player);
      fs::remove(record);
      const ProcessResult result = Start(scratch.path, player);
      if (c.prepared) {
        EXPECT_EQ(result.exitCode, 42) << result.err;
        EXPECT_EQ(ReadRecord(record).args, (std::vector<std::string>{game.string(), "--data-dir", perUser.string()}));
      } else {
        EXPECT_EQ(result.exitCode, ExitBuilderNotStarted) << result.err;
        EXPECT_TRUE(SettledOn(perUser));
      }
      EXPECT_FALSE(fs::exists(package / "data"));
    }
  }
}

// Only where no folder holds data yet is a new place chosen: the package
// folder when the player may write there, judged by its permissions and
// never by writing; else the per-user folder, by XDG_DATA_HOME, then HOME.
// Each start finds no game (nor a builder, in the test package) and stops,
// its log in the folder it settled on.
TEST_F(DataFolder, ChoosesANewPlaceOnlyWhereNoneHoldsData) {
  const unsigned player = kUnprivilegedUid;
  const fs::path writable = scratch.path / "writable";
  const fs::path playersOwn = scratch.path / "players-own";
  const fs::path xdg = scratch.path / "xdg";
  for (const fs::path& folder : {writable, playersOwn / "data" / "game-cache", xdg}) fs::create_directories(folder);
  for (const fs::path& folder : {writable, playersOwn, xdg, home}) GiveTo(folder, player);
  const struct {
    const char* name;
    std::optional<unsigned> uid; // the player; root by default
    fs::path start;
    std::optional<std::string> xdgDataHome;
    fs::path dataDir;
  } cases[] = {
      {"a package folder the player may write", {}, scratch.path, std::nullopt, package},
      {"a read-only package, XDG_DATA_HOME", player, scratch.path, xdg.string(), xdg / "Brindlecast"},
      {"a read-only package, HOME", player, scratch.path, "", perUser},
      {"a read-only package, started from a folder the player may write", player, writable, std::nullopt, perUser},
      {"a read-only package, started from the player's folder with a game cache", player, playersOwn, std::nullopt,
       playersOwn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = Options(c.start, c.uid);
    options.envEdit["XDG_DATA_HOME"] = c.xdgDataHome;
    const ProcessResult result = RunLauncher(package / "launcher", {}, options);
    EXPECT_EQ(result.exitCode, ExitBuilderNotStarted) << result.err;
    EXPECT_TRUE(SettledOn(c.dataDir));
    fs::remove_all(c.dataDir / "data" / "logs");
  }
  EXPECT_TRUE(fs::is_empty(writable));
}

// Root may write anywhere but on a read-only file system: a package on one
// (a read-only bind mount in a mount namespace of the test's own) gets no
// data, and the per-user folder does.
TEST_F(DataFolder, APackageOnAReadOnlyFileSystemLeavesTheDataToThePerUserFolder) {
  ProcessOptions options = Options(scratch.path);
  const std::string script =
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 99; exec \"$1/launcher\"";
  const ProcessResult result = testing_support::RunProcess(
      {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", package.string()}, options);
  ASSERT_EQ(result.exitCode, ExitBuilderNotStarted)
      << "this test needs root, for a read-only bind mount in a mount namespace of its own: " << result.err;
  EXPECT_TRUE(SettledOn(perUser));
  EXPECT_FALSE(fs::exists(package / "data"));
}

TEST_F(DataFolder, CreatesAGivenFolderThatDoesNotExistYet) {
  const fs::path wanted = scratch.path / "new" / "deeper";
  const ProcessResult result =
      RunLauncher(package / "launcher", {"--data-dir", wanted.string()}, LauncherOptions(package, record));
  EXPECT_EQ(result.exitCode, ExitBuilderNotStarted); // not prepared there, and the test package has no builder
  EXPECT_TRUE(fs::is_directory(wanted));
}

// The settings and the game cache of an older version ("build") move into
// this layout as the folders are settled, before the game is looked for.
TEST_F(DataFolder, MovesAnOlderLayoutIntoPlaceAndFindsTheGameThere) {
  InstallGame(package / "build" / "game-cache");
  const ProcessResult result = Start(package);
  EXPECT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(ReadRecord(record).args.at(0), (package / "data" / "game-cache" / "builds" / "b1" / "game").string());
  EXPECT_FALSE(fs::exists(package / "build"));
}

// Each older folder is enough alone for the move, on a start that finds no
// prepared game.
TEST_F(DataFolder, MovesEachOlderFolderFoundAlone) {
  const struct {
    const char* older;
    const char* moved;
  } cases[] = {
      {"memcard", "saves/memcard"}, {"memcard-backups", "saves/memcard-backups"}, {"data/shots", "screenshots"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.older);
    WriteFile(package / c.older / "card1.ps2", "a save");
    Start(package);
    EXPECT_EQ(testing_support::ReadFile(package / c.moved / "card1.ps2"), "a save");
    EXPECT_FALSE(fs::exists(package / c.older));
    fs::remove_all(package / c.moved);
  }
}

TEST(SettleDataFolders, PrefersDataUnlessOnlyAnOlderBuildFolderIsThere) {
  const struct {
    const char* name;
    bool buildFolder, buildFile, dataFolder;
    const char* settings;
  } cases[] = {
      {"neither", false, false, false, "data"},        {"build only", true, false, false, "build"},
      {"build and data", true, false, true, "data"},   {"data only", false, false, true, "data"},
      {"build is a file", false, true, false, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    if (c.buildFolder) fs::create_directories(scratch.path / "build");
    if (c.buildFile) WriteFile(scratch.path / "build", "");
    if (c.dataFolder) fs::create_directories(scratch.path / "data");
    Startup.DataDir = scratch.path;
    SettleDataFolders();
    EXPECT_EQ(Startup.SettingsDir, scratch.path / c.settings);
    EXPECT_EQ(Startup.GameCacheDir, scratch.path / c.settings / "game-cache");
  }
}

// The environment rules, reached in-process by standing in a working
// folder that no longer exists, for a package folder that is not there.
TEST(ChooseDataDir, FallsBackOnXdgDataHomeThenHome) {
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::optional<std::string> xdg = savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;
  const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  const fs::path start = fs::current_path();
  const struct {
    std::optional<std::string> xdgDataHome, home;
    std::string dataDir;
  } cases[] = {
      {"/x", "/home/p", "/x/Brindlecast"},
      {"/x/", std::nullopt, "/x/Brindlecast"},
      {"", "/home/p", "/home/p/.local/share/Brindlecast"},
      {std::nullopt, "/home/p", "/home/p/.local/share/Brindlecast"},
      {std::nullopt, "", "/.local/share/Brindlecast"},
      {std::nullopt, std::nullopt, "./.local/share/Brindlecast"}, // nothing to make it absolute against
      // A relative XDG_DATA_HOME is invalid by the XDG rules: HOME is used,
      // as for an empty one.
      {"rel", "/home/p", "/home/p/.local/share/Brindlecast"},
      {"./rel", "/home/p", "/home/p/.local/share/Brindlecast"},
      {"~/x", "/home/p", "/home/p/.local/share/Brindlecast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_DATA_HOME " + c.xdgDataHome.value_or("unset") + ", HOME " + c.home.value_or("unset"));
    {
      Scratch gone;
      fs::current_path(gone.path);
    }
    if (c.xdgDataHome) setenv("XDG_DATA_HOME", c.xdgDataHome->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    if (c.home) setenv("HOME", c.home->c_str(), 1);
    else unsetenv("HOME");
    Startup.DataDirOption.clear();
    Startup.PackageDir = "/nonexistent-package";
    EXPECT_EQ(ChooseDataDir().string(), c.dataDir);
  }
  fs::current_path(start);
  if (xdg) setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  if (home) setenv("HOME", home->c_str(), 1);
  else unsetenv("HOME");
}

} // namespace

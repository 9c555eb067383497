// Where the player's data goes: the package folder when it can be written,
// a working folder elsewhere only when it already holds the launcher's data,
// else the per-user data folder; and the older "build" layout inside it.
#include "core/data_folders.h"
#include "core/exit_codes.h"
#include "core/state.h"
#include "support/forked_child.h"
#include "support/launcher_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testing_launcher;
using testing_support::kUnprivilegedUid;
using testing_support::RunInChild;
using testing_support::WriteFile;

class DataFolder : public ::testing::Test {
protected:
  Scratch scratch;
  fs::path package = scratch.path / "pkg";
  fs::path out = scratch.path / "out"; // writable for everyone, for the record
  fs::path record = out / "record.txt";

  void SetUp() override {
    MakePackage(package);
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
  }
};

// Wherever the player starts the launcher from, the data stays in one place:
// the package folder, unless the working folder holds the launcher's data
// already (as the older rule left it wherever it was started).
TEST_F(DataFolder, StaysInThePackageUnlessTheWorkingFolderHoldsLauncherData) {
  const fs::path home = scratch.path / "home";
  const struct {
    const char* name;
    fs::path start;
    std::vector<std::string> entries; // folders made in the start folder
    bool usesStart;
  } cases[] = {
      {"the package folder", package, {}, true},
      {"HOME", home, {}, false},
      {"another folder", scratch.path / "elsewhere", {}, false},
      {"folders of the same names, someone else's", scratch.path / "common", {"data", "saves", "build"}, false},
      {"a game cache", scratch.path / "older", {"data/game-cache", "saves"}, true},
      {"a game cache in the older layout", scratch.path / "oldest", {"build/game-cache"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    fs::remove_all(package / "data");
    fs::create_directories(c.start);
    for (const std::string& entry : c.entries) fs::create_directories(c.start / entry);
    const fs::path dataDir = c.usesStart ? c.start : package;
    const bool older = !c.entries.empty() && c.entries[0].starts_with("build/");
    const fs::path game = InstallGame(dataDir / (older ? "build" : "data") / "game-cache");
    ProcessOptions options = LauncherOptions(c.start, record);
    options.envEdit["HOME"] = home.string();
    const ProcessResult result = RunLauncher(package / "launcher", {}, options);
    EXPECT_EQ(result.exitCode, 42) << result.err;
    const GameRecord seen = ReadRecord(record);
    EXPECT_EQ(seen.args, (std::vector<std::string>{game.string(), "--data-dir", dataDir.string()}));
    EXPECT_EQ(seen.cwd, dataDir.string());
    EXPECT_FALSE(fs::exists(c.start / ".brnd-write-test"));
    EXPECT_FALSE(fs::exists(package / ".brnd-write-test"));
    if (c.usesStart && c.start != package) {
      EXPECT_FALSE(fs::exists(package / "data"));
    }
    if (!c.usesStart) {
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(c.start)) left.push_back(entry.path().filename());
      std::ranges::sort(left);
      std::vector<std::string> made;
      for (const std::string& entry : c.entries) made.push_back(fs::path(entry).begin()->string());
      std::ranges::sort(made);
      EXPECT_EQ(left, made) << "the start folder was written";
    }
  }
}

// Run as a user who cannot write the (root-owned) package folder.
TEST_F(DataFolder, MovesToThePerUserFolderWhenThePackageIsReadOnly) {
  const fs::path readOnly = scratch.path / "read-only";
  const fs::path writable = scratch.path / "writable";
  const fs::path playersOwn = scratch.path / "players-own";
  fs::create_directories(readOnly);
  fs::create_directories(writable);
  fs::create_directories(playersOwn / "data" / "game-cache");
  for (const fs::path& folder : {writable, playersOwn, playersOwn / "data", playersOwn / "data" / "game-cache"})
    fs::permissions(folder, fs::perms::all);
  const struct {
    const char* name;
    fs::path start;
    std::optional<std::string> xdgDataHome, home;
    fs::path dataDir;
  } cases[] = {
      {"XDG_DATA_HOME", readOnly, (scratch.path / "xdg").string(), (scratch.path / "home").string(),
       scratch.path / "xdg" / "Brindlecast"},
      {"HOME", readOnly, "", (scratch.path / "home").string(),
       scratch.path / "home" / ".local" / "share" / "Brindlecast"},
      {"a writable working folder", writable, std::nullopt, (scratch.path / "home").string(),
       scratch.path / "home" / ".local" / "share" / "Brindlecast"},
      {"a working folder with the player's data", playersOwn, std::nullopt, (scratch.path / "home").string(),
       playersOwn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    const fs::path game = InstallGame(c.dataDir / "data" / "game-cache");
    ProcessOptions options = LauncherOptions(c.start, record);
    options.envEdit["XDG_DATA_HOME"] = c.xdgDataHome;
    options.envEdit["HOME"] = c.home;
    options.runAsUid = kUnprivilegedUid;
    const ProcessResult result = RunLauncher(package / "launcher", {}, options);
    EXPECT_EQ(result.exitCode, 42) << result.err;
    const GameRecord seen = ReadRecord(record);
    EXPECT_EQ(seen.args, (std::vector<std::string>{game.string(), "--data-dir", c.dataDir.string()}));
    EXPECT_EQ(seen.cwd, c.dataDir.string());
    EXPECT_FALSE(fs::exists(c.start / ".brnd-write-test"));
    if (c.start == writable) {
      EXPECT_TRUE(fs::is_empty(writable));
    }
  }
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
  const ProcessResult result = RunLauncher(package / "launcher", {}, LauncherOptions(package, record));
  EXPECT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(ReadRecord(record).args.at(0), (package / "data" / "game-cache" / "builds" / "b1" / "game").string());
  EXPECT_FALSE(fs::exists(package / "build"));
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataDir);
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

// A relative XDG_DATA_HOME is invalid by the XDG rules: HOME is used, as for
// an empty one.
TEST(ChooseDataDir, IgnoresARelativeXdgDataHome) {
  Scratch read;
  const fs::path start = fs::current_path();
  fs::current_path(read.path);
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::optional<std::string> xdg = savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;
  const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  setenv("HOME", "/home/p", 1);
  // A working folder that fails the write test: it is gone.
  {
    Scratch gone;
    fs::current_path(gone.path);
  }
  for (const char* relative : {"rel", "./rel", "~/x"}) {
    SCOPED_TRACE(relative);
    setenv("XDG_DATA_HOME", relative, 1);
    Startup.DataDirOption.clear();
    Startup.PackageDir = "/nonexistent-package";
    EXPECT_EQ(ChooseDataDir(), fs::path("/home/p/.local/share/Brindlecast"));
  }
  if (xdg) setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  if (home) setenv("HOME", home->c_str(), 1);
  else unsetenv("HOME");
  fs::current_path(start);
}

std::vector<std::string> ProbesIn(const fs::path& folder) {
  std::vector<std::string> probes;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".brnd-write-test")) probes.push_back(entry.path().filename());
  return probes;
}

// Whatever lies under a probe name already (a planted link, a folder) is
// neither followed nor taken for a folder that cannot be written.
TEST(IsWritableFolder, ProbesWithAFreshFileAndRemovesIt) {
  Scratch scratch;
  EXPECT_TRUE(IsWritableFolder(scratch.path));
  EXPECT_TRUE(ProbesIn(scratch.path).empty());

  const fs::path victim = scratch.path / "victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, scratch.path / ".brnd-write-test");
  fs::create_symlink(scratch.path / "elsewhere", scratch.path / ".brnd-write-test.link");
  EXPECT_TRUE(IsWritableFolder(scratch.path));
  EXPECT_EQ(testing_support::ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path / "elsewhere")));
  EXPECT_EQ(ProbesIn(scratch.path).size(), 2u);

  EXPECT_FALSE(IsWritableFolder(scratch.path / "missing"));
  const int status = RunInChild([&] { return IsWritableFolder(scratch.path) ? 1 : 0; }, kUnprivilegedUid);
  EXPECT_EQ(status, 0); // root's folder, another user
}

// The launcher in a package folder where a link was planted under the probe
// name: the package folder stays the data folder, and the game is found.
TEST_F(DataFolder, AProbeNameTakenByALinkDoesNotMoveTheData) {
  const fs::path victim = scratch.path / "victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, package / ".brnd-write-test");
  const fs::path game = InstallGame(package / "data" / "game-cache");
  ProcessOptions options = LauncherOptions(package, record);
  options.envEdit["HOME"] = (scratch.path / "home").string();
  const ProcessResult result = RunLauncher(package / "launcher", {}, options);
  EXPECT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(ReadRecord(record).args, (std::vector<std::string>{game.string(), "--data-dir", package.string()}));
  EXPECT_EQ(testing_support::ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(scratch.path / "home"));
}

} // namespace

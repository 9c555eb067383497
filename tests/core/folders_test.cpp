// Where the player's data goes: the working folder when it can be written,
// else the per-user data folder; and the older "build" layout inside it.
#include "core/core.h"
#include "core/launcher_fixture.h"

#include <unistd.h>

#include <cstdlib>

namespace {

using namespace launcher_fixture;
using testing_support::kUnprivilegedUid;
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

TEST_F(DataFolder, IsTheWorkingFolderWhenItIsWritable) {
  const fs::path work = scratch.path / "work";
  fs::create_directories(work);
  InstallGame(work / "data" / "game-cache");
  const ProcessResult result = RunLauncher(package / "launcher", {}, LauncherOptions(work, record));
  EXPECT_EQ(result.exitCode, 42);
  const GameRecord seen = ReadRecord(record);
  ASSERT_EQ(seen.args.size(), 3u);
  EXPECT_EQ(seen.args[2], work.string());
  EXPECT_EQ(seen.cwd, work.string());
  EXPECT_FALSE(fs::exists(work / ".brnd-write-test"));
  EXPECT_FALSE(fs::exists(package / "data"));
}

// Run as a user who cannot write the (root-owned) working folder.
TEST_F(DataFolder, MovesToThePerUserFolderWhenTheWorkingFolderIsReadOnly) {
  const fs::path readOnly = scratch.path / "read-only";
  fs::create_directories(readOnly);
  const struct {
    const char* name;
    std::optional<std::string> xdgDataHome, home;
    fs::path dataDir;
  } cases[] = {
      {"XDG_DATA_HOME", (scratch.path / "xdg").string(), (scratch.path / "home").string(),
       scratch.path / "xdg" / "Brindlecast"},
      {"HOME", "", (scratch.path / "home").string(), scratch.path / "home" / ".local" / "share" / "Brindlecast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    const fs::path game = InstallGame(c.dataDir / "data" / "game-cache");
    ProcessOptions options = LauncherOptions(readOnly, record);
    options.envEdit["XDG_DATA_HOME"] = c.xdgDataHome;
    options.envEdit["HOME"] = c.home;
    options.runAsUid = kUnprivilegedUid;
    const ProcessResult result = RunLauncher(package / "launcher", {}, options);
    EXPECT_EQ(result.exitCode, 42) << result.err;
    const GameRecord seen = ReadRecord(record);
    EXPECT_EQ(seen.args, (std::vector<std::string>{game.string(), "--data-dir", c.dataDir.string()}));
    EXPECT_EQ(seen.cwd, c.dataDir.string());
    EXPECT_FALSE(fs::exists(readOnly / ".brnd-write-test"));
  }
}

TEST_F(DataFolder, CreatesAGivenFolderThatDoesNotExistYet) {
  const fs::path wanted = scratch.path / "new" / "deeper";
  const ProcessResult result =
      RunLauncher(package / "launcher", {"--data-dir", wanted.string()}, LauncherOptions(package, record));
  EXPECT_EQ(result.exitCode, 6); // not prepared there, and the test package has no builder
  EXPECT_TRUE(fs::is_directory(wanted));
}

TEST_F(DataFolder, FindsTheGameInTheOlderBuildLayout) {
  const fs::path game = InstallGame(package / "build" / "game-cache");
  const ProcessResult result = RunLauncher(package / "launcher", {}, LauncherOptions(package, record));
  EXPECT_EQ(result.exitCode, 42);
  EXPECT_EQ(ReadRecord(record).args.at(0), game.string());
}

TEST(SettleDataFolders, PrefersDataUnlessOnlyAnOlderBuildFolderIsThere) {
  const struct {
    const char* name;
    bool buildFolder, buildFile, dataFolder;
    const char* settings;
  } cases[] = {
      {"neither", false, false, false, "data"},
      {"build only", true, false, false, "build"},
      {"build and data", true, false, true, "data"},
      {"data only", false, false, true, "data"},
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
// folder that no longer exists.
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
    EXPECT_EQ(ChooseDataDir().string(), c.dataDir);
  }
  fs::current_path(start);
  if (xdg) setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  if (home) setenv("HOME", home->c_str(), 1);
  else unsetenv("HOME");
}

TEST(ChooseDataDir, MakesARelativeBaseAbsolute) {
  Scratch read;
  const fs::path start = fs::current_path();
  fs::current_path(read.path);
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> xdg = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_DATA_HOME", "rel", 1);
  // A working folder that fails the write test: the probe name is taken by a folder.
  fs::create_directories(read.path / ".brnd-write-test");
  Startup.DataDirOption.clear();
  EXPECT_EQ(ChooseDataDir(), read.path / "rel" / "Brindlecast");
  if (xdg) setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  fs::current_path(start);
}

TEST(IsWritableFolder, WritesAndRemovesItsProbeButNeverFollowsALink) {
  Scratch scratch;
  EXPECT_TRUE(IsWritableFolder(scratch.path));
  EXPECT_FALSE(fs::exists(scratch.path / ".brnd-write-test"));

  const fs::path victim = scratch.path / "victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, scratch.path / ".brnd-write-test");
  EXPECT_FALSE(IsWritableFolder(scratch.path));
  EXPECT_EQ(testing_support::ReadFile(victim), "keep me");

  EXPECT_FALSE(IsWritableFolder(scratch.path / "missing"));
}

} // namespace

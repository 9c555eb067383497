// The launcher run as a player runs it: copied into a package folder, with a
// stand-in game, and judged by its output, exit status and what the game was
// handed (arguments, environment, working folder, descriptors).
#include "core/exit_codes.h"
#include "support/call_order.h"
#include "support/launcher_fixture.h"
#include "update/update_advice.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <functional>

namespace {

using namespace testing_launcher;
using testing_support::WriteFile;

const std::string kNotPrepared =
    "The game is not prepared yet: open Brindlecast (or run it with --prepare) to see the game options.\n";
// The test packages carry no game builder, so a preparation stops there.
const std::string kNoBuilder =
    std::string("Brindlecast: The game package is incomplete (toolchain/ or builder/ is missing). ") +
    kDownloadAgainAdvice + "\n";
const std::string kDamaged =
    std::string("Brindlecast: The game package is incomplete or damaged (builder/contract.json is missing). ") +
    kDownloadAgainAdvice + "\n";
// The common ending of both update failures: the repair that cannot finish and the check that
// cannot read the package.
const std::string kUpdateAdvice =
    "Close any other running copy and try again. If this persists, follow the interrupted-update instructions in "
    "README.txt.\n";

using Args = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so no package, record or lock carries over from
// one test to the next. Within a test the cases of a table share them, and the loops clean up
// between cases.
class Launcher : public ::testing::Test {
protected:
  Scratch scratch;
  // Built from scratch, so it must stay declared after it: members are initialised in the order of
  // declaration. The same holds for gameCache, which is built from package.
  fs::path package = scratch.path / "pkg";
  fs::path record = scratch.path / "record.txt";
  // Where the launcher looks when the package folder is also the data folder. Tests that pass
  // --data-dir install their game elsewhere.
  fs::path gameCache = package / "data" / "game-cache";

  void SetUp() override {
    // A descriptor the test runner itself inherited would otherwise reach the game and add an
    // "fd=" line, failing the checks for exactly 0, 1 and 2.
    KeepInheritedDescriptorsFromChildren();
    MakePackage(package);
  }

  // An empty workingDir stands for the package folder. The choice matters for relative option
  // values, which the launcher resolves against the folder it was started in.
  ProcessResult Run(const Args& arguments, const fs::path& workingDir = {}) {
    return RunLauncher(package / "launcher", arguments,
                       LauncherOptions(workingDir.empty() ? package : workingDir, record));
  }
  // For tests that change the environment or the timeout. The working folder and the record path
  // come from the options alone; nothing is filled in here.
  ProcessResult Run(const Args& arguments, const ProcessOptions& options) {
    return RunLauncher(package / "launcher", arguments, options);
  }
};

// The usage text, as a launcher of an unprepared package prints it for
// --help before it says that the game is not prepared.
std::string Usage() {
  static const std::string usage = [] {
    const Scratch scratch;
    MakePackage(scratch.path / "pkg");
    const ProcessResult result =
        RunLauncher(scratch.path / "pkg" / "launcher", {"--help"}, LauncherOptions(scratch.path / "pkg", {}));
    EXPECT_TRUE(result.out.ends_with(kNotPrepared)) << result.out;
    return result.out.substr(0, result.out.size() - std::min(result.out.size(), kNotPrepared.size()));
  }();
  return usage;
}

// Every option the launcher takes for itself is named at the start of a
// line, with the value it takes; the text goes to standard output, before
// anything else, and ends with an empty line.
TEST_F(Launcher, HelpPrintsTheUsageNamingEachOfItsOwnOptions) {
  for (const char* help : {"--help", "-h", "/?"}) {
    SCOPED_TRACE(help);
    const ProcessResult result = Run({help});
    EXPECT_EQ(result.exitCode, ExitSuccess);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, Usage() + kNotPrepared);
  }
  const std::string usage = Usage();
  EXPECT_TRUE(usage.starts_with("Brindlecast launcher\n")) << usage;
  EXPECT_TRUE(usage.ends_with("\n\n") && !usage.ends_with("\n\n\n")) << usage;
  for (const char* option : {"--prepare ", "--rebuild ", "--iso <file> ", "--data-dir <folder> "})
    EXPECT_NE(usage.find(std::string("\n  ") + option), std::string::npos) << option << " is not named:\n" << usage;
}

TEST_F(Launcher, AnswersHelpAndVersionForAnUnpreparedGame) {
  const std::string version = "Brindlecast 7.3-test (the game is not prepared yet)\n";
  const struct {
    Args arguments;
    std::string out;
  } cases[] = {
      {{"--version", "--help"}, Usage() + kNotPrepared},
      {{"--version"}, version},
      {{"--iso", "--version"}, version}, // a value argument counts too
      {{"--prepare", "--help"}, Usage() + kNotPrepared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exitCode, ExitSuccess);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(Launcher, PrintsAnEmptyVersionAsTwoBlanks) {
  // Only the build id is emptied; the key stays valid. The blank before the id and the one before
  // the bracket then meet, giving two in a row.
  WriteFile(package / "builder" / "contract.json", ContractText(kBuildKey, ""));
  const ProcessResult result = Run({"--version"});
  EXPECT_EQ(result.exitCode, ExitSuccess);
  EXPECT_EQ(result.out, "Brindlecast  (the game is not prepared yet)\n");
}

TEST_F(Launcher, SkipsTheReadyGameWithPrepareOrRebuild) {
  InstallGame(gameCache);
  const struct {
    Args arguments;
    std::string out;
  } cases[] = {
      {{"--prepare", "--help"}, Usage() + kNotPrepared},
      {{"--rebuild", "--version"}, "Brindlecast 7.3-test (the game is not prepared yet)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exitCode, ExitSuccess);
    EXPECT_EQ(result.out, c.out);
  }
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(Launcher, StartsTheReadyGameWithExactlyWhatItHandsOver) {
  const fs::path game = InstallGame(gameCache);
  ProcessOptions options = LauncherOptions(package, record);
  // Wrong values from outside, which the launcher must replace with its own. If it only filled in
  // unset variables, the record would show "/somewhere/else".
  options.envEdit["BRND_INSTALL_DIR"] = "/somewhere/else";
  options.envEdit["BRND_LAUNCHER_EXE"] = "/somewhere/else/launcher";
  const ProcessResult result = Run({}, options);

  EXPECT_EQ(result.exitCode, 42); // the game's own status
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const GameRecord seen = ReadRecord(record);
  ASSERT_TRUE(seen.ran);
  // The data folder is passed on explicitly even though the player gave no option.
  EXPECT_EQ(seen.args, (Args{game.string(), "--data-dir", package.string()}));
  EXPECT_EQ(seen.cwd, package.string());
  EXPECT_EQ(seen.install, package.string());
  EXPECT_EQ(seen.launcher, (package / "launcher").string());
  EXPECT_EQ(seen.fds, (std::vector<int>{0, 1, 2})); // the swap lock and the log stay behind
  EXPECT_TRUE(fs::exists(package / "update" / "swap.lock"));
  // The ready start's log: the run, where it works, and the hand-over.
  const Args log = LogLines(package / "data" / "logs" / "launcher.log");
  // An assertion, not an expectation, because the lines below index log[0] to log[3].
  ASSERT_EQ(log.size(), 4u);
  // Only the beginning is compared, as the start time that follows differs from run to run.
  EXPECT_TRUE(log[0].starts_with("Brindlecast " BRND_VERSION ", started ")) << log[0];
  EXPECT_EQ(log[1], "Arguments: (none)");
  EXPECT_EQ(log[2], "Launcher " + (package / "launcher").string() + ", data folder " + package.string());
  EXPECT_EQ(log[3], "Starting the game: " + game.string() + " --data-dir " + package.string());
}

// A run that has something to report tells a helper what the system is:
// the distribution as its os-release names it, the C library, gamescope or
// a Steam Deck, and the package's version and commit.
TEST_F(Launcher, AFailedStartLogsTheSystemItRanOn) {
  WriteFile(scratch.path / "os-release", "NAME=Test\nPRETTY_NAME=\"Test Linux 7 (\\\"trial\\\")\"\n");
  // The firmware's names as the launcher reads them (/sys/class/dmi/id): a
  // folder of the test's own over the machine's /sys/class, so that the
  // machine the test runs on, a Steam Deck among them, plays no part.
  const fs::path plainBoard = scratch.path / "plain-board", valveBoard = scratch.path / "valve-board";
  WriteFile(plainBoard / "dmi" / "id" / "board_vendor", "Some Vendor\n");
  WriteFile(valveBoard / "dmi" / "id" / "board_vendor", "Valve\n");
  WriteFile(valveBoard / "dmi" / "id" / "product_name", "Jupiter\n");
  // Without a display and BRND_HIDDENWINDOW the launcher first says that
  // it has no window: two messages, one system line.
  const struct {
    std::optional<std::string> steamDeck;
    std::optional<std::string> hiddenWindow;
    fs::path board;
    std::string handheld;
  } cases[] = {{std::nullopt, "1", plainBoard, "not detected"},
               {"1", std::nullopt, plainBoard, "SteamDeck set"},
               {std::nullopt, "1", valveBoard, "a Valve Jupiter (Steam Deck)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handheld);
    fs::remove_all(package / "data" / "logs");
    ProcessOptions options = LauncherOptions(package, record);
    options.envEdit["SteamDeck"] = c.steamDeck;
    options.envEdit["BRND_HIDDENWINDOW"] = c.hiddenWindow;
    for (const char* name : {"GAMESCOPE_WAYLAND_DISPLAY", "SteamGamepadUI", "SteamAppId"})
      options.envEdit[name] = std::nullopt;
    // The package has no builder: the preparation fails at once, and says so.
    const ProcessResult result = testing_support::RunProcess(
        {"unshare", "-m", "sh", "-c",
         "mount --bind \"$1\" /etc/os-release && mount --bind \"$2\" /sys/class && exec \"$3\"", "sh",
         (scratch.path / "os-release").string(), c.board.string(), (package / "launcher").string()},
        options);
    ASSERT_EQ(result.err.find("unshare"), std::string::npos)
        << "This test needs a private mount namespace (unshare -m, as root) to show the launcher an os-release of "
           "its own: "
        << result.err;
    ASSERT_EQ(result.err.find("mount"), std::string::npos)
        << "This test needs /sys/class, to put firmware names of its own in place of the machine's: " << result.err;
    EXPECT_TRUE(result.err.ends_with(kNoBuilder)) << result.err;
    const Args log = LogLines(package / "data" / "logs" / "launcher.log");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find(", commit "), std::string::npos) << log[0];
    const std::string system = "System: Test Linux 7 (\"trial\"), glibc " + std::string(gnu_get_libc_version()) +
                               "; gamescope or Steam Deck: " + c.handheld;
    const auto at = std::find(log.begin(), log.end(), system);
    EXPECT_NE(at, log.end()) << system << "\n" << testing_support::ReadFile(package / "data" / "logs" / "launcher.log");
    // Before the message it explains, and not again.
    ASSERT_TRUE(at != log.end() && at + 1 != log.end());
    EXPECT_TRUE(at[1].starts_with("Brindlecast: ")) << at[1];
    EXPECT_EQ(std::find_if(at + 1, log.end(), [](const std::string& line) { return line.starts_with("System: "); }),
              log.end());
  }
}

// The log is a help, never a condition: where it cannot be written, or
// anything but a regular file of the player's stands in its place, the game
// starts all the same, and nothing that stood in its way is written to,
// waited for or lost.
TEST_F(Launcher, AStartWhoseLogCannotBeWrittenStillStartsTheGame) {
  const fs::path game = InstallGame(gameCache);
  const fs::path logs = package / "data" / "logs";
  const fs::path elsewhere = scratch.path / "elsewhere";
  const std::string othersText = "someone else's\n";
  int reader = -1; // a reader of the FIFO, so that opening it would not block
  const auto nothingToRead = [&reader] {
    char byte;
    const bool empty = read(reader, &byte, 1) <= 0;
    close(reader);
    return empty;
  };
  const struct {
    const char* name;
    std::function<void()> block;
    std::function<bool()> kept;
  } cases[] = {
      {"a file in place of the logs folder",
       [&] {
         fs::remove(logs);
         WriteFile(logs, "not a folder\n");
       },
       [&] { return testing_support::ReadFile(logs) == "not a folder\n"; }},
      {"folders in place of the log and of the run before",
       [&] {
         fs::create_directories(logs / "launcher.log" / "a");
         fs::create_directories(logs / "launcher.log.1" / "b");
       },
       [&] { return fs::exists(logs / "launcher.log" / "a") && fs::exists(logs / "launcher.log.1" / "b"); }},
      {"a FIFO that no one reads", [&] { ASSERT_EQ(mkfifo((logs / "launcher.log").c_str(), 0644), 0); },
       [&] { return fs::is_fifo(logs / "launcher.log"); }},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(mkfifo((logs / "launcher.log").c_str(), 0644), 0);
         reader = open((logs / "launcher.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       nothingToRead},
      {"a link to a file elsewhere",
       [&] {
         WriteFile(elsewhere / "file", othersText);
         fs::create_symlink(elsewhere / "file", logs / "launcher.log");
       },
       [&] { return testing_support::ReadFile(elsewhere / "file") == othersText; }},
      {"the logs folder a link to a folder elsewhere",
       [&] {
         fs::remove(logs);
         fs::create_symlink(elsewhere, logs);
       },
       [&] { return fs::is_empty(elsewhere); }},
      {"another user's file",
       [&] {
         WriteFile(logs / "launcher.log", othersText);
         ASSERT_EQ(chown((logs / "launcher.log").c_str(), testing_support::kUnprivilegedUid, 0), 0);
       },
       [&] { return testing_support::ReadFile(logs / "launcher.log") == othersText; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::remove_all(elsewhere);
    fs::remove(record);
    fs::create_directories(logs);
    fs::create_directories(elsewhere);
    c.block();
    const ProcessResult result = Run({});
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(result.err, "");
    const GameRecord seen = ReadRecord(record);
    EXPECT_EQ(seen.args, (Args{game.string(), "--data-dir", package.string()}));
    EXPECT_EQ(seen.fds, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(c.kept());
  }
}

// A log far larger than runs of this launcher leave (written by something
// else, or by an older version without a bound) is not kept as the log of
// the runs before: the run before's stays, and the new log says so.
TEST_F(Launcher, ALogFarLargerThanItsRunsIsNotKeptAside) {
  InstallGame(gameCache);
  const fs::path logs = package / "data" / "logs";
  WriteFile(logs / "launcher.log.1", "older runs\n");
  WriteFile(logs / "launcher.log", "");
  fs::resize_file(logs / "launcher.log", std::uintmax_t{3} << 30); // sparse
  EXPECT_EQ(Run({}).exitCode, 42);
  ASSERT_LT(fs::file_size(logs / "launcher.log.1"), 4096u);
  EXPECT_EQ(testing_support::ReadFile(logs / "launcher.log.1"), "older runs\n");
  ASSERT_LT(fs::file_size(logs / "launcher.log"), 4096u);
  const Args lines = LogLines(logs / "launcher.log");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The earlier log had grown to 3221225472 bytes; it was removed rather than kept as "
                      "launcher.log.1."),
            lines.end())
      << testing_support::ReadFile(logs / "launcher.log");
}

TEST_F(Launcher, PassesTheGameItsOptions) {
  const fs::path game = InstallGame(gameCache);
  const std::string up = (package / "..").string();
  const struct {
    Args arguments;
    Args passed;
  } cases[] = {
      {{}, {}},
      {{"--help"}, {"--help"}}, // after the launcher's own usage text
      {{"--version"}, {"--version"}},
      {{"--iso", "disc.iso", "--fullscreen"}, {"--iso", (package / "disc.iso").string(), "--fullscreen"}},
      {{"--iso", "/discs/a.iso", "--iso", "../x/./b.iso"}, {"--iso", "/discs/a.iso", "--iso", up + "/x/./b.iso"}},
      {{"--iso=x.iso"}, {"--iso=x.iso"}},
      {{"--iso"}, {"--iso"}},
      {{"--data-dir"}, {"--data-dir"}},
      {{"--ISO", "y", "-x"}, {"--ISO", "y", "-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    fs::remove(record);
    const ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exitCode, 42);
    EXPECT_EQ(result.out, c.arguments == Args{"--help"} ? Usage() : "");
    Args expected = {game.string(), "--data-dir", package.string()};
    expected.insert(expected.end(), c.passed.begin(), c.passed.end());
    EXPECT_EQ(ReadRecord(record).args, expected);
  }
}

// A data folder named with --data-dir that does not exist yet is made
// folder by folder, each one's entry flushed in its parent before the next
// is made, so that a power cut leaves no folder the game was told of
// missing.
TEST_F(Launcher, MakesANewDataFolderWithEachEntryOnDisk) {
  const fs::path dataDir = scratch.path / "new" / "player" / "folder";
  const testing_support::CallTrace trace = testing_support::TraceCalls(
      {(package / "launcher").string(), "--data-dir", dataDir.string()}, LauncherOptions(package, record));
  SCOPED_TRACE(trace.text);
  EXPECT_EQ(trace.result.exitCode, ExitBuilderNotStarted) << trace.result.err;
  for (fs::path made = dataDir; made != scratch.path; made = made.parent_path()) {
    SCOPED_TRACE(made);
    const std::size_t at = testing_support::FindMkdir(trace.lines, made);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(testing_support::SyncedBeforeNextChange(trace.lines, at, made.parent_path()));
  }
}

TEST_F(Launcher, MakesOptionValuesAbsoluteFromWhereItWasStarted) {
  const fs::path work = scratch.path / "work";
  fs::create_directories(work);
  // Only "b" holds a game, so taking "a" as the data folder would end in a preparation instead of
  // 42.
  const fs::path game = InstallGame(work / "b" / "data" / "game-cache");
  // The disc must resolve to work/disc.iso, not b/disc.iso, although the game runs in "b": values
  // are made absolute before the working folder changes. Both --data-dir options are dropped and a
  // single one with the last value goes first.
  const ProcessResult result = Run({"--data-dir", "a", "--iso", "disc.iso", "--data-dir", "b"}, work);
  EXPECT_EQ(result.exitCode, 42);
  const GameRecord seen = ReadRecord(record);
  EXPECT_EQ(seen.args,
            (Args{game.string(), "--data-dir", (work / "b").string(), "--iso", (work / "disc.iso").string()}));
  EXPECT_EQ(seen.cwd, (work / "b").string());
  EXPECT_FALSE(fs::exists(work / "a")); // the last value wins
}

TEST_F(Launcher, RefusesABuildKeyOfAnyLengthBut64) {
  // The 64-character case is the control: it gets past the key check and stops one step later, at
  // the absent builder. The 63 and 65 cases differ from it by a single character.
  const struct {
    const char* name;
    std::optional<std::string> contract; // nullopt: no contract.json
    int exitCode;
    std::string err;
  } cases[] = {
      {"63", ContractText(kBuildKey.substr(1)), ExitPackageDamaged, kDamaged},
      {"64", ContractText(kBuildKey), ExitBuilderNotStarted, kNoBuilder},
      {"65", ContractText(kBuildKey + "0"), ExitPackageDamaged, kDamaged},
      {"no key", "{\"buildId\": \"1\"}", ExitPackageDamaged, kDamaged},
      {"no file", std::nullopt, ExitPackageDamaged, kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.contract) WriteFile(package / "builder" / "contract.json", *c.contract);
    else fs::remove(package / "builder" / "contract.json");
    const ProcessResult result = Run({});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(Launcher, RepairsAGameThatIsNotAProgram) {
  const fs::path text = scratch.path / "not-a-program";
  // The file has the execute bit, so what is wrong is its content and not its permissions, which
  // the next test covers.
  WriteFile(text, "this is not a program\n", 0755);
  InstallGame(gameCache, kBuildKey, text);
  const ProcessResult result = Run({});
  // The repair is a fresh preparation, and in this package that ends at the absent builder.
  EXPECT_EQ(result.err, "Brindlecast: repairing the invalid game executable.\n" + kNoBuilder);
  EXPECT_EQ(result.exitCode, ExitBuilderNotStarted);
}

TEST_F(Launcher, ReportsAGameWithoutTheExecuteBit) {
  const fs::path game = InstallGame(gameCache);
  // Mode 0644. With no execute bit for anyone, even root is refused, so the test gives the same
  // result under every user.
  fs::permissions(game,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const ProcessResult result = Run({});
  // Unlike an invalid program, this one is not prepared again: a new build would not help on a
  // drive mounted with noexec, so the player gets the advice instead.
  EXPECT_EQ(result.err, "Brindlecast: The game could not be started: Permission denied\n\n" + game.string() +
                            "\n\nIf the drive is mounted with noexec, move the Brindlecast folder to your home "
                            "folder.\n");
  EXPECT_EQ(result.exitCode, ExitStartFailed);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(Launcher, EndsWithThePrepareResultWhenNoDialogCanOfferThePreviousVersion) {
  // A build for an older package version: not ready, but playable.
  const std::string olderKey(64, 'e');
  InstallGame(gameCache, olderKey);
  for (const bool hiddenWindow : {true, false}) {
    SCOPED_TRACE(hiddenWindow ? "BRND_HIDDENWINDOW" : "no display");
    ProcessOptions options = LauncherOptions(package, record);
    // An empty optional removes the variable from the child's environment, which sends the
    // launcher looking for a real display.
    if (!hiddenWindow) options.envEdit["BRND_HIDDENWINDOW"] = std::nullopt;
    const ProcessResult result = Run({}, options);
    EXPECT_EQ(result.exitCode, ExitBuilderNotStarted);
    // Without a display the progress window falls back to the console with
    // its notice; no dialog is ever offered.
    EXPECT_TRUE(result.err.ends_with(kNoBuilder)) << result.err;
    // The hidden window leaves no notice. Without a display the reason in the brackets depends on
    // the machine, so only the start of the notice is looked for.
    if (hiddenWindow) EXPECT_EQ(result.err, kNoBuilder);
    else EXPECT_NE(result.err.find("Brindlecast: no window ("), std::string::npos) << result.err;
    // The older build is playable, yet it is not started unasked.
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST_F(Launcher, RestartsTheInstalledLauncherFromTheKeptPreviousVersion) {
  const fs::path root = scratch.path / "root";
  const fs::path previous = root / "update" / "previous";
  const fs::path work = scratch.path / "work";
  MakePackage(previous);
  fs::create_directories(work);
  // The installed "launcher" is the stand-in, so it records how it was started.
  fs::copy_file(BRND_FAKE_GAME, root / "launcher");

  const Args arguments = {"--data-dir", "d", "--iso", "x.iso", "--prepare", "--help", "other"};
  ProcessResult result = RunLauncher(previous / "launcher", arguments, LauncherOptions(work, record));
  EXPECT_EQ(result.exitCode, 42);
  // The usage text is left to the launcher that goes on, which prints it once.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Brindlecast: starting " + (root / "launcher").string() + "\n");
  const GameRecord seen = ReadRecord(record);
  EXPECT_EQ(seen.args, (Args{(root / "launcher").string(), "--data-dir", (work / "d").string(), "--iso",
                             (work / "x.iso").string(), "--prepare", "--help", "other"}));
  EXPECT_EQ(seen.cwd, work.string());
  EXPECT_EQ(seen.install, "(unset)");
  // The restart comes before the folders and the swap lock.
  EXPECT_FALSE(fs::exists(work / "d"));
  EXPECT_FALSE(fs::exists(previous / "update"));

  // Without an installed launcher the kept one (this very program) cannot
  // help: the player is told to extract the package again.
  fs::remove(root / "launcher");
  fs::remove(record);
  result = RunLauncher(previous / "launcher", {"--version"}, LauncherOptions(work, record));
  EXPECT_EQ(result.exitCode, ExitStartFailed);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Brindlecast: The launcher " + (root / "launcher").string() +
                            " could not be started (it is missing or not a file). " + kDownloadAgainAdvice + "\n");
}

// The update's new launcher is a whole program that the system still cannot
// start (here its loader does not exist): the repair puts it in place, the
// restart fails, and the message names the old launcher the repair kept.
TEST_F(Launcher, SaysWhereTheOldLauncherIsWhenTheUpdatedOneCannotStart) {
  std::string program = testing_support::ReadFile("/bin/true");
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const std::size_t at = program.find(loader);
  ASSERT_NE(at, std::string::npos);
  program.replace(at, loader.size(), "/lib64/ld-nolux-x86-64.so.2");
  const fs::path update = package / "update";
  WriteFile(update / "new" / "Brnd" / "launcher", program, 0755);
  fs::create_directories(update / "previous");
  WriteFile(update / "swap.journal", "1 launcher\n");
  WriteFile(update / "swap.done", "");
  const ProcessResult result = Run({});
  EXPECT_EQ(result.exitCode, ExitStartFailed);
  EXPECT_EQ(result.err,
            "Brindlecast: an interrupted update was completed\nBrindlecast: starting " +
                (package / "launcher").string() + "\nBrindlecast: The launcher " + (package / "launcher").string() +
                " could not be started (No such file or directory). The previous version is still in " +
                (update / "previous" / "launcher").string() + ": start that one to play, or " + kReinstallSteps + "\n");
  EXPECT_EQ(testing_support::ReadFile(update / "previous" / "launcher"),
            testing_support::ReadFile(fs::path(BRND_TEST_PACKAGE_DIR) / "launcher"));
}

TEST_F(Launcher, RestartsItselfAfterCompletingItsOwnPartOfAnUpdate) {
  const fs::path update = package / "update";
  const fs::path oldLauncher = package / "launcher";
  // Taken before the run, which puts another file under this name.
  const auto oldSize = fs::file_size(oldLauncher);
  WriteFile(update / "swap.journal", "1 launcher\n");
  WriteFile(update / "swap.done", "");
  fs::create_directories(update / "previous");
  fs::create_directories(update / "new" / "Brnd");
  fs::copy_file(BRND_FAKE_GAME, update / "new" / "Brnd" / "launcher");

  const ProcessResult result = Run({"--iso", "disc.iso"});
  EXPECT_EQ(result.err,
            "Brindlecast: an interrupted update was completed\nBrindlecast: starting " + oldLauncher.string() + "\n");
  EXPECT_EQ(result.exitCode, 42);
  // There is no --data-dir, because a restart passes on only what the player gave.
  EXPECT_EQ(ReadRecord(record).args, (Args{oldLauncher.string(), "--iso", (package / "disc.iso").string()}));
  EXPECT_EQ(fs::file_size(update / "previous" / "launcher"), oldSize);
  // A journal left behind would make the next start repair the same update again.
  EXPECT_FALSE(fs::exists(update / "swap.journal"));
}

// Both come after the usage text and before the package's own check.
TEST_F(Launcher, StopsWhenTheUpdateCannotBeRepairedOrChecked) {
  InstallGame(gameCache);
  fs::remove(package / "builder" / "contract.json");
  WriteFile(package / "update" / "swap.journal", "2 builder\n");
  ProcessResult result = Run({"--help"});
  EXPECT_EQ(result.exitCode, ExitStartFailed);
  EXPECT_EQ(result.out, Usage());
  EXPECT_EQ(result.err, "Brindlecast: Could not finish the update. " + kUpdateAdvice);
  EXPECT_TRUE(fs::exists(package / "update" / "swap.journal"));

  // A swap in progress elsewhere holds the lock exclusively.
  fs::remove(package / "update" / "swap.journal");
  const int lock = open((package / "update" / "swap.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  result = Run({});
  close(lock);
  EXPECT_EQ(result.exitCode, ExitStartFailed);
  EXPECT_EQ(result.err, "Brindlecast: Could not read the package while checking for an update. " + kUpdateAdvice);
  EXPECT_FALSE(fs::exists(record));
}

// A FIFO, a device or a huge sparse file planted under a name the launcher
// reads counts as unreadable, at once: a FIFO as the journal would otherwise
// hang the launcher while it holds swap.lock, locking every other one out.
enum class Planted { Fifo, DevZero, Sparse };

TEST_F(Launcher, SpecialFilesReadAsUnreadableWithoutWaiting) {
  // The outcome follows from the file: an unreadable contract means a damaged package, an
  // unreadable journal an unfinished update, and an unreadable current.json merely no ready game,
  // so a preparation starts.
  const struct {
    const char* what;
    fs::path file;
    Planted kind;
    int exitCode;
    std::string err;
  } cases[] = {
      {"contract.json as a FIFO", package / "builder" / "contract.json", Planted::Fifo, ExitPackageDamaged, kDamaged},
      {"swap.journal as a FIFO", package / "update" / "swap.journal", Planted::Fifo, ExitStartFailed,
       "Brindlecast: Could not finish the update. " + kUpdateAdvice},
      {"current.json as a FIFO", gameCache / "current.json", Planted::Fifo, ExitBuilderNotStarted, kNoBuilder},
      {"current.json as a link to /dev/zero", gameCache / "current.json", Planted::DevZero, ExitBuilderNotStarted,
       kNoBuilder},
      {"current.json as a sparse 1 GiB file", gameCache / "current.json", Planted::Sparse, ExitBuilderNotStarted,
       kNoBuilder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Repeated for each case because the first one takes contract.json away.
    MakePackage(package);
    fs::create_directories(c.file.parent_path());
    fs::remove(c.file);
    if (c.kind == Planted::Fifo) {
      ASSERT_EQ(mkfifo(c.file.c_str(), 0644), 0);
    } else if (c.kind == Planted::DevZero) {
      // Reading this to its end would go on for ever.
      fs::create_symlink("/dev/zero", c.file);
    } else {
      WriteFile(c.file, "");
      // 1 << 30 is 1,073,741,824 bytes. Growing the file leaves a hole, so the test needs next to
      // no disk space.
      fs::resize_file(c.file, std::uintmax_t{1} << 30);
    }
    ProcessOptions options = LauncherOptions(package, record);
    // A launcher that waits on the file then fails the test instead of holding up the whole run.
    options.timeoutSeconds = 60;
    const ProcessResult result = Run({}, options);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    // A journal left as a FIFO would stop the later cases before they reach current.json.
    fs::remove(c.file);
  }
}

// swap.lock planted as a FIFO or a link: the start stops at once with the
// step's message, and nothing is made where a link points.
TEST_F(Launcher, TakesOnlyARegularSwapLock) {
  const fs::path lock = package / "update" / "swap.lock";
  // Its folder is created below, so a launcher that followed the link with O_CREAT would succeed
  // in making this file, and the last check would find it.
  const fs::path target = scratch.path / "elsewhere" / "lock";
  const std::string repairFailed = "Brindlecast: Could not finish the update. " + kUpdateAdvice;
  const std::string checkFailed =
      "Brindlecast: Could not read the package while checking for an update. " + kUpdateAdvice;
  // Which message appears depends on the step that meets the lock first: the repair when swap.done
  // is there, otherwise the check for an update.
  const struct {
    const char* what;
    bool fifo;
    bool committed; // swap.done beside it: the repair opens the lock first
    std::string err;
  } cases[] = {
      {"a FIFO", true, false, checkFailed},
      {"a FIFO beside swap.done", true, true, repairFailed},
      {"a dangling link", false, false, checkFailed},
      {"a dangling link beside swap.done", false, true, repairFailed},
  };
  // With a ready game, a lock wrongly accepted would lead to a start and leave a record.
  InstallGame(gameCache);
  fs::create_directories(target.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(package / "update");
    fs::create_directories(lock.parent_path());
    if (c.fifo) ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
    else fs::create_symlink(target, lock);
    if (c.committed) WriteFile(package / "update" / "swap.done", "");
    ProcessOptions options = LauncherOptions(package, record);
    options.timeoutSeconds = 60;
    const ProcessResult result = Run({}, options);
    EXPECT_EQ(result.exitCode, ExitStartFailed);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
}

// A record that names the launcher itself, through a link or as a copy,
// names no game: the launcher would start itself for ever.
TEST_F(Launcher, NeverTakesALauncherForTheGame) {
  const fs::path self = gameCache / "builds" / "self";
  const fs::path launcher = package / "launcher";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link to the running launcher", [&] { fs::create_symlink(launcher, self); }},
      {"a hard link to it", [&] { fs::create_hard_link(launcher, self); }},
      {"a copy of it", [&] { fs::copy_file(launcher, self); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(gameCache);
    fs::create_directories(self.parent_path());
    c.make();
    WriteFile(gameCache / "current.json", "{\"buildKey\":\"" + kBuildKey + "\",\"exe\":\"builds/self\",\"exeBytes\":" +
                                              std::to_string(fs::file_size(self)) + "}\n");
    ProcessOptions options = LauncherOptions(package, record);
    options.timeoutSeconds = 60;
    ProcessResult result = Run({"--version"}, options);
    EXPECT_EQ(result.exitCode, ExitSuccess);
    EXPECT_EQ(result.out, "Brindlecast " + kBuildId + " (the game is not prepared yet)\n");
    // Not prepared: the preparation starts, and stops at the missing builder.
    result = Run({}, options);
    EXPECT_EQ(result.exitCode, ExitBuilderNotStarted);
    EXPECT_TRUE(result.err.ends_with(kNoBuilder)) << result.err;
  }
}

// An answer that could not be written is a failure, and says so.
TEST_F(Launcher, AnswersThatCannotBeWrittenFail) {
  const std::string notWritten = "Brindlecast: the answer could not be written to standard output.\n";
  // The unprepared round must come first, as the installed game stays for the second.
  for (const bool prepared : {false, true}) {
    if (prepared) InstallGame(gameCache);
    for (const Args& arguments : {Args{"--version"}, Args{"--help"}}) {
      if (prepared && arguments == Args{"--version"}) continue; // the game's own answer
      SCOPED_TRACE(::testing::PrintToString(arguments) + (prepared ? " prepared" : " not prepared"));
      // Every write to /dev/full fails with "no space left". The shell takes the launcher's path
      // as $0 and the options as "$@", and exec puts the launcher in its place, so the status is
      // the launcher's own.
      Args command = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", (package / "launcher").string()};
      command.insert(command.end(), arguments.begin(), arguments.end());
      const ProcessResult result = testing_support::RunProcess(command, LauncherOptions(package, record));
      EXPECT_EQ(result.exitCode, ExitStartFailed);
      EXPECT_EQ(result.err, notWritten);
      // This holds for the ready game too: when the usage text cannot be written, the game is not
      // started after it.
      EXPECT_FALSE(fs::exists(record));
    }
  }
}

// The update failures send the player to README.txt; the package has it.
TEST(Package, ShipsTheReadmeThatTheUpdateMessagesName) {
  // Read from the package the test copies are made of, not from a scratch copy.
  const std::string readme = testing_support::ReadFile(fs::path(BRND_TEST_PACKAGE_DIR) / "README.txt");
  for (const char* part :
       {"Starting it", "Where your data lives", "After an interrupted update", "Making a disc image of your own disc"})
    EXPECT_NE(readme.find(part), std::string::npos) << part;
}

} // namespace

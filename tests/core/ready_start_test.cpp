// The launcher's two programs, seen from outside: the ready start, linked
// against the C library alone, starts a ready game itself and hands every
// other start over to lib/brindlecast-prepare unchanged (here a stand-in
// that records how it was started, as the stand-in game does).
#include "core/exit_codes.h"
#include "support/launcher_fixture.h"
#include "update/update_advice.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

namespace {

using namespace testing_launcher;
using testing_support::RunProcess;
using testing_support::WriteFile;

using Args = std::vector<std::string>;

// The libraries a program or library names as needed (readelf -d).
std::vector<std::string> NeededLibraries(const std::string& file) {
  const ProcessResult result = RunProcess({"readelf", "-d", file});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> names;
  std::istringstream entries(result.out);
  for (std::string line; std::getline(entries, line);)
    if (line.find("(NEEDED)") != std::string::npos)
      names.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
  return names;
}

class ReadyStart : public ::testing::Test {
protected:
  Scratch scratch;
  fs::path package = scratch.path / "pkg";
  fs::path record = scratch.path / "record.txt";
  fs::path gameCache = package / "data" / "game-cache";
  fs::path preparing = package / "lib" / "brindlecast-prepare";
  fs::path log = package / "data" / "logs" / "launcher.log";

  void SetUp() override {
    KeepInheritedDescriptorsFromChildren();
    MakePackage(package);
  }
  // The stand-in records its start in place of the preparing program.
  void StandInForThePreparingProgram() {
    fs::copy_file(BRND_FAKE_GAME, preparing, fs::copy_options::overwrite_existing);
  }
  ProcessResult Run(const Args& arguments, const fs::path& workingDir) {
    return RunLauncher(package / "launcher", arguments, LauncherOptions(workingDir, record));
  }
};

// What the dynamic loader maps for the launcher, up to the game's start: the
// C library alone (no libpthread, libdl, libstdc++, libm, SDL or libchdr).
TEST_F(ReadyStart, LoadsNoLibraryButTheCLibraryBeforeTheGame) {
  const fs::path game = InstallGame(gameCache);
  const fs::path trace = scratch.path / "trace";
  const fs::path strace = fs::path(testing_support::ToolsPath()) / "strace";
  ASSERT_TRUE(fs::exists(strace)) << "This test needs strace (scripts/setup installs it) to see what the launcher "
                                     "opens.";
  std::vector<std::string> argv = {strace.string(),
                                   "-f",
                                   "-qq",
                                   "-o",
                                   trace.string(),
                                   "-e",
                                   "trace=execve,openat,open",
                                   (package / "launcher").string()};
  const ProcessResult result = RunProcess(argv, LauncherOptions(package, record));
  ASSERT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(ReadRecord(record).args.front(), game.string());

  // A sanitizer build also loads its runtimes, and what they need.
  std::set<std::string> runtimes;
  std::vector<std::string> libraries;
  bool inLauncher = false;
  std::istringstream lines(testing_support::ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("execve(") != std::string::npos) {
      inLauncher = line.find("\"" + (package / "launcher").string() + "\"") != std::string::npos;
      continue;
    }
    const std::size_t at = line.find(".so");
    if (!inLauncher || at == std::string::npos || line.find("ld.so.cache") != std::string::npos) continue;
    const std::size_t quote = line.find('"'), start = line.rfind('/', at) + 1;
    const std::string name = line.substr(start, line.find('"', at) - start);
    if (!std::string_view(BRND_TEST_SANITIZE).empty() && name.find("san.so") != std::string::npos) {
      runtimes.insert(name);
      for (const std::string& needed : NeededLibraries(line.substr(quote + 1, line.find('"', at) - quote - 1)))
        runtimes.insert(needed);
    }
    libraries.push_back(name);
  }
  std::erase_if(libraries, [&](const std::string& name) { return name != "libc.so.6" && runtimes.count(name); });
  EXPECT_EQ(libraries, (std::vector<std::string>{"libc.so.6"})) << testing_support::ReadFile(trace);

  // The dynamic loader itself may be named too.
  std::vector<std::string> names = NeededLibraries((package / "launcher").string());
  std::erase_if(names, [&](const std::string& name) {
    return name == "ld-linux-x86-64.so.2" || (name != "libc.so.6" && runtimes.count(name));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"libc.so.6"}));
}

// Every start that does not become the ready game becomes the preparing
// program: the same arguments (relative ones too), environment and working
// folder, and no descriptor of the launcher's. Only the start that gets as
// far as trying the game has written to the log.
TEST_F(ReadyStart, HandsEveryOtherStartToThePreparingProgramUnchanged) {
  const fs::path working = scratch.path / "where the player is";
  fs::create_directories(working);
  StandInForThePreparingProgram();
  const struct {
    const char* what;
    Args arguments;
    std::function<void()> arrange;
    bool logged;
  } cases[] = {
      {"no ready game", {"--iso", "disc/x.iso", "--fullscreen"}, [] {}, false},
      {"--prepare", {"--prepare"}, [&] { InstallGame(gameCache); }, false},
      {"--rebuild", {"--rebuild", "--data-dir", "."}, [&] { InstallGame(gameCache); }, false},
      {"--help", {"--help"}, [&] { InstallGame(gameCache); }, false},
      {"the game's libraries were found missing",
       {},
       [&] {
         InstallGame(gameCache);
         WriteFile(gameCache / "libraries-missing", "");
       },
       false},
      {"a game the system does not take for a program",
       {"-x"},
       [&] {
         const fs::path notAProgram = scratch.path / "not-a-program";
         WriteFile(notAProgram, "no program at all\n", 0755);
         InstallGame(gameCache, kBuildKey, notAProgram);
       },
       true},
      {"a package without its contract", {}, [&] { fs::remove(package / "builder" / "contract.json"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(package / "data");
    fs::remove(record);
    WriteFile(package / "builder" / "contract.json", ContractText(kBuildKey));
    c.arrange();
    const ProcessResult result = Run(c.arguments, working);
    EXPECT_EQ(result.exitCode, 42) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const GameRecord seen = ReadRecord(record);
    Args expected = {preparing.string()};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(seen.args, expected);
    EXPECT_EQ(seen.cwd, working.string());
    EXPECT_EQ(seen.install, "(unset)");
    EXPECT_EQ(seen.launcher, "(unset)");
    EXPECT_EQ(seen.fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(fs::exists(log), c.logged);
  }
}

// A preparing program that cannot be started is named, with what to do; a
// failure that it would have shown is said on the console instead. Both
// reach the log.
TEST_F(ReadyStart, APreparingProgramThatCannotStartIsNamedWithWhatToDo) {
  const std::string cannotStart =
      "Brindlecast: The game package is incomplete or damaged (" + preparing.string() + " could not be started: ";
  const struct {
    const char* what;
    std::function<void()> arrange;
    int exitCode;
    std::string err;
  } cases[] = {
      {"missing", [&] { fs::remove(preparing); }, ExitPackageDamaged,
       cannotStart + "No such file or directory). " + kDownloadAgainAdvice + "\n"},
      {"not runnable", [&] { fs::permissions(preparing, fs::perms::owner_read | fs::perms::owner_write); },
       ExitPackageDamaged, cannotStart + "Permission denied). " + kDownloadAgainAdvice + "\n"},
      {"missing, with a contract missing too",
       [&] {
         fs::remove(preparing);
         fs::remove(package / "builder" / "contract.json");
       },
       ExitPackageDamaged,
       std::string("Brindlecast: The game package is incomplete or damaged (builder/contract.json is missing). ") +
           kDownloadAgainAdvice + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakePackage(package);
    fs::remove_all(package / "data");
    c.arrange();
    const ProcessResult result = Run({"--version"}, package);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    const std::vector<std::string> lines = LogLines(log);
    EXPECT_NE(std::ranges::find(lines, c.err.substr(0, c.err.size() - 1)), lines.end())
        << testing_support::ReadFile(log);
  }
}

// A start handed over leaves its log to the preparing program: one run's
// lines, not two.
TEST_F(ReadyStart, AStartHandedOverLogsOneRun) {
  const ProcessResult result = Run({"--version"}, package);
  ASSERT_EQ(result.exitCode, ExitSuccess) << result.err;
  const std::vector<std::string> lines = LogLines(log);
  EXPECT_EQ(std::ranges::count(lines, "Arguments: --version"), 1) << testing_support::ReadFile(log);
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("Brindlecast "); }), 1)
      << testing_support::ReadFile(log);
}

// The processor check's box needs SDL, which the ready start does not load:
// where a box could be shown, the preparing program, making the same check,
// shows it; on the console the ready start says it alone.
TEST_F(ReadyStart, AnUnsuitableProcessorIsShownByThePreparingProgram) {
  StandInForThePreparingProgram();
  ProcessOptions options = LauncherOptions(package, record);
  options.envEdit["BRND_PROCGATE_FAIL"] = "1";
  options.envEdit["BRND_HIDDENWINDOW"] = std::nullopt;
  options.envEdit["DISPLAY"] = ":2027";
  ProcessResult result = RunLauncher(package / "launcher", {"--prepare", "x"}, options);
  EXPECT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadRecord(record).args, (Args{preparing.string(), "--prepare", "x"}));

  fs::remove(record);
  options.envEdit["DISPLAY"] = std::nullopt;
  result = RunLauncher(package / "launcher", {"--prepare", "x"}, options);
  EXPECT_EQ(result.exitCode, ExitUnsuitableProcessor);
  EXPECT_TRUE(result.err.starts_with("Brindlecast: Brindlecast needs a processor with AVX2")) << result.err;
  EXPECT_FALSE(ReadRecord(record).ran);
}

} // namespace

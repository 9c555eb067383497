// The whole road on the console: the real launcher finds the demo disc in
// HOME/Downloads, runs the real builder with the package's node, and starts
// the game it made; and the ways that road can fail.
#include "core/exit_codes.h"
#include "support/road_fixture.h"
#include "update/update_advice.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace testing_road;

using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WriteFile;

// The parameter is the image's file name, handed to PutInDownloads, so one test body covers both
// kinds of disc image.
class DemoDiscInDownloads : public testing::TestWithParam<std::string> {};

// The steps share one Road and depend on their order: the first run fills the game cache, and the
// later ones must find that build and leave its record as it was.
TEST_P(DemoDiscInDownloads, PreparesStartsAndThenStartsReady) {
  Road road;
  road.PutInDownloads(GetParam());

  const ProcessResult prepared = road.Launcher({"--prepare"});
  ASSERT_EQ(prepared.exitCode, ExitSuccess) << prepared.out << prepared.err;
  EXPECT_NE(prepared.out.find("] Converting the game code for this computer..."), std::string::npos) << prepared.out;
  EXPECT_NE(prepared.out.find("\nready in "), std::string::npos) << prepared.out;
  const std::string game = ReadyPath(prepared.out);
  // Searching backwards from position 0 can match at the very start alone, so this tests a prefix.
  // The closing slash keeps a sibling folder such as "builds-old" from passing.
  ASSERT_EQ(game.rfind((road.GameCache() / "builds").string() + "/", 0), 0u) << prepared.out;
  EXPECT_TRUE(fs::is_regular_file(game));
  const std::string record = road.CurrentJson();

  // A plain start is the ready path: the game at once, no builder.
  const ProcessResult started = road.Launcher({"--fullscreen"});
  EXPECT_EQ(started.exitCode, 0) << started.err;
  // The whole output is compared, not searched, so an extra line from the launcher would fail here
  // as well.
  EXPECT_EQ(started.out, Banner(road, game, "\"--fullscreen\"")) << started.err;
  EXPECT_EQ(started.err, "");

  const ProcessResult help = road.Launcher({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  const std::size_t game_help = help.out.find("\nHarrowfield, prepared for this computer by Brindlecast\n");
  EXPECT_EQ(help.out.rfind("Brindlecast launcher\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  --rebuild      Prepare the game again even if it is ready\n"), std::string::npos);
  // The position found is where the next search begins. Starting from npos would find nothing and
  // blame the option for a missing heading, so the test stops here first.
  ASSERT_NE(game_help, std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  --data-dir <folder>  Settings, saves and screenshots in this folder", game_help),
            std::string::npos);

  const ProcessResult again = road.Launcher({});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, Banner(road, game));
  EXPECT_EQ(road.CurrentJson(), record);
}

INSTANTIATE_TEST_SUITE_P(IsoAndChd, DemoDiscInDownloads, testing::Values(kIsoName, kChdName),
                         [](const testing::TestParamInfo<std::string>& param) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the file name itself cannot serve. A third image added
                           // above would also be called "Chd", and GoogleTest refuses duplicate
                           // names: give it a name of its own here.
                           return param.param == kIsoName ? "Iso" : "Chd";
                         });

TEST(Road, RebuildBuildsAnewAndKeepsOnlyThePreviousBuild) {
  Road road;
  road.PutInDownloads(kChdName);
  const std::string first = ReadyPath(road.Launcher({"--prepare"}).out);
  // With an empty path the comparison with the second build would hold for any result, so the test
  // cannot go on without a first build.
  ASSERT_FALSE(first.empty());

  const ProcessResult second = road.Launcher({"--prepare", "--rebuild"});
  ASSERT_EQ(second.exitCode, ExitSuccess) << second.out << second.err;
  const std::string secondGame = ReadyPath(second.out);
  EXPECT_NE(secondGame, first);
  // The record names builds relative to the game cache: a game at ".../builds/X/game" gives
  // "builds/X".
  const std::string firstFolder = "builds/" + fs::path(first).parent_path().filename().string();
  EXPECT_NE(road.CurrentJson().find("\"previous\": \"" + firstFolder + "\""), std::string::npos) << road.CurrentJson();
  EXPECT_TRUE(fs::is_regular_file(first));

  // A third build makes the second one the previous, so the first has no place left. Its whole
  // folder must go, not just the game inside it.
  const std::string third = ReadyPath(road.Launcher({"--prepare", "--rebuild"}).out);
  ASSERT_FALSE(third.empty());
  EXPECT_FALSE(fs::exists(fs::path(first).parent_path()));
  EXPECT_TRUE(fs::is_regular_file(secondGame));
  EXPECT_TRUE(fs::is_regular_file(third));

  // Without --rebuild the same disc reuses the current build.
  EXPECT_EQ(ReadyPath(road.Launcher({"--prepare"}).out), third);
}

// A build the game would refuse is never reported ready: --prepare makes it
// again.
TEST(Road, PrepareRebuildsABuildWithDamagedData) {
  Road road;
  road.PutInDownloads(kIsoName);
  const std::string first = ReadyPath(road.Launcher({"--prepare"}).out);
  ASSERT_FALSE(first.empty());
  const fs::path kernel = fs::path(first).parent_path() / "data" / "KERNEL.pak";
  // One byte less leaves the file present and the rest of its content intact, so a check that it
  // exists would not notice the damage.
  fs::resize_file(kernel, fs::file_size(kernel) - 1);

  const ProcessResult again = road.Launcher({"--prepare"});
  ASSERT_EQ(again.exitCode, ExitSuccess) << again.out << again.err;
  EXPECT_EQ(again.out.find("already prepared"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("] Converting the game code for this computer..."), std::string::npos) << again.out;
  const std::string second = ReadyPath(again.out);
  EXPECT_NE(second, first);
  EXPECT_EQ(road.Launcher({}).out, Banner(road, second));
}

TEST(Road, AChangedBuilderFileStopsThePackageCheck) {
  Road road;
  road.PutInDownloads(kIsoName);
  const fs::path script = road.package / "builder" / "tools" / "lib" / "convert.js";
  std::string text = ReadFile(script);
  text[text.size() / 2] ^= 1;
  WriteFile(script, text);

  const ProcessResult result = road.Launcher({"--prepare"});
  EXPECT_EQ(result.exitCode, ExitBuilderFailed);
  EXPECT_EQ(result.err,
            std::string("Brindlecast: The game package is damaged: some of its files are missing or changed. Please ") +
                kReinstallSteps +
                " Your saves and settings stay where they are.\n\nDetails: builder/tools/lib/convert.js does not "
                "match the package manifest\n");
  EXPECT_FALSE(fs::exists(road.GameCache() / "current.json"));
}

TEST(Road, ADamagedDiscLeavesTheCurrentBuildAlone) {
  Road road;
  road.PutInDownloads(kIsoName);
  ASSERT_EQ(road.Launcher({"--prepare"}).exitCode, ExitSuccess);
  const std::string record = road.CurrentJson();
  const fs::path extracted = road.GameCache() / "work" / "extract";

  // The name labels the failure and also names the case's disc tree and image, so it must be
  // unique and usable as a file name.
  struct Case {
    std::string name, file, bytes;
    int exitCode;
    std::string err;
  };
  // An empty module is already refused by the launcher's extraction; a boot
  // file of the wrong kind reaches the builder, whose message is shown.
  const Case cases[] = {
      {"empty-gamecore", "GAMECORE.RMX", "", ExitDiscUnreadable,
       "Brindlecast: The disc image looks incomplete or damaged. Could not read GAMECORE.RMX. Make the image again "
       "from your original disc and try again.\n"},
      {"pc-boot-file", "SCUS_913.70", ReadFile("/proc/self/exe").substr(0, 4096), ExitBuilderFailed,
       "Brindlecast: The game files read from your disc are damaged: SCUS_913.70 is not a PlayStation 2 program. "
       "Make the disc image again from your original disc and try again.\n\nDetails: " +
           (extracted / "SCUS_913.70").string() + ": class 2, not 32-bit, machine 62, not MIPS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = road.root / c.name;
    // Each case damages its own copy, so the shared demo tree stays whole and one case's damage
    // does not carry over to the next.
    fs::copy(DemoTree(), tree, fs::copy_options::recursive);
    WriteFile(tree / c.file, c.bytes);
    testing_support::MakeIsoImage(tree, road.root / (c.name + ".iso"));

    // A good build is already current and a good disc lies in Downloads. The two options make the
    // launcher build again, and from the damaged image.
    const ProcessResult result =
        road.Launcher({"--prepare", "--rebuild", "--iso", (road.root / (c.name + ".iso")).string()});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(road.CurrentJson(), record);
  }
}

// Processes whose command line names this package's builder script.
std::vector<pid_t> BuilderProcesses(const Road& road) {
  // The full path contains this Road's own package folder, which keeps builders started from other
  // packages out of the result.
  const std::string script = (road.package / "builder" / "tools" / "player-build.js").string();
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc have purely numeric names. Skipping entries such as "self" or
    // "meminfo" also keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The path is one argument, so the zero bytes between arguments do not split it. A process
    // that has ended but is not yet reaped has an empty command line and does not count.
    if (ReadFile(entry.path() / "cmdline").find(script) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Names in the game cache's builds folder that a build left unfinished.
std::vector<std::string> StagingFolders(const Road& road) {
  std::vector<std::string> found;
  // With the error code, a builds folder that does not exist gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(road.GameCache() / "builds", error)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".staging-")) found.push_back(name);
  }
  return found;
}

// Each signal arrives while the real builder converts the game code into
// its staging folder, which the builder must have time to remove. The
// package's node is started with a hold (tests/builder/hold_conversion.js)
// that stops the first worker at its first read of the game's code, so the
// signal surely comes while the conversion is under way.
TEST(Road, ATerminationSignalDuringTheBuildLeavesNoBuilderNoStagingAndTheRecordAsItWas) {
  Road road;
  road.PutInDownloads(kChdName);
  ASSERT_EQ(road.Launcher({"--prepare"}).exitCode, ExitSuccess);
  const std::string record = road.CurrentJson();

  // The package is the test's own copy: its node becomes the real one with
  // the hold loaded first.
  const fs::path node = road.package / "toolchain" / "node" / "node";
  const fs::path realNode = fs::canonical(node);
  fs::remove(node);
  WriteFile(node,
            "#!/bin/sh\nexec " + testing_support::ShellWord(realNode.string()) + " -r " +
                testing_support::ShellWord(SourceFile("tests/builder/hold_conversion.js").string()) + " \"$@\"\n",
            0755);
  const fs::path mark = road.root / "held", release = road.root / "release";
  ProcessOptions options = road.Options();
  options.envEdit["BRND_BUILD_JOBS"] = "1";
  options.envEdit["HELD_READ_MARK"] = mark.string();
  options.envEdit["HELD_READ_RELEASE"] = release.string();
  const fs::path out = road.root / "out.txt";
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    fs::remove(out);
    fs::remove(mark);
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      if (chdir(road.package.c_str()) != 0) _exit(127);
      for (const auto& [name, value] : options.envEdit) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
      }
      execl("/bin/sh", "sh", "-c", "exec \"$0\" --prepare --rebuild >\"$1\" 2>&1", (road.package / "launcher").c_str(),
            out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Held at its first read, or ended without one, or the hang limit.
    testing_support::WaitUntil(
        [&] {
          siginfo_t ended{};
          return fs::exists(mark) || waitid(P_PID, id_t(launcher), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                 ended.si_pid != 0;
        },
        60000);
    ASSERT_TRUE(fs::exists(mark)) << "the conversion was not held:\n" << ReadFile(out);
    ASSERT_FALSE(BuilderProcesses(road).empty()) << ReadFile(out);
    ASSERT_EQ(StagingFolders(road).size(), 1u) << ReadFile(out);
    kill(launcher, signalNumber);
    int status = 0;
    waitpid(launcher, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ExitAfterSignal(signalNumber)) << status << "\n"
                                                                                           << ReadFile(out);

    // The builder's group was ended with the launcher; give the kernel a
    // moment to take its last processes down (up to the hang limit).
    testing_support::WaitUntil([&] { return BuilderProcesses(road).empty(); }, 30000);
    EXPECT_TRUE(BuilderProcesses(road).empty());
    EXPECT_EQ(StagingFolders(road), std::vector<std::string>{});
    EXPECT_EQ(road.CurrentJson(), record);
  }
  // Without the hold's variables, the build goes through.
  EXPECT_EQ(ReadyPath(road.Launcher({"--prepare"}).out).empty(), false);
}

// A player's system without node: /usr/bin/node (and any other node on
// PATH) hidden in a private mount namespace, and the system's libatomic too,
// so that the package's node has only what the package carries.
TEST(Road, ThePackageRunsOnASystemWithoutNode) {
  Road road;
  road.PutInDownloads(kIsoName);
  const std::string hide =
      "mount --make-rprivate / && "
      "for f in /usr/bin/node /usr/bin/nodejs /usr/local/bin/node /usr/lib/x86_64-linux-gnu/libatomic.so.1; do "
      "  if [ -e \"$f\" ]; then mount --bind /dev/null \"$(readlink -f \"$f\")\" || exit 90; fi; "
      "done; "
      "if node --version >/dev/null 2>&1; then exit 91; fi; "
      "exec \"$0\" --prepare";
  ProcessOptions options = road.Options();
  options.envEdit["PATH"] = testing_support::ToolsPath();
  const ProcessResult result =
      RunProcess({"unshare", "-m", "sh", "-c", hide, (road.package / "launcher").string()}, options);
  ASSERT_NE(result.exitCode, 90) << "cannot hide node: " << result.err;
  ASSERT_NE(result.exitCode, 91) << "node is still reachable";
  ASSERT_EQ(result.exitCode, ExitSuccess) << result.out << result.err;
  EXPECT_EQ(ReadyPath(result.out).rfind((road.GameCache() / "builds").string(), 0), 0u) << result.out;
}

} // namespace

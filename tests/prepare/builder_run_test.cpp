// Following the builder: each kind of event line and what the console shows
// for it, every way a builder run can fail and the message it gets, the
// launcher killed by a signal while a stubborn builder with a child of its
// own runs, and a launcher started with SIGCHLD ignored.
#include "core/exit_codes.h"
#include "prepare/prepare_fixture.h"

namespace {

using namespace testing_prepare;

class BuilderRun_ : public PrepareTest {
protected:
  fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  fs::path game = gameCache / "builds" / "b2" / "game";
  std::string Ready() const { return "ready in T s\nready: " + game.string() + "\n"; }
};

const std::string kCannotVerify =
    "Brindlecast: The game package could not be verified. Please extract the complete package again.\n";
const std::string kIncomplete =
    "Brindlecast: The game package is incomplete (toolchain/ or builder/ is missing). Please download Brindlecast "
    "again and extract it over this folder, replacing the files. Do not delete the folder first: your saves (saves) "
    "and settings (data) are inside it.\n";

// 2000 progress events in one write of about 70 KB, then "done".
std::string ProgressBurst() {
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += ProgressEvent(std::to_string(i / 2000.0)) + "\n";
  return burst + kDoneEvent + "\n";
}
std::string ProgressBurstLines() {
  std::string lines;
  for (int percent = 5; percent < 100; percent += 5)
    lines += "[Ts] Reading your disc... " + std::to_string(percent) + "%\n";
  return lines + "[Ts] Ready 100%\n";
}

TEST_F(BuilderRun_, TurnsEventLinesIntoConsoleLinesAndOutcomes) {
  using namespace act;
  const std::string otherKey(64, 'e');
  const std::string longLabel(20000, 'x');
  const struct {
    const char* name;
    Actions check, build;
    bool log;
    int exitCode;
    std::string out; // times masked; "" + Ready() when the build succeeds
    std::string err; // with log set: a part of standard error
  } cases[] = {
      {"two steps print two lines",
       {Checked()},
       {Emit(StepEvent("First", "one")), Emit(StepEvent("Second", "two")), Install()},
       false, ExitSuccess, "[Ts] First\n[Ts] Second\n", ""},
      {"progress prints by five percent, and 0 to 4 share a bucket with no measure",
       {Checked()},
       {Emit(ProgressEvent("0.00")), Emit(ProgressEvent("0.03")), Emit(ProgressEvent("0.05")),
        Emit(ProgressEvent("0.07")), Emit(ProgressEvent("0.10")), Install()},
       false, ExitSuccess, "[Ts] Reading your disc... 5%\n[Ts] Reading your disc... 10%\n", ""},
      {"time left",
       {Checked()},
       {Emit(ProgressEvent("0.1", "49.9")), Emit(ProgressEvent("0.2", "50")), Emit(ProgressEvent("0.3", "77")),
        Emit(ProgressEvent("0.4", "78")), Emit(ProgressEvent("0.5", "-1")), Emit(ProgressEvent("\"0.65\"", "\"3600\"")),
        Emit(ProgressEvent("0.7", "0")), Install()},
       false, ExitSuccess,
       "[Ts] Reading your disc... 10% - Less than a minute left\n"
       "[Ts] Reading your disc... 20% - About 1 minute left\n"
       "[Ts] Reading your disc... 30% - About 1 minute left\n"
       "[Ts] Reading your disc... 40% - About 2 minutes left\n"
       "[Ts] Reading your disc... 50%\n"
       "[Ts] Reading your disc... 65% - About 60 minutes left\n"
       "[Ts] Reading your disc... 70% - Less than a minute left\n",
       ""},
      {"labels: progress keeps the text, a step without one empties it",
       {Checked()},
       {Emit(StepEvent("Compiling", "compile")), Emit(ProgressEvent("0.25", "", "Linking")),
        Emit(ProgressEvent("0.26")), Emit(ProgressEvent("0.30")), Emit("{\"ev\":\"step\",\"step\":\"quiet\"}"),
        Install()},
       false, ExitSuccess, "[Ts] Compiling\n[Ts] Linking 25%\n[Ts] Linking 30%\n[Ts]  30%\n", ""},
      {"done fills the bar",
       {Checked()},
       {Emit(StepEvent("Compiling", "compile")), Emit(ProgressEvent("0.5", "78")), Install(), Emit(kDoneEvent)},
       false, ExitSuccess, "[Ts] Compiling\n[Ts] Compiling 50% - About 2 minutes left\n[Ts] Ready 100%\n",
       ""},
      {"a line written in pieces, and text after the last line feed dropped",
       {Checked()},
       {Raw("{\"ev\":\"step\",\"lab"), Sleep(300), Raw("el\":\"Joined\",\"step\":\"j\"}\n"), Install(),
        Raw(StepEvent("Dropped", "d"))},
       false, ExitSuccess, "[Ts] Joined\n", ""},
      {"a line longer than one read", {Checked()}, {Emit(StepEvent(longLabel, "long")), Install()}, false,
       ExitSuccess, "[Ts] " + longLabel + "\n", ""},
      {"a burst of events in one write", {Checked()}, {Raw(ProgressBurst()), Install()}, false,
       ExitSuccess, ProgressBurstLines(), ""},
      {"free text, a JSON line after blanks and unknown events show nothing",
       {Checked()},
       {Emit("plain words"), Emit("  " + StepEvent("Hidden", "x")), Emit("{\"ev\":\"mystery\",\"label\":\"x\"}"),
        Emit(""), Install()},
       false, ExitSuccess, "", ""},
      {"free text goes to the log",
       {Checked()},
       {Emit("plain words"), Raw("ended by a carriage return\r\n"), Emit("  " + StepEvent("Hidden", "x")), Install()},
       true, ExitSuccess, "", "plain words\nended by a carriage return\n  " + StepEvent("Hidden", "x") + "\n"},
      {"the error event's message and details",
       {Checked()},
       {Emit(ErrorEvent("The compiler ran out of memory.", "cc1: out of memory\nat line 2")), Exit(3)},
       false, ExitBuilderFailed, "",
       "Brindlecast: The compiler ran out of memory.\n\nDetails: cc1: out of memory\nat line 2\n"},
      {"a later error event replaces both texts",
       {Checked()},
       {Emit(ErrorEvent("First.", "first details")), Emit(ErrorEvent("Second.")), Exit(1)},
       false, ExitBuilderFailed, "", "Brindlecast: Second.\n"},
      {"the exit code after a step",
       {Checked()},
       {Emit(StepEvent("Compiling", "compile")), Exit(2)},
       false, ExitBuilderFailed, "[Ts] Compiling\n",
       "Brindlecast: Preparing the game failed (compile, exit code 2).\n"},
      {"the exit code before any step",
       {Checked()},
       {Exit(5)},
       false, ExitBuilderFailed, "", "Brindlecast: Preparing the game failed (builder, exit code 5).\n"},
      {"exit 0 without current.json",
       {Checked()},
       {Emit(kDoneEvent)},
       false, ExitBuilderFailed, "[Ts] Ready 100%\n",
       "Brindlecast: Preparing the game failed (builder, exit code 0).\n"},
      {"exit 0 with a current.json of the wrong size",
       {Checked()},
       {InstallText("{\"buildKey\":\"" + kBuildKey + "\",\"exe\":\"builds/b2/game\",\"exeBytes\":1}\n")},
       false, ExitBuilderFailed, "", "Brindlecast: Preparing the game failed (builder, exit code 0).\n"},
      {"exit 0 with a current.json for another package",
       {Checked()},
       {InstallText("{\"buildKey\":\"" + otherKey + "\",\"exe\":\"builds/b2/game\",\"exeBytes\":" +
                    std::to_string(fs::file_size(BRND_FAKE_GAME)) + "}\n")},
       false, ExitBuilderFailed, "", "Brindlecast: Preparing the game failed (builder, exit code 0).\n"},
      {"killed by a signal",
       {Checked()},
       {Emit(StepEvent("Linking", "link")), Signal("SIGKILL")},
       false, ExitBuilderFailed, "[Ts] Linking\n", "Brindlecast: Preparing the game failed (link, exit code 128).\n"},
      {"check: exit 0 without the checked event",
       {},
       {Install()},
       false, ExitBuilderFailed, "", kCannotVerify},
      {"check: another package's key",
       {Emit("{\"ev\":\"checked\",\"buildKey\":\"" + otherKey + "\"}")},
       {Install()},
       false, ExitBuilderFailed, "", kCannotVerify},
      {"check: the key, then a failure",
       {Checked(), Exit(1)},
       {Install()},
       false, ExitBuilderFailed, "", "Brindlecast: Preparing the game failed (builder, exit code 1).\n"},
      {"check: the builder's own message",
       {Emit(ErrorEvent("The package is from another version."))},
       {Install()},
       false, ExitBuilderFailed, "", "Brindlecast: The package is from another version.\n"},
      {"the build cannot be started",
       {Checked(), Replace(package / "toolchain" / "node" / "node", "not a program\n", 0644)},
       {Install()},
       false, ExitBuilderFailed, "", "Brindlecast: Preparing the game failed (builder, exit code 127).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    fs::remove(builderRecord);
    fs::remove(package / "toolchain" / "node" / "node");
    fs::create_symlink(NodePath(), package / "toolchain" / "node" / "node");
    SetPlans(c.check, c.build);
    ProcessOptions options = Console();
    if (c.log) options.envEdit["BRND_LAUNCHER_LOG"] = "1";
    const ProcessResult result = Run({"--prepare", "--iso", iso.string()}, options);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(MaskTimes(result.out), c.out + (c.exitCode == ExitSuccess ? Ready() : ""));
    if (c.log) {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find('\r'), std::string::npos);
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    // A failed check stops before the build; a build that cannot start
    // records nothing.
    const bool oneRun = (c.exitCode != ExitSuccess && std::string(c.name).starts_with("check:")) ||
                        std::string(c.name) == "the build cannot be started";
    EXPECT_EQ(Builder().runs.size(), oneRun ? 1u : 2u);
  }
}

TEST_F(BuilderRun_, ReportsAPackageWithoutNodeOrBuilderOrOneThatCannotStart) {
  const fs::path node = package / "toolchain" / "node" / "node";
  const fs::path script = package / "builder" / "tools" / "player-build.js";
  const std::string scriptText = ReadFile(script);
  const struct {
    const char* name;
    std::function<void()> damage;
    int exitCode;
    std::string err;
  } cases[] = {
      {"no node", [&] { fs::remove(node); }, ExitBuilderNotStarted, kIncomplete},
      {"no builder script", [&] { fs::remove(script); }, ExitBuilderNotStarted, kIncomplete},
      {"node is a dangling link", [&] { fs::remove(node), fs::create_symlink(package / "nowhere", node); },
       ExitBuilderNotStarted, kIncomplete},
      {"no toolchain at all", [&] { fs::remove_all(package / "toolchain"); }, ExitBuilderNotStarted, kIncomplete},
      // Any kind of file counts as there; starting it fails in the child.
      // (The link goes first: writing through it would change the machine's node.)
      {"node is a folder", [&] { fs::remove(node), fs::create_directories(node); }, ExitBuilderFailed, kCannotVerify},
      {"node is not executable", [&] { fs::remove(node), WriteFile(node, "#!/bin/sh\nexit 0\n", 0644); },
       ExitBuilderFailed, kCannotVerify},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "toolchain");
    fs::create_directories(node.parent_path());
    fs::create_symlink(NodePath(), node);
    WriteFile(script, scriptText);
    fs::remove(builderRecord);
    c.damage();
    const ProcessResult result = Run({"--prepare", "--iso", iso.string()});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(builderRecord));
    EXPECT_FALSE(fs::exists(extracted));
  }
}

TEST_F(BuilderRun_, ATerminationSignalKillsTheBuildersWholeGroup) {
  const fs::path started = scratch.path / "started";
  SetPlans({act::Checked()}, {act::IgnoreTerm(), act::Grandchild(), act::Emit(StepEvent("Compiling", "compile")),
                              act::Touch(started), act::Sleep(120000)});
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    fs::remove_all(package / "data");
    fs::remove(builderRecord);
    fs::remove(started);
    auto launcher = Start({"--iso", iso.string()}, Console(), "launcher");
    ASSERT_TRUE(WaitForFile(started)) << launcher->Err();
    const BuilderRecord builder = Builder();
    ASSERT_EQ(builder.Modes(), (Args{"check", "build"}));
    ASSERT_EQ(builder.grandchildren.size(), 1u);
    const BuilderRun& build = builder.runs[1];
    GroupReaper reaper{build.pgid};
    EXPECT_EQ(build.ppid, launcher->pid);
    ASSERT_EQ(LiveGroupMembers(build.pgid).size(), 2u); // the builder and its child

    kill(launcher->pid, signalNumber);
    EXPECT_EQ(launcher->Wait(), ExitAfterSignal(signalNumber));
    EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(build.pgid).empty(); }, 5000))
        << LiveGroupMembers(build.pgid).size() << " processes of the builder's group are left";
    EXPECT_FALSE(ReadRecord(gameRecord).ran);
  }
}

TEST_F(BuilderRun_, KnowsHowTheBuilderEndedWhenStartedWithSigchldIgnored) {
  const struct {
    const char* name;
    Actions build;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"a good build", {act::Install()}, ExitSuccess, Ready(), ""},
      {"a failing build", {act::Exit(3)}, ExitBuilderFailed, "",
       "Brindlecast: Preparing the game failed (builder, exit code 3).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    SetPlans({act::Checked()}, c.build);
    ProcessOptions options = Console();
    options.timeoutSeconds = 60;
    const ProcessResult result = testing_support::RunProcess(
        {BRND_TEST_IGNORE_SIGCHLD, (package / "launcher").string(), "--prepare", "--iso", iso.string()}, options);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(MaskTimes(result.out), c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

} // namespace

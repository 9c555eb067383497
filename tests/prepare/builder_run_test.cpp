// Following the builder: each kind of event line and what the console shows
// for it, and the message a failed run gets, in this process; then the
// launcher with a scripted builder: output in pieces and in bursts, every way
// a builder run can end, the launcher killed by a signal while a stubborn
// builder with a child of its own runs, and a launcher started with SIGCHLD
// ignored.
#include "core/exit_codes.h"
#include "core/state.h"
#include "prepare/prepare.h"
#include "prepare/prepare_fixture.h"
#include "update/update_advice.h"
#include "window/window.h"

namespace {

using namespace testing_prepare;

// Runs the real launcher as a child process against a scripted builder. The member initialisers
// use scratch and gameCache, which the base fixture sets up first, since a base class is
// constructed before the members of the derived one.
class BuilderRunner : public PrepareTest {
protected:
  // A copy under this test's scratch folder, so every run in a test can name the same image on its
  // command line.
  fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  // Where a successful scripted build leaves the game. It agrees with the "builds/b2/game" that
  // the current.json texts below name relative to the cache.
  fs::path game = gameCache / "builds" / "b2" / "game";
  // The closing lines of a successful --prepare run, in masked form: "T" stands where the seconds
  // were, so compare it only with output that went through MaskTimes.
  std::string Ready() const { return "ready in T s\nready: " + game.string() + "\n"; }
};

// Kept without the program's name and the line feed, because the in-process test compares the bare
// text from BuilderFailureMessage.
const std::string kCannotVerifyMessage =
    std::string("The game package could not be verified. Please ") + kReinstallSteps;
// The same message as it reaches standard error. It is built from the constant above, which must
// stay before it: within one file, namespace-scope objects are initialised in the order they are
// written.
const std::string kCannotVerify = "Brindlecast: " + kCannotVerifyMessage + "\n";
const std::string kIncomplete =
    std::string("Brindlecast: The game package is incomplete (toolchain/ or builder/ is missing). ") +
    kDownloadAgainAdvice + "\n";

// 2000 progress events in one write of about 70 KB, then "done".
std::string ProgressBurst() {
  std::string burst;
  // The fractions run from 0.000000 to 0.999500 in steps of 0.0005, so each five percent gets 100
  // events, of which at most one may print. At about 70 KB the burst is also more than a Linux
  // pipe holds by default (64 KiB), so it cannot all sit in the pipe before the reader starts.
  for (int i = 0; i < 2000; ++i) burst += ProgressEvent(std::to_string(i / 2000.0)) + "\n";
  return burst + kDoneEvent + "\n";
}
std::string ProgressBurstLines() {
  std::string lines;
  // Starts at 5 because fractions below 0.05 print nothing, and ends at 95 because the last
  // fraction, 0.9995, is still in the 95 bucket. That makes 19 lines for 2000 events. The label is
  // the status text from before the build, as the burst holds no step event.
  for (int percent = 5; percent < 100; percent += 5)
    lines += "[Ts] Reading your disc... " + std::to_string(percent) + "%\n";
  // The 100 comes from the done event alone, which also replaces the label with "Ready".
  return lines + "[Ts] Ready 100%\n";
}

// ---- The event lines, followed in this process ----

// One builder run as the runner follows it: the screen as the prepare flow
// leaves it before the build, the console on (--prepare), and the contract's
// key.
class BuilderEvents : public ::testing::Test {
protected:
  // Also called by the test itself before each row, so it must set every global that an earlier
  // row can change. The status text matters to the results: progress events without a label print
  // it until a step replaces it, which is why rows without a step expect "Reading your disc...
  // 5%".
  void SetUp() override {
    Startup.PrepareOnly = true;
    Startup.ExpectedBuildKey = kBuildKey;
    Screen.StatusText = "Reading your disc...";
    Screen.progress = -1;
    Screen.detail.clear();
  }
  // Startup and Screen are globals of the whole test process, so what is set here would otherwise
  // leak into the tests that run later.
  void TearDown() override {
    Startup = savedStartup;
    Screen = savedScreen;
  }
  // Copied when the fixture is constructed, before the first SetUp. Taking the copies inside SetUp
  // would be wrong, since it runs again for each row and would then save the test's own values.
  const StartupState savedStartup = Startup;
  const ScreenState savedScreen = Screen;
};

// Each row is one builder run, taken through CutLines, HandleBuilderLine and BuilderFailureMessage
// without starting a process. The time-left row pins the limits: 49.9 seconds is less than a
// minute, 50 and 77 are about 1 minute, 78 is about 2, and -1 shows no time. It also shows that
// numbers written as JSON strings are accepted.
TEST_F(BuilderEvents, TurnEventLinesIntoConsoleLinesAndMessages) {
  const std::string otherKey(64, 'e');
  // Longer than two pieces of 8192 bytes, so the event only becomes a whole line with the third
  // piece.
  const std::string longLabel(20000, 'x');
  const struct {
    const char* name;
    // Reaches only BuilderFailureMessage. With it set, a run whose key did not match gets the
    // cannot-verify text, even with exit status 0, unless the builder sent its own error message.
    bool checkPackage;
    Args lines;          // each written with a line feed
    // Appears in the message when no error event gave a better one. The name beside it is the last
    // step's, "compile" for example, or "builder" when no step came.
    int exitStatus;      // how the builder ended
    std::string console; // times masked
    // A line counts as an event only when its JSON starts in the first column: the same step event
    // after two blanks is expected here, as is an empty line. An unknown event such as "mystery"
    // is not free text and shows up nowhere.
    Args freeText;       // the lines left to the debug log
    // True only after a "checked" event that carries the expected key. It stays true when the
    // builder fails afterwards, and the message then speaks of the exit code and not of the
    // package.
    bool keyMatched;
    // An empty text means the message is not asked for at all, not that an empty message is
    // expected.
    std::string message; // shown when the run fails; empty for a run that succeeds
  } cases[] = {
      {"two steps print two lines",
       false,
       {StepEvent("First", "one"), StepEvent("Second", "two")},
       0,
       "[Ts] First\n[Ts] Second\n",
       {},
       false,
       ""},
      {"progress prints by five percent, and 0 to 4 share a bucket with no measure",
       false,
       {ProgressEvent("0.00"), ProgressEvent("0.03"), ProgressEvent("0.05"), ProgressEvent("0.07"),
        ProgressEvent("0.10")},
       0,
       "[Ts] Reading your disc... 5%\n[Ts] Reading your disc... 10%\n",
       {},
       false,
       ""},
      {"time left",
       false,
       {ProgressEvent("0.1", "49.9"), ProgressEvent("0.2", "50"), ProgressEvent("0.3", "77"),
        ProgressEvent("0.4", "78"), ProgressEvent("0.5", "-1"), ProgressEvent("\"0.65\"", "\"3600\""),
        ProgressEvent("0.7", "0")},
       0,
       "[Ts] Reading your disc... 10% - Less than a minute left\n"
       "[Ts] Reading your disc... 20% - About 1 minute left\n"
       "[Ts] Reading your disc... 30% - About 1 minute left\n"
       "[Ts] Reading your disc... 40% - About 2 minutes left\n"
       "[Ts] Reading your disc... 50%\n"
       "[Ts] Reading your disc... 65% - About 60 minutes left\n"
       "[Ts] Reading your disc... 70% - Less than a minute left\n",
       {},
       false,
       ""},
      {"labels: progress keeps the text, a step without one empties it",
       false,
       {StepEvent("Compiling", "compile"), ProgressEvent("0.25", "", "Linking"), ProgressEvent("0.26"),
        ProgressEvent("0.30"), "{\"ev\":\"step\",\"step\":\"quiet\"}"},
       0,
       "[Ts] Compiling\n[Ts] Linking 25%\n[Ts] Linking 30%\n[Ts]  30%\n",
       {},
       false,
       ""},
      {"done fills the bar",
       false,
       {StepEvent("Compiling", "compile"), ProgressEvent("0.5", "78"), kDoneEvent},
       0,
       "[Ts] Compiling\n[Ts] Compiling 50% - About 2 minutes left\n[Ts] Ready 100%\n",
       {},
       false,
       ""},
      {"a line longer than one read",
       false,
       {StepEvent(longLabel, "long")},
       0,
       "[Ts] " + longLabel + "\n",
       {},
       false,
       ""},
      {"free text, a JSON line after blanks and unknown events show nothing",
       false,
       {"plain words", "  " + StepEvent("Hidden", "x"), "{\"ev\":\"mystery\",\"label\":\"x\"}", ""},
       0,
       "",
       {"plain words", "  " + StepEvent("Hidden", "x"), ""},
       false,
       ""},
      {"the error event's message and details",
       false,
       {ErrorEvent("The compiler ran out of memory.", "cc1: out of memory\nat line 2")},
       3,
       "",
       {},
       false,
       "The compiler ran out of memory.\n\nDetails: cc1: out of memory\nat line 2"},
      {"a later error event replaces both texts",
       false,
       {ErrorEvent("First.", "first details"), ErrorEvent("Second.")},
       1,
       "",
       {},
       false,
       "Second."},
      {"the exit code after a step",
       false,
       {StepEvent("Compiling", "compile")},
       2,
       "[Ts] Compiling\n",
       {},
       false,
       "Preparing the game failed (compile, exit code 2)."},
      {"the exit code before any step",
       false,
       {},
       5,
       "",
       {},
       false,
       "Preparing the game failed (builder, exit code 5)."},
      {"check: another package's key",
       true,
       {"{\"ev\":\"checked\",\"buildKey\":\"" + otherKey + "\"}"},
       0,
       "",
       {},
       false,
       kCannotVerifyMessage},
      {"check: the key, then a failure",
       true,
       {"{\"ev\":\"checked\",\"buildKey\":\"" + kBuildKey + "\"}"},
       1,
       "",
       {},
       true,
       "Preparing the game failed (builder, exit code 1)."},
      {"check: the builder's own message",
       true,
       {ErrorEvent("The package is from another version.")},
       0,
       "",
       {},
       false,
       "The package is from another version."},
      // Without a single event the builder never ran: the last line (node's
      // loader line, say) tells why.
      {"no event: the last free text as details",
       false,
       {"starting", "node: error while loading libstdc++.so.6", ""},
       127,
       "",
       {"starting", "node: error while loading libstdc++.so.6", ""},
       false,
       "Preparing the game failed (builder, exit code 127).\n\nDetails: node: error while loading libstdc++.so.6"},
      {"check, no event: the same details",
       true,
       {"node: error while loading libstdc++.so.6"},
       127,
       "",
       {"node: error while loading libstdc++.so.6"},
       false,
       kCannotVerifyMessage + "\n\nDetails: node: error while loading libstdc++.so.6"},
      {"free text beside events is no detail",
       false,
       {"warming up", StepEvent("Compiling", "compile")},
       2,
       "[Ts] Compiling\n",
       {"warming up"},
       false,
       "Preparing the game failed (compile, exit code 2)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own call covers only the first row. Without this one a row would start with
    // the label and progress of the row before: the labels row, for example, ends with an empty
    // label at 30%.
    SetUp();
    std::string output;
    for (const std::string& line : c.lines) output += line + "\n";
    BuilderRun run;
    // The clock is made up: it starts at 1000 ns and moves on by 250 ms before each line is
    // handled, so the run needs no waiting. The times it gives in the console lines are masked
    // before the comparison.
    run.startNs = 1000;
    std::int64_t nowNs = run.startNs;
    // Holds the start of a line whose end has not been read yet, so it has to live outside the
    // loop over the pieces.
    std::string console, unfinished;
    Args freeText;
    // Read as the runner reads the pipe: in pieces of 8192 bytes.
    for (std::size_t at = 0; at < output.size(); at += 8192) {
      unfinished += output.substr(at, 8192);
      Args lines;
      // Moves the finished lines out and leaves the rest in unfinished, to be completed by the
      // next piece. A piece from the middle of the 20000-character label yields no line.
      CutLines(unfinished, lines);
      for (const std::string& line : lines) {
        const BuilderLineOutcome outcome = HandleBuilderLine(line, run, nowNs += 250'000'000);
        console += outcome.consoleLine;
        if (outcome.freeText) freeText.push_back(line);
      }
    }
    // Every line was written with its line feed, so anything left here means that CutLines kept
    // back a finished line.
    EXPECT_EQ(unfinished, "");
    // Set only after all the lines, as in a real run, where the status is known once the builder
    // has ended. The failure message reads it.
    run.exitStatus = c.exitStatus;
    EXPECT_EQ(MaskTimes(console), c.console);
    EXPECT_EQ(freeText, c.freeText);
    EXPECT_EQ(run.keyMatched, c.keyMatched);
    if (!c.message.empty()) {
      EXPECT_EQ(BuilderFailureMessage(run, c.checkPackage), c.message);
    }
  }
}

// ---- The launcher and a scripted builder ----

TEST_F(BuilderRunner, FollowsTheBuildersOutputAndHowItEnded) {
  using namespace act;
  // Differs from kBuildKey, so a current.json carrying it belongs to another package even though
  // its path and size are right.
  const std::string otherKey(64, 'e');
  const struct {
    const char* name;
    // The scripts for the two builder runs of one launcher run: first the package check, then the
    // build. An empty check plan ends with 0 but without the checked event, which counts as a
    // failed check.
    Actions check, build;
    bool log;
    int exitCode;
    // Holds only the lines before the closing ones. Ready() is added in the comparison for rows
    // that expect ExitSuccess, because it needs the fixture's path.
    std::string out;  // times masked; "" + Ready() when the build succeeds
    std::string err;  // with log set: a part of standard error
    // Counts the runs that recorded themselves. It is 2 for check and build, and 1 when the check
    // fails or when node can no longer be started for the build.
    std::size_t runs; // builder runs: a failed check stops before the build
  } cases[] = {
      {"a line written in pieces, and text after the last line feed dropped",
       {Checked()},
       {Raw("{\"ev\":\"step\",\"lab"), Sleep(300), Raw("el\":\"Joined\",\"step\":\"j\"}\n"), Install(),
        Raw(StepEvent("Dropped", "d"))},
       false,
       ExitSuccess,
       "[Ts] Joined\n",
       "",
       2},
      {"a burst of events in one write",
       {Checked()},
       {Raw(ProgressBurst()), Install()},
       false,
       ExitSuccess,
       ProgressBurstLines(),
       "",
       2},
      {"free text goes to the log",
       {Checked()},
       {Emit("plain words"), Raw("ended by a carriage return\r\n"), Emit("  " + StepEvent("Hidden", "x")), Install()},
       true,
       ExitSuccess,
       "",
       "plain words\nended by a carriage return\n  " + StepEvent("Hidden", "x") + "\n",
       2},
      {"exit 0 without current.json",
       {Checked()},
       {Emit(kDoneEvent)},
       false,
       ExitBuilderFailed,
       "[Ts] Ready 100%\n",
       "Brindlecast: Preparing the game failed (builder, exit code 0).\n",
       2},
      {"exit 0 with a current.json of the wrong size",
       {Checked()},
       {InstallText("{\"buildKey\":\"" + kBuildKey + "\",\"exe\":\"builds/b2/game\",\"exeBytes\":1}\n")},
       false,
       ExitBuilderFailed,
       "",
       "Brindlecast: Preparing the game failed (builder, exit code 0).\n",
       2},
      {"exit 0 with a current.json for another package",
       {Checked()},
       {InstallText("{\"buildKey\":\"" + otherKey + "\",\"exe\":\"builds/b2/game\",\"exeBytes\":" +
                    std::to_string(fs::file_size(BRND_FAKE_GAME)) + "}\n")},
       false,
       ExitBuilderFailed,
       "",
       "Brindlecast: Preparing the game failed (builder, exit code 0).\n",
       2},
      {"killed by a signal",
       {Checked()},
       {Emit(StepEvent("Linking", "link")), Signal("SIGKILL")},
       false,
       ExitBuilderFailed,
       "[Ts] Linking\n",
       "Brindlecast: Preparing the game failed (link, exit code 128).\n",
       2},
      {"check: exit 0 without the checked event", {}, {Install()}, false, ExitBuilderFailed, "", kCannotVerify, 1},
      // Recorded by the check, which replaces node; the build never starts.
      {"the build cannot be started",
       {Checked(), Replace(package / "toolchain" / "node" / "node", "not a program\n", 0644)},
       {Install()},
       false,
       ExitBuilderFailed,
       "",
       "Brindlecast: Preparing the game failed (builder, exit code 127).\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A game installed by an earlier row must not be there for the next one, or the launcher could
    // be done without running the builder.
    fs::remove_all(package / "data");
    // The check and the build of one launcher run add to the same record, so a record left in
    // place would spoil the count of runs at the end of the row.
    fs::remove(builderRecord);
    // A plan may have put a plain file in place of the link, and create_symlink throws when the
    // path already exists. Removing the path takes away the link itself and not the node it points
    // to.
    fs::remove(package / "toolchain" / "node" / "node");
    fs::create_symlink(NodePath(), package / "toolchain" / "node" / "node");
    SetPlans(c.check, c.build);
    ProcessOptions options = Console();
    // Set only for the rows that look for log text. The others compare standard error as a whole,
    // which extra log lines would break.
    if (c.log) options.envEdit["BRND_LAUNCHER_LOG"] = "1";
    const ProcessResult result = Run({"--prepare", "--iso", iso.string()}, options);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(MaskTimes(result.out), c.out + (c.exitCode == ExitSuccess ? Ready() : ""));
    if (c.log) {
      // The log may hold other lines too, so the free text is searched for as one block. That
      // still proves that its lines follow each other in order, with the leading blanks kept.
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
      // One row ends a line with a carriage return and a line feed; both must be gone from the
      // text that is logged.
      EXPECT_EQ(result.err.find('\r'), std::string::npos);
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(Builder().runs.size(), c.runs);
  }
}

// Two kinds of failure are told apart. When node or the script is not there, the launcher does not
// try to start the builder (ExitBuilderNotStarted); when something is there but does not run, the
// check has failed (ExitBuilderFailed), and the loader's line, if there is one, decides what
// advice is given.
TEST_F(BuilderRunner, ReportsAPackageWithoutNodeOrBuilderOrOneThatCannotStart) {
  const fs::path node = package / "toolchain" / "node" / "node";
  const fs::path script = package / "builder" / "tools" / "player-build.js";
  // Read before any row does its damage, since one row deletes the script and later rows need it
  // back.
  const std::string scriptText = ReadFile(script);
  const struct {
    const char* name;
    // Runs after the package has been put back in order, so each row needs to describe only its
    // own fault.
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
      // Node that cannot start for a missing library says so in the
      // loader's line, with no event: the system lacks it, the package is
      // fine.
      {"node cannot load its libraries",
       [&] {
         // Stands in for node with a script that prints a plain line and then the loader's line on
         // standard error. Only the last line may become the details, so "starting" must not show
         // up in the message.
         fs::remove(node), WriteFile(node,
                                     "#!/bin/sh\necho starting\necho 'node: error while loading shared libraries: "
                                     "libstdc++.so.6: cannot open shared object file' >&2\nexit 127\n",
                                     0755);
       },
       ExitBuilderFailed,
       "Brindlecast: The game builder cannot start, because the system library libstdc++.so.6 is missing. Install "
       "it, then open Brindlecast again: on Debian and Ubuntu it comes with the package \"libstdc++6\".\n\nDetails: "
       "node: error while loading shared libraries: libstdc++.so.6: cannot open shared object file\n"},
      {"the system's loader refuses node", [&] { fs::remove(node), fs::copy_file(BRND_NEEDS_ABSENT_LIBRARY, node); },
       ExitBuilderFailed,
       "Brindlecast: The game builder cannot start, because the system library libbrnd-absent.so.1 is missing. "
       "Install it with your system's package manager, then open Brindlecast again.\n\nDetails: " +
           node.string() +
           ": error while loading shared libraries: libbrnd-absent.so.1: cannot open shared object file: No such "
           "file or directory\n"},
      // Any other refusal of a system library is that library's problem
      // too, never the package's: a library cut short, of the wrong class
      // or without a version that node needs (which ends node with 1).
      {"node refused a library of the wrong class",
       [&] {
         // The reason after the library's name, "wrong ELF class: ELFCLASS32", contains a colon
         // itself and must reach the advice whole, inside the brackets.
         fs::remove(node), WriteFile(node,
                                     "#!/bin/sh\necho 'node: error while loading shared libraries: libz.so.1: wrong "
                                     "ELF class: ELFCLASS32' >&2\nexit 127\n",
                                     0755);
       },
       ExitBuilderFailed,
       "Brindlecast: The game builder cannot start, because the system library libz.so.1 cannot be loaded (wrong "
       "ELF class: ELFCLASS32). Install it again, then open Brindlecast again: on Debian and Ubuntu it comes with the "
       "package \"zlib1g\".\n\nDetails: node: error while loading shared libraries: libz.so.1: wrong ELF class: "
       "ELFCLASS32\n"},
      {"node refused a library cut short",
       [&] {
         // Here the loader names the library by its full path. The advice shows only the file
         // name, which also finds the package to install, while the details keep the line as it
         // came.
         fs::remove(node), WriteFile(node,
                                     "#!/bin/sh\necho 'node: error while loading shared libraries: "
                                     "/usr/lib/x86_64-linux-gnu/libstdc++.so.6: file too short' >&2\nexit 127\n",
                                     0755);
       },
       ExitBuilderFailed,
       "Brindlecast: The game builder cannot start, because the system library libstdc++.so.6 cannot be loaded "
       "(file too short). Install it again, then open Brindlecast again: on Debian and Ubuntu it comes with the "
       "package \"libstdc++6\".\n\nDetails: node: error while loading shared libraries: "
       "/usr/lib/x86_64-linux-gnu/libstdc++.so.6: file too short\n"},
      {"node lacks a version of a library",
       [&] {
         // This line has another form: it starts with the library's path after "node:", has no
         // "error while loading" in it, and comes with exit status 1, not 127. In the shell text,
         // '\'' closes the quoted string, adds one quote and opens it again. The "(required by
         // node)" at the end stays in the details but is left out of the reason.
         fs::remove(node), WriteFile(node,
                                     "#!/bin/sh\necho 'node: /usr/lib/x86_64-linux-gnu/libstdc++.so.6: version "
                                     "`GLIBCXX_3.4.32'\\'' not found (required by node)' >&2\nexit 1\n",
                                     0755);
       },
       ExitBuilderFailed,
       "Brindlecast: The game builder cannot start, because the system library libstdc++.so.6 cannot be loaded "
       "(version `GLIBCXX_3.4.32' not found). Install it again, then open Brindlecast again: on Debian and Ubuntu it "
       "comes with the package \"libstdc++6\".\n\nDetails: node: /usr/lib/x86_64-linux-gnu/libstdc++.so.6: "
       "version `GLIBCXX_3.4.32' not found (required by node)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the last row put in node's place, be it a file, a folder or a link.
    // remove_all does not follow links, so the machine's own node is not touched.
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
    // The scripted builder records each of its runs, so a missing record shows that none of these
    // rows got as far as running it.
    EXPECT_FALSE(fs::exists(builderRecord));
    // The failure must come before any work on the disc, so nothing may have been extracted.
    EXPECT_FALSE(fs::exists(extracted));
  }
}

// The builder here is as hard to stop as can be: it ignores SIGTERM, has a child of its own and
// would sleep for two minutes. Stopping only the builder's own process, or only asking it
// politely, would leave something running.
TEST_F(BuilderRunner, ATerminationSignalKillsTheBuildersWholeGroup) {
  const fs::path started = scratch.path / "started";
  // The order matters. The started file is touched only after SIGTERM is ignored and the child
  // exists, so once the test sees the file, both are in place.
  SetPlans({act::Checked()}, {act::IgnoreTerm(), act::Grandchild(), act::Emit(StepEvent("Compiling", "compile")),
                              act::Touch(started), act::Sleep(120000)});
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    fs::remove_all(package / "data");
    fs::remove(builderRecord);
    // Must go before the launcher starts, or the wait below would be satisfied by the file of the
    // previous round and the signal could come too early.
    fs::remove(started);
    // Without --prepare the launcher would go on to start the game after a build, which is what
    // gives the check on the game's record its meaning.
    auto launcher = Start({"--iso", iso.string()}, Console(), "launcher");
    ASSERT_TRUE(WaitForFile(started)) << launcher->Err();
    const BuilderRecord builder = Builder();
    // An ASSERT, because the code below takes runs[1] for the build and would read past the end if
    // only the check had run.
    ASSERT_EQ(builder.Modes(), (Args{"check", "build"}));
    ASSERT_EQ(builder.grandchildren.size(), 1u);
    const testing_prepare::RecordedBuilderRun& build = builder.runs[1];
    GroupReaper reaper{build.pgid};
    EXPECT_EQ(build.ppid, launcher->pid);
    // Checked before the signal, so that an empty group afterwards means the processes were ended
    // and not that they were never in it.
    ASSERT_EQ(LiveGroupMembers(build.pgid).size(), 2u); // the builder and its child

    // Goes to the launcher's process alone and not to a group, so the end of the builder and its
    // child can only be the launcher's doing.
    kill(launcher->pid, signalNumber);
    EXPECT_EQ(launcher->Wait(), ExitAfterSignal(signalNumber));
    // The members may take a moment to vanish after the launcher has ended. Five seconds is far
    // below the builder's sleep of 120, so the group cannot have emptied by running to its end.
    EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(build.pgid).empty(); }, 5000))
        << LiveGroupMembers(build.pgid).size() << " processes of the builder's group are left";
    EXPECT_FALSE(ReadRecord(gameRecord).ran);
  }
}

// An ignored SIGCHLD is inherited through exec, and the system then discards the exit status of
// children, so that waiting for them fails. The launcher must undo this to learn how the builder
// ended; the failing row proves it by expecting the very code 3 in the message.
TEST_F(BuilderRunner, KnowsHowTheBuilderEndedWhenStartedWithSigchldIgnored) {
  const struct {
    const char* name;
    Actions build;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"a good build", {act::Install()}, ExitSuccess, Ready(), ""},
      {"a failing build",
       {act::Exit(3)},
       ExitBuilderFailed,
       "",
       "Brindlecast: Preparing the game failed (builder, exit code 3).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed above all for the second row: with the first row's game still there, the failing
    // builder might not be run.
    fs::remove_all(package / "data");
    SetPlans({act::Checked()}, c.build);
    ProcessOptions options = Console();
    // Sets a limit of its own for this test, where the thing at risk is the launcher's wait for
    // its child.
    options.timeoutSeconds = 60;
    // The launcher is started through a helper program that gets the launcher's whole command line
    // as its arguments, so the fixture's Run cannot be used here.
    const ProcessResult result = testing_support::RunProcess(
        {BRND_TEST_IGNORE_SIGCHLD, (package / "launcher").string(), "--prepare", "--iso", iso.string()}, options);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(MaskTimes(result.out), c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

} // namespace

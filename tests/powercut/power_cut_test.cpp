// Power cuts at each durable step of a start: the refused game's record
// rewritten, the builder's record and its build folder put in place, the
// remembered image, every step of a committed swap (the launcher's own file
// among them) and of an uncommitted one, and the migration of an older
// layout. After each cut the next start must reach a working game, or say
// clearly what it does and rebuild, with the previous build and the
// player's saves intact.
#include "support/power_cut.h"
#include "builds/build_record.h"
#include "support/road_fixture.h"
#include "update/package_tree.h"

#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace testing_power_cut;
using testing_road::DemoDisc;
using testing_road::kChdName;
using testing_road::PackagedNode;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::ShellWord;
using testing_support::WriteFile;
using testing_update::SnapshotTree;
using testing_update::TreeSnapshot;

const std::string kRenames = "rename,renameat,renameat2";
const std::string kSyncs = "fsync,fdatasync";
const std::string kSave = "the player's memory card";
const std::string kBanner = "Harrowfield (disc SCUS-91370), prepared by Brindlecast";

// A package with a game prepared from the demo disc, made once; every cut
// starts from a copy of it.
struct Prepared {
  testing_road::Road road;
  std::string buildFolder; // "builds/<id>", the prepared build
  TreeSnapshot build;
  std::string buildKey;
};

Prepared* Base = nullptr;

fs::path Disc() { return DemoDisc() / kChdName; }

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The player's environment with the disc named on the command line and
// remembered as if it had been found.
ProcessOptions StartOptions(const fs::path& package) {
  ProcessOptions options = testing_launcher::LauncherOptions(package, {});
  options.envEdit["FAKE_GAME_RECORD"] = std::nullopt;
  options.envEdit["FAKE_GAME_EXIT"] = std::nullopt;
  options.envEdit["HOME"] = (package.parent_path() / "home").string();
  testing_launcher::ClearDeveloperVariables(options);
  // No display makes the console; BRND_HIDDENWINDOW, a developer's switch,
  // would keep the disc from being remembered.
  options.envEdit["BRND_HIDDENWINDOW"] = std::nullopt;
  options.envEdit["BRND_REMEMBER_ISO"] = "1";
  return options;
}

enum class Traced { Launcher, Builder };

struct Sweep {
  std::string what;
  Traced traced;
  std::string calls;
  std::vector<std::string> arguments;                           // the launcher's, for the cut run
  std::function<void(const fs::path& package)> setUp;           // synced before the run
  std::function<void(const fs::path& package)> unsynced;        // written after the sync, as an unpacker does
  std::function<std::string(const fs::path& package)> afterCut; // problems the cut left, or ""
  std::function<std::string(const fs::path& package)> check;    // problems after the next start, or ""
};

// The package's node replaced by strace stopping the real one.
void TraceBuilder(const fs::path& package, const fs::path& log, const std::string& calls, int n) {
  const fs::path node = package / "toolchain" / "node" / "node";
  fs::remove(node);
  WriteFile(node,
            "#!/bin/sh\nexec " + StopAfterCallShell(log, calls, n, true) + " " + ShellWord(PackagedNode().string()) +
                " \"$@\"\n",
            0755);
}

void UntraceBuilder(const fs::path& package) {
  const fs::path node = package / "toolchain" / "node" / "node";
  fs::remove(node);
  fs::create_symlink(fs::canonical(PackagedNode()), node);
}

// The next start after a cut, and what every sweep asks of it: a working
// game with the saves as they were. Sweeps add their own checks.
std::string NextStartProblems(const fs::path& package, ProcessResult& next) {
  next = testing_launcher::RunLauncher(package / "launcher", {"--iso", Disc().string()}, StartOptions(package));
  std::string problems;
  if (next.exitCode != 0 || next.out.find(kBanner) == std::string::npos)
    problems += "no working game (exit " + std::to_string(next.exitCode) + ": " + next.err + "); ";
  bool saved = false;
  for (const char* place : {"saves/memcard/slot1.ps2", "memcard/slot1.ps2"})
    saved = saved || (fs::exists(package / place) && ReadFile(package / place) == kSave);
  if (!saved) problems += "the saves are gone; ";
  return problems;
}

// Runs the sweep: a cut after the first call, after the second, and so on
// until the run ends without reaching the next one. Prints the outcomes.
void RunSweep(PowerCutDisk& disk, const Sweep& sweep) {
  std::map<std::string, int> outcomes;
  int cuts = 0;
  for (int n = 1;; ++n) {
    const std::string where = sweep.what + ", power cut after call " + std::to_string(n) + " of " + sweep.calls;
    const fs::path root = disk.mount / ("cut-" + std::to_string(n));
    const fs::path package = root / "package";
    fs::create_directories(root / "home");
    CopyTree(Base->road.package, package);
    WriteFile(package / "saves" / "memcard" / "slot1.ps2", kSave);
    sweep.setUp(package);
    const fs::path log = disk.scratch.path / "strace.log";
    std::vector<std::string> argv;
    if (sweep.traced == Traced::Launcher) argv = StopAfterCall(log, sweep.calls, n, false);
    else TraceBuilder(package, log, sweep.calls, n);
    disk.Sync();
    if (sweep.unsynced) sweep.unsynced(package);
    argv.push_back((package / "launcher").string());
    argv.insert(argv.end(), sweep.arguments.begin(), sweep.arguments.end());

    const CutRun run = RunThenCut(disk, argv, StartOptions(package), {log});
    if (!run.cut) {
      // Past the last such call: the run itself must have worked.
      EXPECT_EQ(run.result.exitCode, 0) << where << ": " << run.result.err;
      fs::remove_all(root);
      break;
    }
    ++cuts;
    if (sweep.traced == Traced::Builder) UntraceBuilder(package);
    std::string problems = sweep.afterCut ? sweep.afterCut(package) : "";
    ProcessResult next;
    problems += NextStartProblems(package, next);
    if (sweep.check) problems += sweep.check(package);
    EXPECT_EQ(problems, "") << where << "\nnext start's output:\n" << next.out << next.err;
    ++outcomes[problems.empty() ? "working game, nothing lost" : problems];
    fs::remove_all(root);
  }
  std::printf("power cuts (%s, %s): %d\n", sweep.what.c_str(), sweep.calls.c_str(), cuts);
  for (const auto& [outcome, count] : outcomes) std::printf("  %d: %s\n", count, outcome.c_str());
}

class PowerCut : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Said before anything else: without root or a loop device nothing here
    // can run, and the whole group fails with the reason.
    {
      const PowerCutDisk probe;
      ASSERT_EQ(probe.problem, "") << "the power-cut tests cannot run here";
    }
    Base = new Prepared;
    const ProcessResult prepared = Base->road.Launcher({"--prepare", "--iso", Disc().string()});
    ASSERT_EQ(prepared.exitCode, 0) << prepared.err;
    BuildRecord record;
    ASSERT_TRUE(ParseBuildRecord(Base->road.CurrentJson(), record));
    Base->buildKey = record.buildKey;
    Base->buildFolder = fs::path(record.exe).parent_path().string();
    Base->build = SnapshotTree(Base->road.GameCache() / Base->buildFolder);
  }
  static void TearDownTestSuite() {
    delete Base;
    Base = nullptr;
  }
  void SetUp() override { ASSERT_EQ(disk.problem, "") << "this test cannot run here"; }

  PowerCutDisk disk;
};

// The harness itself: a file renamed over another without a sync of its
// data is empty after the cut; one synced first keeps its bytes.
TEST_F(PowerCut, WhatWasNotSyncedIsLost) {
  const fs::path folder = disk.mount / "files";
  fs::create_directories(folder);
  for (const char* name : {"unsynced", "synced"}) WriteFile(folder / name, "old bytes");
  disk.Sync();
  // The folder's own sync commits both renames, and only the file synced
  // first has its data on disk; the cut comes at the mkdir after them.
  const std::string script = "for name in unsynced synced; do printf 'new bytes' >\"$1/$name.tmp\"; done; "
                             "sync \"$1/synced.tmp\"; mv \"$1/unsynced.tmp\" \"$1/unsynced\"; "
                             "mv \"$1/synced.tmp\" \"$1/synced\"; sync \"$1\"; mkdir \"$1/marker\"";
  const fs::path log = disk.scratch.path / "strace.log";
  std::vector<std::string> argv = StopAfterCall(log, "mkdir,mkdirat", 1, true);
  for (const std::string& word : {std::string("sh"), std::string("-c"), script, std::string("sh"), folder.string()})
    argv.push_back(word);
  ASSERT_TRUE(RunThenCut(disk, argv, {}, {log}).cut);
  EXPECT_EQ(ReadFile(folder / "synced"), "new bytes");
  EXPECT_EQ(ReadFile(folder / "unsynced"), "");
}

// The recorded game is refused by the system (not a program): the launcher
// marks its record broken, prepares a new build and remembers the disc; the
// build before the refused one is the previous version the player keeps.
Sweep RefusedGame(Traced traced) {
  Sweep sweep;
  sweep.what = traced == Traced::Launcher ? "refused game, the launcher's steps" : "refused game, the builder's steps";
  sweep.traced = traced;
  sweep.calls = kRenames;
  sweep.arguments = {"--iso", Disc().string()};
  sweep.setUp = [](const fs::path& package) {
    const fs::path cache = package / "data" / "game-cache";
    const fs::path refused = cache / "builds" / "20990101-000000-refused" / "harrowfield";
    WriteFile(refused, std::string(4096, 'x'), 0755);
    WriteFile(cache / "current.json", "{\"buildKey\":\"" + Base->buildKey +
                                          "\",\"exe\":\"builds/20990101-000000-refused/harrowfield\",\"exeBytes\":4096,"
                                          "\"previous\":\"" +
                                          Base->buildFolder + "\"}\n");
    WriteFile(package / "data" / "iso.cfg", "/media/old/harrowfield.chd\n");
  };
  sweep.afterCut = [](const fs::path& package) {
    std::string problems;
    BuildRecord record;
    const std::string text = ReadFile(package / "data" / "game-cache" / "current.json");
    if (!ParseBuildRecord(text, record)) problems += "current.json is no record (\"" + text + "\"); ";
    const std::string remembered = ReadFile(package / "data" / "iso.cfg");
    if (remembered != "/media/old/harrowfield.chd\n" && remembered != Disc().string() + "\n")
      problems += "iso.cfg holds neither image (\"" + remembered + "\"); ";
    return problems;
  };
  sweep.check = [](const fs::path& package) {
    const fs::path cache = package / "data" / "game-cache";
    if (SnapshotTree(cache / Base->buildFolder) != Base->build)
      return std::string("the previous build is damaged or gone; ");
    return std::string();
  };
  return sweep;
}

TEST_F(PowerCut, EachStepOfARebuildAfterARefusedGame) {
  RunSweep(disk, RefusedGame(Traced::Launcher));
  RunSweep(disk, RefusedGame(Traced::Builder));
}

// The package as version 1 with a new README.txt and newtool staged; the
// launcher's file is the real launcher, the staged one the same program with
// a mark after its end.
const std::string kNewLauncherMark = "\nthe new launcher\n";
const char kSwapJournal[] = "1 README.txt\n0 newtool\n1 launcher\n";

std::string OldLauncher() { return ReadFile(Base->road.package / "launcher"); }

void WriteStagedLauncher(const fs::path& package) {
  WriteFile(package / "update" / "new" / "Brnd" / "launcher", OldLauncher() + kNewLauncherMark, 0755);
}

// The game's part of a swap, done and on disk: the journal, README.txt kept
// and replaced, newtool added; committed or not. The launcher's own file is
// left in the staging folder for the launcher, its bytes as the unpacker
// left them: not synced.
Sweep InterruptedSwap(bool committed, const std::string& calls) {
  Sweep sweep;
  sweep.what = committed ? "committed swap" : "uncommitted swap";
  sweep.traced = Traced::Launcher;
  sweep.calls = calls;
  sweep.setUp = [committed](const fs::path& package) {
    const fs::path update = package / "update";
    fs::create_directories(update / "previous");
    fs::create_directories(update / "new" / "Brnd");
    WriteFile(update / "swap.journal", kSwapJournal);
    fs::rename(package / "README.txt", update / "previous" / "README.txt");
    WriteFile(package / "README.txt", "readme v2");
    WriteFile(package / "newtool", "new tool", 0755);
    if (committed) WriteFile(update / "swap.done", "");
  };
  sweep.unsynced = [](const fs::path& package) { WriteStagedLauncher(package); };
  sweep.check = [committed](const fs::path& package) {
    std::string problems;
    const std::string launcher = ReadFile(package / "launcher");
    const std::string readme = ReadFile(package / "README.txt");
    const bool newVersion = readme == "readme v2" && fs::exists(package / "newtool");
    const bool oldVersion = readme == ReadFile(Base->road.package / "README.txt") && !fs::exists(package / "newtool");
    if (!newVersion && !oldVersion) problems += "a mix of versions; ";
    if (launcher != OldLauncher() && launcher != OldLauncher() + kNewLauncherMark)
      problems += "the launcher is neither version (" + std::to_string(launcher.size()) + " bytes); ";
    if (!committed && !oldVersion) problems += "an uncommitted swap was not rolled back; ";
    for (const char* name : {"swap.journal", "swap.done"})
      if (fs::exists(package / "update" / name)) problems += std::string("update/") + name + " is left; ";
    return problems;
  };
  return sweep;
}

TEST_F(PowerCut, EachStepOfTheRepairOfASwap) {
  for (const bool committed : {true, false})
    for (const std::string& calls : {kRenames, kSyncs}) RunSweep(disk, InterruptedSwap(committed, calls));
}

// Data of an older version: the settings and the game cache in "build", the
// memory cards in "memcard"; the start moves them into the current layout
// while it rebuilds.
TEST_F(PowerCut, EachStepOfTheMigrationOfAnOlderLayout) {
  Sweep sweep;
  sweep.what = "older layout";
  sweep.traced = Traced::Launcher;
  sweep.calls = kRenames;
  sweep.arguments = {"--rebuild", "--iso", Disc().string()};
  sweep.setUp = [](const fs::path& package) {
    fs::rename(package / "data", package / "build");
    fs::rename(package / "saves" / "memcard", package / "memcard");
    fs::remove(package / "saves");
  };
  sweep.check = [](const fs::path& package) {
    const bool kept = SnapshotTree(package / "data" / "game-cache" / Base->buildFolder) == Base->build ||
                      SnapshotTree(package / "build" / "game-cache" / Base->buildFolder) == Base->build;
    return kept ? std::string() : std::string("the previous build is damaged or gone; ");
  };
  RunSweep(disk, sweep);
}

} // namespace

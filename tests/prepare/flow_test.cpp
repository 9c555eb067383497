// The prepare flow from a player's first start to the game: the disc found
// in ~/Downloads, the files extracted, the builder run twice with exactly
// its command line and environment, the game started; and the flow's other
// roads: a ready game, --prepare and --rebuild, a second launcher waiting
// for the first, too little free space, the folders of older versions, and
// the repair of a game the system refuses to run, or one that cannot start
// for a missing system library; and the log a player can send.
#include "core/exit_codes.h"
#include "core/owned_fd.h"
#include "prepare/prepare_fixture.h"
#include "support/call_order.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using namespace testing_prepare;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Flow : public PrepareTest {};

void ExpectBuilderRun(const RecordedBuilderRun& run, const Args& expectedArgs, const fs::path& package) {
  EXPECT_EQ(run.args, expectedArgs);
  EXPECT_EQ(run.cwd, package.string());
  EXPECT_EQ(run.in, "/dev/null");
  EXPECT_TRUE(run.out.starts_with("pipe:")) << run.out;
  EXPECT_EQ(run.out, run.err);  // one pipe for both
  EXPECT_EQ(run.pgid, run.pid); // a process group of its own
  EXPECT_NE(run.pgid, getpgrp());
  for (const std::string& fd : run.fds) {
    EXPECT_EQ(fd.find("build.lock"), std::string::npos);
    EXPECT_EQ(fd.find("swap.lock"), std::string::npos);
    EXPECT_EQ(fd.find(".iso"), std::string::npos) << fd;
    EXPECT_EQ(fd.find(".chd"), std::string::npos) << fd;
    EXPECT_EQ(fd.find("launcher.log"), std::string::npos) << fd;
  }
}

TEST_F(Flow, FirstStartFindsTheImageInDownloadsBuildsAndStartsTheGame) {
  const struct {
    const char* name;
    bool chd;
  } cases[] = {{"iso", false}, {"chd", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    fs::remove_all(downloads);
    fs::remove(builderRecord);
    fs::remove(gameRecord);
    if (c.chd) ChdInDownloads();
    else IsoInDownloads();
    ProcessOptions options = Console();
    options.envEdit["BRND_BUILD_JOBS"] = "3";
    options.envEdit["LD_LIBRARY_PATH"] = "/somewhere/else";
    options.envEdit["LD_PRELOAD"] = "";
    options.envEdit["NODE_OPTIONS"] = "--no-such-node-option";
    options.envEdit["NODE_PATH"] = "/nowhere";
    options.envEdit["KEEP_THIS"] = "kept";

    const ProcessResult result = Run({}, options);
    EXPECT_EQ(result.exitCode, 42) << result.err; // the game's own status
    EXPECT_EQ(MaskTimes(result.out), DefaultBuildLines());
    EXPECT_EQ(result.err, "");
    ExpectExtractedFiles();

    const BuilderRecord builder = Builder();
    ASSERT_EQ(builder.Modes(), (Args{"check", "build"}));
    const Args common = {(package / "toolchain" / "node" / "node").string(),
                         (package / "builder" / "tools" / "player-build.js").string(),
                         "--install",
                         package.string(),
                         "--cache",
                         gameCache.string(),
                         "--json"};
    Args check = common, build = common;
    check.insert(check.end(), {"--check-package", "--jobs", "3"});
    build.insert(build.end(), {"--jobs", "3"});
    ExpectBuilderRun(builder.runs[0], check, package);
    ExpectBuilderRun(builder.runs[1], build, package);
    for (const RecordedBuilderRun& run : builder.runs) {
      EXPECT_EQ(run.env.at("LD_LIBRARY_PATH"), (package / "toolchain" / "lib").string());
      EXPECT_FALSE(run.env.contains("LD_PRELOAD"));
      EXPECT_FALSE(run.env.contains("NODE_OPTIONS"));
      EXPECT_FALSE(run.env.contains("NODE_PATH"));
      EXPECT_EQ(run.env.at("KEEP_THIS"), "kept");
      EXPECT_EQ(run.env.at("HOME"), home.string());
    }

    const GameRecord game = ReadRecord(gameRecord);
    EXPECT_EQ(game.args, (Args{(gameCache / "builds" / "b2" / "game").string(), "--data-dir", package.string()}));

    // The second start goes straight to the game.
    fs::remove(gameRecord);
    const ProcessResult again = Run();
    EXPECT_EQ(again.exitCode, 42);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(Builder().runs.size(), 2u);
    EXPECT_TRUE(ReadRecord(gameRecord).ran);
  }
}

TEST_F(Flow, PassesTheJobCountAsSetOrTheProcessorCount) {
  const fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  const struct {
    std::optional<std::string> jobs;
    std::string passed;
  } cases[] = {{std::nullopt, std::to_string(get_nprocs())}, {"", ""}, {"two words", "two words"}, {"0", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jobs.value_or("(unset)"));
    fs::remove_all(package / "data");
    fs::remove(builderRecord);
    ProcessOptions options = Console();
    options.envEdit["BRND_BUILD_JOBS"] = c.jobs;
    const ProcessResult result = Run({"--prepare", "--iso", iso.string()}, options);
    EXPECT_EQ(result.exitCode, ExitSuccess) << result.err;
    const BuilderRecord builder = Builder();
    ASSERT_EQ(builder.Modes(), (Args{"check", "build"}));
    for (const RecordedBuilderRun& run : builder.runs) {
      const auto jobs = std::find(run.args.begin(), run.args.end(), "--jobs");
      ASSERT_NE(jobs, run.args.end());
      ASSERT_NE(jobs + 1, run.args.end());
      EXPECT_EQ(*(jobs + 1), c.passed);
      EXPECT_EQ(jobs + 2, run.args.end());
    }
  }
}

// Starts with a ready game that a plain start would run at once, so the builder runs recorded here
// come from the option alone.
TEST_F(Flow, PrepareRebuildsAReadyGameAndRebuildAddsForce) {
  IsoInDownloads();
  const struct {
    Args arguments;
    bool force;
    int exitCode;
  } cases[] = {{{"--prepare"}, false, ExitSuccess}, {{"--rebuild"}, true, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    fs::remove_all(package / "data");
    fs::remove(builderRecord);
    fs::remove(gameRecord);
    InstallGame(gameCache);
    const ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    const BuilderRecord builder = Builder();
    ASSERT_EQ(builder.Modes(), (Args{"check", "build"}));
    // Comparing with c.force also catches a --force that --prepare should not pass on. Both the
    // check and the build get it with --rebuild.
    EXPECT_EQ(builder.runs[1].args.back() == "--force", c.force);
    EXPECT_EQ(builder.runs[0].args.back() == "--force", c.force);
    const fs::path newGame = gameCache / "builds" / "b2" / "game";
    // --rebuild goes on into the new game and prints no "ready:" line; --prepare prints the path
    // of the game and leaves it unstarted.
    if (c.force) {
      EXPECT_EQ(MaskTimes(result.out), DefaultBuildLines());
      EXPECT_EQ(ReadRecord(gameRecord).args.at(0), newGame.string());
    } else {
      EXPECT_EQ(MaskTimes(result.out), DefaultBuildLines() + "ready: " + newGame.string() + "\n");
      EXPECT_FALSE(ReadRecord(gameRecord).ran);
    }
  }
}

// Waits, from the call on, until the file has been opened the given number
// of times, by anyone; false when that has not happened within a hang
// limit. Its closes are watched too, so that no two opens in a row are
// merged into one event.
bool WaitForOpens(const fs::path& file, int opens) {
  OwnedFd watch(inotify_init1(IN_CLOEXEC));
  if (watch.fd < 0 || inotify_add_watch(watch.fd, file.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    ADD_FAILURE() << file << " cannot be watched: " << std::strerror(errno);
    return false;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::HangLimitMs(60000));
  while (opens > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd events{watch.fd, POLLIN, 0};
    if (left <= 0 || poll(&events, 1, int(left)) != 1) return false;
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = read(watch.fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) --opens;
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

TEST_F(Flow, ASecondLauncherWaitsForTheFirstAndRunsNoBuilder) {
  IsoInDownloads();
  const std::string waiting = "Another window of Brindlecast is preparing the game. Waiting for it to finish...\n";
  for (const bool prepare : {false, true}) {
    SCOPED_TRACE(prepare ? "--prepare" : "plain");
    fs::remove_all(package / "data");
    fs::remove(builderRecord);
    const fs::path building = scratch.path / "building", release = scratch.path / "release";
    fs::remove(building);
    fs::remove(release);
    SetPlans({act::Checked()}, {act::Touch(building), act::WaitFor(release), act::Install(), act::Emit(kDoneEvent)});

    ProcessOptions firstOptions = Console();
    firstOptions.envEdit["FAKE_GAME_RECORD"] = (scratch.path / "first-game.txt").string();
    auto first = Start({}, firstOptions, "first");
    ASSERT_TRUE(WaitForFile(building)) << first->Err();
    auto second = Start(prepare ? Args{"--prepare"} : Args{}, Console(), "second");
    // The second has checked the package and found the lock taken.
    ASSERT_TRUE(WaitUntil([&] { return Builder().runs.size() == 3; })) << second->Err();
    ASSERT_TRUE(WaitUntil([&] { return second->Out() == waiting; })) << second->Out() << second->Err();
    // Held until it has come back to the lock twice, so that one more try
    // at least has failed and it waited on, saying nothing more.
    ASSERT_TRUE(WaitForOpens(gameCache / "build.lock", 2)) << second->Err();
    WriteFile(release, "");

    EXPECT_EQ(first->Wait(), 42) << first->Err();
    const fs::path game = gameCache / "builds" / "b2" / "game";
    if (prepare) {
      EXPECT_EQ(second->Wait(), ExitSuccess) << second->Err();
      EXPECT_EQ(second->Out(), waiting + "ready: " + game.string() + "\n");
    } else {
      EXPECT_EQ(second->Wait(), 42) << second->Err();
      EXPECT_EQ(second->Out(), waiting);
      EXPECT_EQ(ReadRecord(gameRecord).args.at(0), game.string());
    }
    EXPECT_EQ(second->Err(), "");
    EXPECT_EQ(Builder().Modes(), (Args{"check", "build", "check"}));
  }
}

// The installed game carries another build key than the package, so it counts as outdated and a
// build is due. When that fails, the old game stays unstarted.
TEST_F(Flow, WithoutAWindowAFailedUpdateOffersNoPreviousVersion) {
  IsoInDownloads();
  InstallGame(gameCache, std::string(64, 'f')); // made for an older package
  SetPlans({act::Checked()}, {act::Exit(3)});
  const ProcessResult result = Run();
  EXPECT_EQ(result.exitCode, ExitBuilderFailed);
  // The builder ended without an error event, so the message falls back on its exit code.
  EXPECT_EQ(result.err, "Brindlecast: Preparing the game failed (builder, exit code 3).\n");
  EXPECT_FALSE(ReadRecord(gameRecord).ran);
}

// Runs the launcher in a private mount namespace after the given commands
// (mounts, and files on what they mounted). Answers the result and whether
// the extraction folder existed when the launcher ended.
struct MountedRun {
  ProcessResult result;
  bool extracted = false;
};

// The launcher and the look at the extraction folder share one shell, because the mounts vanish
// with the namespace and this process never sees them. Private propagation keeps them from
// reaching the rest of the system. Making such a namespace takes the rights to mount.
MountedRun RunWithMounts(const fs::path& launcher, const fs::path& extracted, const std::string& setup,
                         const Args& arguments, const ProcessOptions& options) {
  // Under set -e a failed mount ends the script before the launcher could run on the wrong drive.
  // It is switched off again for the launcher, whose failures are what the tests look for.
  std::string script = "set -e; " + setup + "; set +e; " + ShellWord(launcher.string());
  for (const std::string& argument : arguments) script += " " + ShellWord(argument);
  // The status is saved first, because the test for the folder overwrites $?.
  script += "; code=$?; if [ -e " + ShellWord(extracted.string()) + " ]; then echo EXTRACTED; fi; exit $code";
  MountedRun run;
  run.result = testing_support::RunProcess({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, options);
  const size_t mark = run.result.out.find("EXTRACTED\n");
  run.extracted = mark != std::string::npos;
  // Takes the script's own mark, nine letters and a line end, out of the output again, so that
  // result.out holds the launcher's text alone.
  if (run.extracted) run.result.out.erase(mark, 10);
  return run;
}

TEST_F(Flow, RefusesToStartWithoutRoomForTheBuild) {
  const fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  // The drive is the game cache's alone: the launcher's log, beside it in
  // data/, takes no room from it.
  fs::create_directories(gameCache);
  const std::string work = ShellWord((gameCache / "work").string());
  // A folder of the player's, as any other game cache: a tmpfs is 1777 by
  // default, and a game under a folder others may write to is not started.
  const std::string mount = "mount -t tmpfs -o mode=755,size=";
  const std::string onGameCache = " tmpfs " + ShellWord(gameCache.string()) + "; ";
  const struct {
    const char* name;
    std::string size;  // of the tmpfs
    std::string setup; // files already in work/
    int missingMb;
  } cases[] = {
      {"empty work folder, 700 MiB needed", "100m", "true", 600},
      {"100 MiB in work, 600 MiB needed", "100m", "mkdir -p " + work + "; truncate -s 100M " + work + "/old", 500},
      {"400 MiB in work, 300 MiB needed", "100m", "mkdir -p " + work + "/a; truncate -s 400M " + work + "/a/old", 200},
      {"500 MiB in work, 300 MiB needed", "100m", "mkdir -p " + work + "; truncate -s 500M " + work + "/old", 200},
      // 4095 bytes take one page: 1 byte short of 700 MiB - 4095.
      {"one byte short", "700m", "mkdir -p " + work + "; head -c 4095 /dev/zero > " + work + "/old", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(builderRecord);
    const MountedRun run = RunWithMounts(package / "launcher", extracted, mount + c.size + onGameCache + c.setup,
                                         {"--iso", iso.string()}, Console());
    EXPECT_EQ(run.result.exitCode, ExitNoFreeSpace) << run.result.err;
    EXPECT_EQ(run.result.err, "Brindlecast: There is not enough free space to prepare the game.\n\nFree up about " +
                                  std::to_string(c.missingMb) + " MB more on the drive that holds\n" +
                                  gameCache.string() + "\nand open Brindlecast again.\n");
    EXPECT_FALSE(run.extracted);
    EXPECT_EQ(Builder().Modes(), Args{"check"});
  }
  // With exactly the room needed, the build goes ahead.
  const MountedRun enough = RunWithMounts(package / "launcher", extracted, mount + "700m" + onGameCache + "true",
                                          {"--prepare", "--iso", iso.string()}, Console());
  EXPECT_EQ(enough.result.exitCode, ExitSuccess) << enough.result.err;
  EXPECT_TRUE(enough.extracted);
}

// A game cache that others may write to: a game built there could be
// changed before it is started, and is never started, so none is built;
// the player is told why and what to do, and a game that was ready there
// is not started either.
TEST_F(Flow, BuildsNoGameWhereOthersMayChangeIt) {
  IsoInDownloads();
  const fs::path game = InstallGame(gameCache);
  const struct {
    fs::path folder;
    fs::perms mode;
  } cases[] = {{gameCache, fs::perms::all}, {gameCache / "builds", fs::perms::all | fs::perms::sticky_bit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::permissions(gameCache, fs::perms(0755));
    fs::permissions(gameCache / "builds", fs::perms(0755));
    fs::permissions(c.folder, c.mode);
    fs::remove(builderRecord);
    const ProcessResult result = Run();
    EXPECT_EQ(result.exitCode, ExitGameCacheFailed) << result.err;
    EXPECT_EQ(result.err, "Brindlecast: Other users could change the game in " + c.folder.string() +
                              " (the folder is not yours alone), so Brindlecast will not prepare or start it "
                              "there.\n\nMake the game cache writable by you alone (in a terminal: chmod -R go-w " +
                              gameCache.string() + "), or start Brindlecast with --data-dir <folder>.\n");
    EXPECT_EQ(Builder().Modes(), Args{"check"});
    EXPECT_FALSE(fs::exists(gameRecord));
    const Args log = LogLines(package / "data" / "logs" / "launcher.log");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "The game " + game.string() + " is not used: " + c.folder.string() +
                            " is not the player's own or others may write to it."),
              log.end());
  }
}

TEST_F(Flow, StopsWhenTheGameCacheCannotBeWrittenOrLocked) {
  const fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  const fs::path elsewhere = scratch.path / "elsewhere";
  const auto readOnly = [](const fs::path& folder) {
    const std::string word = ShellWord(folder.string());
    return "mount --bind " + word + " " + word + "; mount -o remount,bind,ro " + word;
  };
  // The way out said fits where the data is: moving the package takes along
  // only the data inside it.
  const struct {
    const char* name;
    fs::path readOnlyFolder;
    Args dataDir;
    std::string err;
  } cases[] = {
      {"a read-only data folder in the package",
       package / "data",
       {},
       "Brindlecast: Cannot write to the folder " + gameCache.string() +
           " (Read-only file system).\n\nMake the Brindlecast folder writable, or move it, with your saves and "
           "settings inside it, to a drive you can write to. You can also start Brindlecast with --data-dir "
           "<folder>.\n"},
      {"a read-only data folder elsewhere",
       elsewhere / "data",
       {"--data-dir", elsewhere.string()},
       "Brindlecast: Cannot write to the folder " + (elsewhere / "data" / "game-cache").string() +
           " (Read-only file system).\n\nMake " + elsewhere.string() +
           " writable: your saves and settings are there. You can also start Brindlecast with --data-dir "
           "<folder>.\n"},
      {"a read-only game cache", gameCache, {}, "Brindlecast: Could not lock the game cache: Read-only file system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package / "data");
    fs::remove_all(elsewhere);
    fs::create_directories(c.readOnlyFolder);
    fs::remove(builderRecord);
    Args arguments = c.dataDir;
    arguments.insert(arguments.end(), {"--iso", iso.string()});
    const MountedRun run =
        RunWithMounts(package / "launcher", extracted, readOnly(c.readOnlyFolder), arguments, Console());
    EXPECT_EQ(run.result.exitCode, ExitGameCacheFailed);
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_FALSE(run.extracted);
    EXPECT_EQ(Builder().Modes(), Args{"check"});
  }
}

// build.lock planted as a FIFO or a link: the preparation stops at once,
// and nothing is made where a link points.
TEST_F(Flow, TakesOnlyARegularBuildLock) {
  const fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  const fs::path lock = gameCache / "build.lock";
  const fs::path target = scratch.path / "elsewhere" / "lock";
  // The link's target is missing but its folder is there, so opening the lock through the link
  // could create the file, and the last check of the loop would see it.
  fs::create_directories(target.parent_path());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a dangling link");
    fs::remove_all(gameCache);
    fs::create_directories(gameCache);
    fs::remove(builderRecord);
    if (fifo) ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
    else fs::create_symlink(target, lock);
    ProcessOptions options = Console();
    // Opening a FIFO can block until something opens its other end. With the limit, a launcher
    // that hangs there fails the test instead of holding it up.
    options.timeoutSeconds = 60;
    const ProcessResult result = Run({"--iso", iso.string()}, options);
    EXPECT_EQ(result.exitCode, ExitGameCacheFailed);
    EXPECT_EQ(result.err, "Brindlecast: Could not lock the game cache: " + lock.string() +
                              " is not a regular file. Remove it and open Brindlecast again.\n");
    EXPECT_EQ(Builder().Modes(), Args{"check"});
    // symlink_status() does not follow links, so a link left at the target would count as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
}

// work or work/extract planted as a link into the player's own folder: a
// fresh folder takes its place, and the player's files stay as they were.
TEST_F(Flow, ExtractsIntoRealFoldersOfTheGameCacheOnly) {
  const fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  const fs::path players = scratch.path / "players-folder";
  // Discs for PlayStation 2 carry a SYSTEM.CNF of their own, so files extracted through the link
  // could overwrite this one.
  const std::string playersCnf = "BOOT2 = cdrom0:\\MYOWN.ELF;1\n";
  for (const std::string linked : {"work", "work/extract"}) {
    SCOPED_TRACE(linked);
    fs::remove_all(package / "data");
    fs::remove_all(players);
    WriteFile(players / "SYSTEM.CNF", playersCnf);
    // For "work" this makes just the game cache; for "work/extract" it makes a real work folder
    // with the link inside it.
    fs::create_directories((gameCache / linked).parent_path());
    fs::create_symlink(players, gameCache / linked);
    const ProcessResult result = Run({"--prepare", "--iso", iso.string()});
    EXPECT_EQ(result.exitCode, ExitSuccess) << result.err;
    EXPECT_EQ(ReadFile(players / "SYSTEM.CNF"), playersCnf);
    // Counts the entries, because an extraction through a linked "work" would leave SYSTEM.CNF
    // alone and add a folder beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(players), fs::directory_iterator()), 1);
    // Looks at the entry itself. is_directory() on the plain path would follow the link and pass
    // even if it were still there.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(gameCache / "work")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(extracted)));
    ExpectExtractedFiles();
  }
}

TEST_F(Flow, MovesTheFoldersOfOlderVersionsBeforeBuilding) {
  IsoInDownloads();
  const struct {
    const char* name;
    std::vector<std::string> before; // files under DataDir
    std::vector<std::string> after;  // files expected afterwards
    std::string gameCache;           // --cache of both builder runs, relative to DataDir
  } cases[] = {
      {"all legacy folders",
       {"build/settings.ini", "build/shots/a.png", "memcard/card1.ps2", "memcard-backups/card1.bak"},
       {"data/settings.ini", "screenshots/a.png", "saves/memcard/card1.ps2", "saves/memcard-backups/card1.bak"},
       "data/game-cache"},
      {"build and data both there",
       {"build/settings.ini", "data/shots/b.png", "memcard/card1.ps2"},
       {"build/settings.ini", "data/shots/b.png", "saves/memcard/card1.ps2"},
       "data/game-cache"},
      {"saves already there",
       {"memcard/new.ps2", "saves/memcard/old.ps2"},
       {"memcard/new.ps2", "saves/memcard/old.ps2"},
       "data/game-cache"},
      {"a development tree",
       {"tools/build.js", "build/settings.ini", "memcard/card1.ps2"},
       {"tools/build.js", "build/settings.ini", "memcard/card1.ps2"},
       "build/game-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"build", "data", "memcard", "memcard-backups", "saves", "screenshots", "tools"})
      fs::remove_all(package / folder);
    fs::remove(builderRecord);
    for (const std::string& file : c.before) WriteFile(package / file, file);
    const ProcessResult result = Run({"--prepare"});
    EXPECT_EQ(result.exitCode, ExitSuccess) << result.err;
    for (const std::string& file : c.after) EXPECT_TRUE(fs::is_regular_file(package / file)) << file;
    for (const std::string& file : c.before) {
      if (std::find(c.after.begin(), c.after.end(), file) == c.after.end()) {
        EXPECT_FALSE(fs::exists(package / file)) << file;
      }
    }
    const BuilderRecord builder = Builder();
    ASSERT_EQ(builder.Modes(), (Args{"check", "build"}));
    // The folders are settled once, before the builder's first run.
    for (const RecordedBuilderRun& run : builder.runs)
      EXPECT_EQ(*(std::find(run.args.begin(), run.args.end(), "--cache") + 1), (package / c.gameCache).string());
    EXPECT_TRUE(fs::is_regular_file(package / c.gameCache / "work" / "extract" / "SCUS_913.70"));
  }
}

// Each move of an older layout is on disk in both folders (and a folder
// made for it in its parent) before the launcher changes anything else, so
// that after a power cut the player's files are in one place or the other.
TEST_F(Flow, EachMoveOfAnOlderLayoutIsOnDiskBeforeTheNextStep) {
  IsoInDownloads();
  for (const char* file : {"build/settings.ini", "build/shots/a.png", "memcard/card1.ps2", "memcard-backups/card1.bak"})
    WriteFile(package / file, file);
  const testing_support::CallTrace trace =
      testing_support::TraceCalls({(package / "launcher").string(), "--prepare"}, Console());
  SCOPED_TRACE(trace.text);
  ASSERT_EQ(trace.result.exitCode, ExitSuccess) << trace.result.err;
  const struct {
    std::string from, to;
  } moves[] = {{"build", "data"},
               {"data/shots", "screenshots"},
               {"memcard", "saves/memcard"},
               {"memcard-backups", "saves/memcard-backups"}};
  for (const auto& move : moves) {
    SCOPED_TRACE(move.from + " to " + move.to);
    const fs::path from = package / move.from, to = package / move.to;
    const std::size_t renamed = testing_support::FindRename(trace.lines, from, to);
    ASSERT_NE(renamed, std::string::npos);
    EXPECT_TRUE(testing_support::SyncedBeforeNextChange(trace.lines, renamed, to.parent_path()));
    EXPECT_TRUE(testing_support::SyncedBeforeNextChange(trace.lines, renamed, from.parent_path()));
  }
  EXPECT_TRUE(testing_support::SyncedBeforeNextChange(
      trace.lines, testing_support::FindMkdir(trace.lines, package / "saves"), package));
}

// The rewritten record of a refused game and the remembered image: each
// one's data flushed before its rename, and its folder after it, before the
// launcher changes anything else.
TEST_F(Flow, TheRewrittenRecordAndTheRememberedImageAreOnDiskBeforeTheNextStep) {
  IsoInDownloads();
  const std::string notAProgram = "this is not a program\n";
  WriteFile(gameCache / "builds" / "b1" / "game", notAProgram, 0755);
  WriteFile(gameCache / "current.json", "{\"buildKey\":\"" + kBuildKey + "\",\"exe\":\"builds/b1/game\",\"exeBytes\":" +
                                            std::to_string(notAProgram.size()) + "}\n");
  const testing_support::CallTrace trace = testing_support::TraceCalls({(package / "launcher").string()}, NoDisplay());
  SCOPED_TRACE(trace.text);
  EXPECT_EQ(trace.result.exitCode, 42) << trace.result.err;
  EXPECT_EQ(ReadFile(isoCfg), (downloads / "Harrowfield.iso").string() + "\n");
  for (const fs::path& file : {gameCache / "current.json", isoCfg}) {
    SCOPED_TRACE(file);
    const fs::path temporary = file.string() + ".tmp";
    const std::size_t renamed = testing_support::FindRename(trace.lines, temporary, file);
    ASSERT_NE(renamed, std::string::npos);
    EXPECT_TRUE(testing_support::SyncedBefore(trace.lines, renamed, temporary));
    EXPECT_TRUE(testing_support::SyncedBeforeNextChange(trace.lines, renamed, file.parent_path()));
  }
}

TEST_F(Flow, RepairsAGameTheSystemRefusesToRun) {
  IsoInDownloads();
  // The right size, executable, but no program: execv answers ENOEXEC.
  const std::string notAProgram = "this is not a program\n";
  WriteFile(gameCache / "builds" / "b1" / "game", notAProgram, 0755);
  // The uneven spacing and the extra "note" make any rewriting of the file visible: the launcher
  // may change the number after exeBytes and nothing else.
  const std::string record = "{ \"buildKey\" : \"" + kBuildKey +
                             "\",\n  \"exe\": \"builds/b1/game\",\n  \"note\": \"kept as it is\",\n"
                             "  \"exeBytes\":   " +
                             std::to_string(notAProgram.size()) + " ,\n  \"previous\": null }\n";
  WriteFile(gameCache / "current.json", record);
  const fs::path seen = scratch.path / "current-as-the-build-began.json";
  // Put at the front of the plan, the copy catches current.json as the launcher left it, before
  // the installation replaces it. WritePlan() is needed for the changed plan to take effect.
  buildPlan.insert(buildPlan.begin(), act::Copy(gameCache / "current.json", seen));
  WritePlan();

  const ProcessResult result = Run();
  EXPECT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(result.err, "Brindlecast: repairing the invalid game executable.\n");
  std::string invalidated = record;
  // The size is 22 bytes, so "22 ," becomes "0 ,". Searching with the blank and the comma keeps
  // the same digits elsewhere, such as in the build key, from matching.
  const size_t digits = invalidated.find(std::to_string(notAProgram.size()) + " ,");
  invalidated.replace(digits, std::to_string(notAProgram.size()).size(), "0");
  EXPECT_EQ(ReadFile(seen), invalidated);
  // The package check runs after the decision, then the build.
  EXPECT_EQ(Builder().Modes(), (Args{"check", "build"}));
  // After the repair the same launch goes on into the new game; the player need not start again.
  EXPECT_EQ(ReadRecord(gameRecord).args.at(0), (gameCache / "builds" / "b2" / "game").string());
}

// Looks for the line as a whole; a line that merely contains the text does not count.
bool HasLine(const Args& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(Flow, AGameTheSystemCannotLoadIsExplainedBeforeItStarts) {
  IsoInDownloads();
  // The builder succeeds and reports that it is done, but the program it installs is linked to a
  // library the loader cannot find.
  SetPlans({act::Checked()}, {act::Install(BRND_NEEDS_ABSENT_LIBRARY), act::Emit(kDoneEvent)});
  const fs::path game = gameCache / "builds" / "b2" / "game";
  const std::string message =
      "Brindlecast: The game cannot start, because the system library libbrnd-absent.so.1 is missing. Install it "
      "with your system's package manager, then open Brindlecast again.\n\nDetails: " +
      game.string() +
      ": error while loading shared libraries: libbrnd-absent.so.1: cannot open shared object file: No such file or "
      "directory\n";
  // With --prepare the game would not be started anyway, yet the missing library is reported there
  // too, in place of the "ready:" line.
  for (const Args& arguments : {Args{}, Args{"--prepare"}}) {
    SCOPED_TRACE(arguments.empty() ? "first start" : "--prepare");
    fs::remove_all(package / "data");
    const ProcessResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, ExitStartFailed);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out.find("ready: "), std::string::npos) << result.out;
    const Args log = LogLines(package / "data" / "logs" / "launcher.log");
    EXPECT_TRUE(HasLine(log, "Brindlecast: The game cannot start, because the system library libbrnd-absent.so.1 is "
                             "missing. Install it with your system's package manager, then open Brindlecast again."));
    // Without this line in the log, the message comes from a check made beforehand and not from an
    // attempt to run the game.
    EXPECT_FALSE(HasLine(log, "Starting the game: " + game.string() + " --data-dir " + package.string()));
  }
  // Until the library is there, every start says so again.
  const ProcessResult again = Run();
  EXPECT_EQ(again.exitCode, ExitStartFailed);
  EXPECT_EQ(again.err, message);
  // While this marker lies in the game cache, the starts that find a finished game check its
  // libraries again; a check that passes removes it.
  EXPECT_TRUE(fs::exists(gameCache / "libraries-missing"));
  // With the library where the loader finds it, the check passes and the
  // game starts; the ready starts after it go to the game without a check,
  // and without the library the loader refuses it.
  ProcessOptions found = Console();
  found.envEdit["LD_LIBRARY_PATH"] = fs::path(BRND_ABSENT_LIBRARY).parent_path().string();
  const ProcessResult started = Run({}, found);
  EXPECT_EQ(started.exitCode, 0) << started.err;
  EXPECT_FALSE(fs::exists(gameCache / "libraries-missing"));
  const ProcessResult ready = Run();
  // 127 and the text without the "Brindlecast: " prefix are the loader's own: the launcher had
  // already given way to the game.
  EXPECT_EQ(ready.exitCode, 127);
  EXPECT_EQ(ready.err, game.string() +
                           ": error while loading shared libraries: libbrnd-absent.so.1: cannot open shared object "
                           "file: No such file or directory\n");
}

// Three starts share one log folder: a failed build, a good one added after it, and one that finds
// the log too large.
TEST_F(Flow, TheLogKeepsTheLastRunsAndMovesALargeOneAside) {
  IsoInDownloads();
  const fs::path logs = package / "data" / "logs";
  // Kept because SetPlans() below replaces the build plan; the second start puts it back.
  const Actions goodBuild = buildPlan;
  // A first start that fails: the builder's free text, its last event and
  // the message; the dialog's text would name the log.
  SetPlans({act::Checked()},
           {act::Emit("compiling module 1"), act::Emit(StepEvent("Compiling", "compile")),
            act::Emit(ErrorEvent("The disc's code could not be converted.", "module 1: bad")), act::Exit(3)});
  const ProcessResult failed = Run();
  EXPECT_EQ(failed.exitCode, ExitBuilderFailed);
  const std::string failedLog = ReadFile(logs / "launcher.log");
  const Args lines = LogLines(logs / "launcher.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Brindlecast " BRND_VERSION ", started ")) << lines[0];
  EXPECT_TRUE(lines[0].find(" UTC, process ") != std::string::npos) << lines[0];
  const std::string node = (package / "toolchain" / "node" / "node").string();
  // Each line must be there as a whole, but their order is not checked. Free text from the builder
  // is marked "builder: ", while of its events the last one is quoted when it ends.
  for (const std::string& line : Args{
           "Arguments: (none)",
           "Launcher " + (package / "launcher").string() + ", data folder " + package.string(),
           "Builder ended with exit code 0; its last event: {\"ev\":\"checked\",\"buildKey\":\"" + kBuildKey + "\"}",
           "builder: compiling module 1",
           "Builder ended with exit code 3; its last event: " +
               ErrorEvent("The disc's code could not be converted.", "module 1: bad"),
           "Brindlecast: The disc's code could not be converted.",
           "Details: module 1: bad",
       })
    EXPECT_TRUE(HasLine(lines, line)) << line << "\n" << failedLog;
  // Only the two ends of the command line are compared. BRND_BUILD_JOBS is not set here, so the
  // number is the processor count.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("Builder started: " + node + " ") &&
           line.ends_with(" --check-package --jobs " + std::to_string(get_nprocs()));
  })) << failedLog;
  EXPECT_FALSE(fs::exists(logs / "launcher.log.1"));

  // The next start builds and starts the game; the failed run's lines stay
  // before its own, as they were, a blank line between them.
  SetPlans({act::Checked()}, goodBuild);
  EXPECT_EQ(Run({"a game option", "it's"}).exitCode, 42);
  const std::string bothRuns = ReadFile(logs / "launcher.log");
  EXPECT_TRUE(bothRuns.starts_with(failedLog + "\nBrindlecast " BRND_VERSION ", started ")) << bothRuns;
  EXPECT_FALSE(fs::exists(logs / "launcher.log.1"));
  const Args started = LogLines(logs / "launcher.log");
  // Arguments are written as a shell would need them. The quote in "it's" closes the quoted text,
  // stands escaped, and opens it again: 'it'\''s'.
  EXPECT_TRUE(HasLine(started, "Arguments: 'a game option' 'it'\\''s'"));
  EXPECT_TRUE(HasLine(started, "Builder ended with exit code 0; its last event: " + kDoneEvent));
  EXPECT_TRUE(HasLine(started, "Starting the game: " + (gameCache / "builds" / "b2" / "game").string() +
                                   " --data-dir " + package.string() + " 'a game option' 'it'\\''s'"));

  // Grown past a quarter of a megabyte, the log moves aside at the next
  // start (in place of what was aside before), and a new one begins.
  WriteFile(logs / "launcher.log.1", "older runs\n");
  // Filled up to at least 262144 bytes, starting from the real log, so the comparison below also
  // shows that the earlier runs move along unchanged.
  std::string large = bothRuns;
  while (large.size() < (256 << 10)) large += "[   0.000] an older line\n";
  WriteFile(logs / "launcher.log", large);
  EXPECT_EQ(Run().exitCode, 42);
  // Equal to the large log alone, so the "older runs" that were aside before are replaced and not
  // added to.
  EXPECT_EQ(ReadFile(logs / "launcher.log.1"), large);
  const Args fresh = LogLines(logs / "launcher.log");
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(fresh[0].starts_with("Brindlecast " BRND_VERSION ", started ")) << fresh[0];
  // Nothing can follow this line, because the launcher's process then becomes the game.
  EXPECT_EQ(fresh.back(), "Starting the game: " + (gameCache / "builds" / "b2" / "game").string() + " --data-dir " +
                              package.string());
}

// The builder floods the log with 3 MiB before it reports its error. Its text has to be limited
// early enough that the lines explaining the failure still fit.
TEST_F(Flow, TheLogStopsGrowingAndKeepsTheEndOfTheRun) {
  const fs::path iso = PlaceImage(Discs().iso, scratch.path / "disc.iso");
  // One line longer than a log line may be, then lines of 1000 bytes with their line end, which
  // are short enough to be kept whole.
  std::string flood = std::string(20000, 'y') + "\n";
  const std::string line(999, 'x');
  while (flood.size() < (3 << 20)) flood += line + "\n";
  SetPlans({act::Checked()}, {act::Raw(flood), act::Emit(ErrorEvent("Out of luck.")), act::Exit(3)});
  // Runs before, just short of what moves the log aside: this run adds to
  // them, and the whole stays within a megabyte.
  const fs::path log = package / "data" / "logs" / "launcher.log";
  std::string before;
  while (before.size() < (256 << 10) - 100) before += "[   0.000] an older line\n";
  // At 25 bytes a line the loop stops at 262050 bytes, 94 short of the 262144 that would move the
  // log aside.
  WriteFile(log, before);
  const ProcessResult result = Run({"--iso", iso.string()});
  EXPECT_EQ(result.exitCode, ExitBuilderFailed);
  EXPECT_TRUE(ReadFile(log).starts_with(before + "\nBrindlecast "));
  // The limit holds for the whole file with the earlier runs in it, not for this run's share; the
  // 1000 bytes leave room for the closing lines.
  EXPECT_LE(fs::file_size(log), (1u << 20) + 1000);
  const Args lines = LogLines(log);
  // A line is cut at 8192 characters, and the prefix "builder: " takes 9 of them, so 8183 of the
  // 20000 letters remain before the mark.
  EXPECT_TRUE(HasLine(lines, "builder: " + std::string(8192 - 9, 'y') + " [cut]"));
  EXPECT_TRUE(HasLine(lines, "builder: " + line));
  EXPECT_TRUE(HasLine(lines, "The builder's further text is left out."));
  // The builder's text stops at a limit of its own, below that of the log, so the launcher's later
  // lines are still written.
  EXPECT_FALSE(HasLine(lines, "The log is full; later lines are left out."));
  // Needed before lines[lines.size() - 2] is read.
  ASSERT_GE(lines.size(), 2u);
  // The error event came after the flood, so the launcher kept reading the builder's output after
  // it had stopped logging it.
  EXPECT_EQ(lines[lines.size() - 2], "Builder ended with exit code 3; its last event: " + ErrorEvent("Out of luck."));
  EXPECT_EQ(lines.back(), "Brindlecast: Out of luck.");
}

} // namespace

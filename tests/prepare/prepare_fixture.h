// The prepare flow as a player meets it: the real launcher in a throw-away
// package whose builder is the scripted stand-in (scripted_builder.js, run by
// the package's node through toolchain/node/node), small real disc images
// made once per build tree, and the launcher run to the end or started in
// the background and watched. The longer bodies are in prepare_fixture.cpp,
// compiled once for the whole group.
#pragma once

#include "support/chd_fixtures.h"
#include "support/iso_fixtures.h"
#include "support/launcher_fixture.h"
#include "support/window_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_prepare {

using namespace testing_launcher;
using testing_support::ReadFile;
using testing_support::ShellWord;
using testing_support::WriteFile;
using Args = std::vector<std::string>;

// ---- Disc images ----

// The five files the builder needs, and one it does not.
testing_iso::Files GameFiles();

inline const std::vector<std::string> kExtractedNames = {"SYSTEM.CNF", "SCUS_913.70", "KERNEL.RMX", "MANAGER.RMX",
                                                         "GAMECORE.RMX"};

struct DiscFixtures {
  fs::path iso;   // the supported disc
  fs::path chd;   // the same as a DVD CHD
  fs::path wrong; // the European release
};

inline const DiscFixtures& Discs() {
  static const DiscFixtures discs = [] {
    const fs::path folder = testing_support::SharedFixtures("prepare-discs-1", [](const fs::path& where) {
      testing_iso::MakeDisc(where, "good", GameFiles());
      testing_support::MakeDvdChd(where / "good.iso", where / "good.chd");
      testing_iso::MakeDisc(where, "wrong",
                            {{"SYSTEM.CNF", testing_iso::SystemCnf("SCES_580.44")},
                             {"SCES_580.44", testing_iso::PatternBytes(20 << 10, 5)}});
    });
    return DiscFixtures{folder / "good.iso", folder / "good.chd", folder / "wrong.iso"};
  }();
  return discs;
}

// The smallest sizes the search accepts.
constexpr std::uintmax_t kFindableIso = 500'000'000;
constexpr std::uintmax_t kFindableChd = 200'000'000;

// Copies an image and pads it with a sparse tail; bytes 0 keeps its size.
fs::path PlaceImage(const fs::path& image, const fs::path& destination, std::uintmax_t bytes = 0);

// ---- The scripted builder's plan ----

std::string Json(const std::string& text);

// Builder event lines. A step event names the event before the step, so the
// step's name must be read as the member, not as the event's value.
inline std::string StepEvent(const std::string& label, const std::string& step) {
  return "{\"ev\":\"step\",\"label\":" + Json(label) + ",\"step\":" + Json(step) + "}";
}
// Values as they stand in the line (bare numbers, or quoted texts).
std::string ProgressEvent(const std::string& frac, const std::string& eta = "", const std::string& label = "");
inline std::string ErrorEvent(const std::string& msg, const std::string& log = "") {
  return "{\"ev\":\"error\",\"msg\":" + Json(msg) + (log.empty() ? "" : ",\"log\":" + Json(log)) + "}";
}
inline const std::string kDoneEvent = "{\"ev\":\"done\"}";

// Builder actions (see scripted_builder.js).
namespace act {
inline std::string Emit(const std::string& line) { return "{\"emit\":" + Json(line) + "}"; }
inline std::string Raw(const std::string& text) { return "{\"raw\":" + Json(text) + "}"; }
inline std::string Checked() { return "{\"checked\":true}"; }
inline std::string Sleep(int ms) { return "{\"sleep\":" + std::to_string(ms) + "}"; }
inline std::string IgnoreTerm() { return "{\"ignoreTerm\":true}"; }
inline std::string Grandchild() { return "{\"grandchild\":true}"; }
inline std::string Install(const fs::path& from = BRND_FAKE_GAME) {
  return "{\"install\":{\"from\":" + Json(from.string()) + "}}";
}
// A current.json of the given text, over whatever the builder made.
inline std::string InstallText(const std::string& text, const fs::path& from = BRND_FAKE_GAME) {
  return "{\"install\":{\"from\":" + Json(from.string()) + ",\"text\":" + Json(text) + "}}";
}
inline std::string Touch(const fs::path& file) { return "{\"touch\":" + Json(file.string()) + "}"; }
inline std::string WaitFor(const fs::path& file) { return "{\"waitFor\":" + Json(file.string()) + "}"; }
inline std::string Copy(const fs::path& from, const fs::path& to) {
  return "{\"copy\":{\"from\":" + Json(from.string()) + ",\"to\":" + Json(to.string()) + "}}";
}
inline std::string Replace(const fs::path& file, const std::string& text, unsigned mode) {
  return "{\"replace\":{\"path\":" + Json(file.string()) + ",\"text\":" + Json(text) +
         ",\"mode\":" + std::to_string(mode) + "}}";
}
inline std::string Exit(int status) { return "{\"exit\":" + std::to_string(status) + "}"; }
inline std::string Signal(const std::string& name) { return "{\"signal\":" + Json(name) + "}"; }
} // namespace act

using Actions = std::vector<std::string>;

std::string JoinActions(const Actions& actions);

// ---- What the builder recorded, one RecordedBuilderRun per start ----

struct RecordedBuilderRun {
  std::string mode; // "check" or "build"
  Args args;
  std::string cwd;
  std::map<std::string, std::string> env;
  pid_t pid = -1, ppid = -1, pgid = -1;
  std::string in, out, err; // what descriptors 0, 1 and 2 point at
  std::vector<std::string> fds;
};

struct BuilderRecord {
  std::vector<RecordedBuilderRun> runs;
  std::vector<pid_t> grandchildren;
  std::vector<std::string> Modes() const {
    std::vector<std::string> modes;
    for (const RecordedBuilderRun& run : runs) modes.push_back(run.mode);
    return modes;
  }
};

std::string Unescape(const std::string& value);

BuilderRecord ReadBuilderRecord(const fs::path& file);

// ---- Processes ----

// A hang limit: HangLimitMs makes it longer in the sanitizer builds.
bool WaitUntil(const std::function<bool()>& ready, int timeoutMs = 60000);

inline bool WaitForFile(const fs::path& file, int timeoutMs = 60000) {
  return WaitUntil([&] { return fs::exists(file); }, timeoutMs);
}

// Processes of the group that are still alive (zombies count as gone: the
// machine's first process may be slow to reap orphans).
std::vector<pid_t> LiveGroupMembers(pid_t group);

// Kills what is left of a builder's process group when a test ends, so
// that a failing test leaves no builder behind.
struct GroupReaper {
  pid_t group = -1;
  ~GroupReaper() {
    if (group > 0) kill(-group, SIGKILL);
  }
};

// A launcher running in the background, its output going to files.
struct Started {
  Started(const Args& argv, const ProcessOptions& options, const fs::path& outputStem);
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Exit status (128 + signal after a signal), or -1 and a test failure
  // when it does not end in time.
  int Wait(int timeoutMs = 60000);
  // Whether it has ended, without waiting.
  bool Ended();
  std::string Out() const { return ReadFile(outPath); }
  std::string Err() const { return ReadFile(errPath); }

  pid_t pid = -1;
  int exitCode = -1;
  fs::path outPath, errPath;
};

// ---- The package and the player's folders ----

// Replaces "[%5.0fs]" time stamps with "[Ts]" and "ready in %.1f s" with
// "ready in T s", so that console output compares whatever the timing.
std::string MaskTimes(const std::string& text);

// The node the package carries, not whichever one the machine may have.
inline fs::path NodePath() { return fs::canonical(fs::path(BRND_TEST_PACKAGE_DIR) / "toolchain" / "node" / "node"); }

class PrepareTest : public ::testing::Test {
protected:
  Scratch scratch;
  fs::path package = scratch.path / "pkg";
  fs::path home = scratch.path / "home";
  fs::path downloads = home / "Downloads";
  fs::path gameCache = package / "data" / "game-cache";
  fs::path extracted = gameCache / "work" / "extract";
  fs::path isoCfg = package / "data" / "iso.cfg";
  fs::path builderRecord = scratch.path / "builder.txt";
  fs::path gameRecord = scratch.path / "game.txt";
  Actions checkPlan = {act::Checked()};
  Actions buildPlan = {act::Emit(StepEvent("Building the game", "build")), act::Emit(ProgressEvent("0.5")),
                       act::Install(), act::Emit(kDoneEvent)};

  void SetUp() override {
    KeepInheritedDescriptorsFromChildren();
    MakePackage(package);
    fs::create_directories(package / "toolchain" / "node");
    fs::create_symlink(NodePath(), package / "toolchain" / "node" / "node");
    fs::create_directories(package / "builder" / "tools");
    fs::copy_file(BRND_TEST_SCRIPTED_BUILDER, package / "builder" / "tools" / "player-build.js");
    fs::create_directories(downloads);
    WritePlan();
  }

  // Writes the plans above for the builder's next runs.
  void WritePlan() {
    WriteFile(package / "builder" / "plan.json", "{\"record\":" + Json(builderRecord.string()) +
                                                     ",\n\"check\":" + JoinActions(checkPlan) +
                                                     ",\n\"build\":" + JoinActions(buildPlan) + "}\n");
  }
  void SetPlans(const Actions& check, const Actions& build) {
    checkPlan = check;
    buildPlan = build;
    WritePlan();
  }

  // Console only (BRND_HIDDENWINDOW), HOME in the scratch folder, the whole
  // disc search as a player gets it, and no builder variables of the
  // caller's.
  ProcessOptions Console() const {
    ProcessOptions options = LauncherOptions(package, gameRecord);
    options.envEdit["HOME"] = home.string();
    ClearDeveloperVariables(options);
    return options;
  }
  // No display and no BRND_HIDDENWINDOW: the launcher finds no window and
  // falls back to the console on its own, in a player's run without any
  // developer variable.
  ProcessOptions NoDisplay() const {
    ProcessOptions options = Console();
    options.envEdit["BRND_HIDDENWINDOW"] = std::nullopt;
    options.envEdit["SDL_VIDEODRIVER"] = std::nullopt;
    // SDL's start-up leaves allocations behind that the leak checker of a
    // sanitizer build would report; they are not the launcher's.
    options.envEdit["ASAN_OPTIONS"] = "detect_leaks=0";
    return options;
  }
  // A window on the given X display.
  ProcessOptions Window(const std::string& display) const {
    ProcessOptions options = Console();
    testing_window::SetLauncherWindowEnv(options.envEdit, display);
    return options;
  }

  ProcessResult Run(const Args& arguments, const ProcessOptions& options) {
    return RunLauncher(package / "launcher", arguments, options);
  }
  ProcessResult Run(const Args& arguments = {}) { return Run(arguments, Console()); }

  std::unique_ptr<Started> Start(const Args& arguments, const ProcessOptions& options, const std::string& name) {
    Args argv = {(package / "launcher").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Started>(argv, options, scratch.path / name);
  }

  BuilderRecord Builder() const { return ReadBuilderRecord(builderRecord); }

  // The findable copies of the supported disc in ~/Downloads.
  fs::path IsoInDownloads(const std::string& name = "Harrowfield.iso") {
    return PlaceImage(Discs().iso, downloads / name, kFindableIso);
  }
  fs::path ChdInDownloads(const std::string& name = "Harrowfield.chd") {
    return PlaceImage(Discs().chd, downloads / name, kFindableChd);
  }

  void ExpectExtractedFiles() {
    const testing_iso::Files files = GameFiles();
    for (const std::string& name : kExtractedNames) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(fs::is_regular_file(extracted / name));
      EXPECT_TRUE(ReadFile(extracted / name) == files.at(name));
    }
    EXPECT_FALSE(fs::exists(extracted / "README.TXT"));
  }

  // The console lines of the default build plan and its "ready in" line.
  static std::string DefaultBuildLines() {
    return "[Ts] Building the game\n[Ts] Building the game 50%\n[Ts] Ready 100%\nready in T s\n";
  }
};

} // namespace testing_prepare

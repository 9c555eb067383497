// The offer to play the previous version when a preparation fails, answered
// in the launcher's real window under Xvfb. Only a kept file that can run as
// the previous version is offered: a launcher kept by an update would hand
// over to the installed one, fail again and ask again, round and round.
#include "core/exit_codes.h"
#include "support/launcher_fixture.h"
#include "support/window_harness.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace testing_launcher;
using namespace testing_window;
using testing_support::HangLimitMs;
using testing_support::RunProcess;

struct Outcome {
  ProcessResult result;
  GameRecord game;
};

// Runs the launcher in a window and answers each dialog it shows with
// Return (its first button) until it ends.
Outcome RunAnsweringEveryDialog(const fs::path& package, const fs::path& record) {
  Xvfb xvfb(1280, 800);
  EXPECT_FALSE(xvfb.display.empty());
  ProcessOptions options = LauncherOptions(package, record);
  SetLauncherWindowEnv(options.envEdit, xvfb.display);
  options.timeoutSeconds = 60;

  Outcome outcome;
  std::atomic<bool> done = false;
  std::thread launcher([&] {
    outcome.result = RunLauncher(package / "launcher", {}, options);
    done = true;
  });
  ProcessOptions xdotool;
  xdotool.envEdit["DISPLAY"] = xvfb.display;
  // A dialog takes only input that comes once its first frame is shown: a
  // press that came too early finds the same dialog again and is repeated.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangLimitMs(60000));
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const ProcessResult found =
        RunProcess({"sh", "-c", "timeout 10 xdotool search --sync --name '^Brindlecast$'"}, xdotool);
    Settle(800);
    if (found.exitCode != 0 || done) continue;
    Xdotool(xvfb.display, "key Return");
    Settle(800);
  }
  launcher.join();
  outcome.game = ReadRecord(record);
  return outcome;
}

class PreviousVersion : public ::testing::Test {
protected:
  Scratch scratch;
  fs::path package = scratch.path / "pkg";
  fs::path kept = package / "update" / "previous" / "launcher";
  fs::path record = scratch.path / "record.txt";
  void SetUp() override {
    KeepInheritedDescriptorsFromChildren();
    MakePackage(package);
    fs::create_directories(kept.parent_path());
  }
};

TEST_F(PreviousVersion, AnOlderPackagesGameProgramIsOfferedAndStarted) {
  fs::copy_file(BRND_FAKE_GAME, kept);
  const Outcome outcome = RunAnsweringEveryDialog(package, record);
  EXPECT_EQ(outcome.result.exitCode, 42) << outcome.result.err;
  ASSERT_TRUE(outcome.game.ran);
  EXPECT_EQ(outcome.game.args, (std::vector<std::string>{kept.string(), "--data-dir", package.string()}));
}

TEST_F(PreviousVersion, AKeptLauncherIsNotOffered) {
  fs::copy_file(package / "launcher", kept);
  const Outcome outcome = RunAnsweringEveryDialog(package, record);
  // The preparation's own failure ends the run; nothing is restarted.
  EXPECT_NE(outcome.result.exitCode, ExitSuccess);
  EXPECT_NE(outcome.result.exitCode, ExitStartFailed) << outcome.result.err;
  EXPECT_EQ(outcome.result.err.find("Brindlecast: starting "), std::string::npos) << outcome.result.err;
  EXPECT_FALSE(outcome.game.ran);
}

} // namespace

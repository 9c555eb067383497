// The launcher program's own window: SDL2 is loaded only when a window is
// wanted, so a ready start never pays for it and a system without SDL2 still
// gets the console.
#include <gtest/gtest.h>

#include "core/exit_codes.h"
#include "support/support.h"
#include "support/window_harness.h"

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace testing_window;

namespace {

const std::string kDamagedPackage =
    "Brindlecast: The game package is incomplete or damaged (builder/contract.json is missing). Please download "
    "Brindlecast again and extract it over this folder, replacing the files. Do not delete the folder first: your "
    "saves (saves) and settings (data) are inside it.\n";

// A copy of the package without its contract, so that the launcher shows
// the damaged-package error and exits 6. The node runtime, which the
// launcher never reaches here, is left out: it is most of the package.
struct DamagedPackage {
  DamagedPackage() {
    fs::create_directories(scratch.path / "package");
    for (const fs::directory_entry& entry : fs::directory_iterator(BRND_TEST_PACKAGE_DIR))
      if (entry.path().filename() != "toolchain")
        fs::copy(entry.path(), scratch.path / "package" / entry.path().filename(), fs::copy_options::recursive);
    fs::remove(scratch.path / "package" / "builder" / "contract.json");
    fs::create_directories(scratch.path / "data");
  }
  std::vector<std::string> Command() const {
    return {(scratch.path / "package" / "launcher").string(), "--data-dir", (scratch.path / "data").string()};
  }
  TempDir scratch;
};

ProcessOptions WindowOptions(const std::string& display) {
  ProcessOptions options;
  SetLauncherWindowEnv(options.envEdit, display);
  options.envEdit["BRND_LAUNCHER_LOG"] = std::nullopt;
  options.timeoutSeconds = 30;
  return options;
}

TEST(LauncherWindow, TheLauncherDoesNotLinkSdl) {
  const ProcessResult needed = RunProcess({"readelf", "-d", BRND_TEST_LAUNCHER});
  ASSERT_EQ(needed.exitCode, 0);
  EXPECT_NE(needed.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(needed.out.find("libSDL2"), std::string::npos) << needed.out;
}

TEST(LauncherWindow, AnErrorIsShownInAWindowUntilThePlayerQuits) {
  Xvfb xvfb(1280, 800);
  ASSERT_FALSE(xvfb.display.empty());
  DamagedPackage package;
  ProcessResult result;
  std::thread launcher([&] { result = RunProcess(package.Command(), WindowOptions(xvfb.display)); });
  // The dialog stays until it is answered.
  RunOrFail("DISPLAY=" + xvfb.display + " timeout 20 xdotool search --sync --name '^Brindlecast$' >/dev/null");
  Settle(500);
  Xdotool(xvfb.display, "key Return");
  launcher.join();
  EXPECT_EQ(result.exitCode, ExitPackageDamaged);
  EXPECT_EQ(result.err, kDamagedPackage);
}

TEST(LauncherWindow, WithoutSdlTheLauncherFallsBackToTheConsole) {
  const ProcessResult where =
      RunProcess({"sh", "-c", "ldconfig -p | sed -n 's/.*libSDL2-2.0.so.0 .*=> //p' | head -n 1"});
  const std::string library = where.out.substr(0, where.out.find('\n'));
  ASSERT_FALSE(library.empty()) << "libSDL2-2.0.so.0 is not installed";
  Xvfb xvfb(1280, 800);
  ASSERT_FALSE(xvfb.display.empty());
  DamagedPackage package;
  WriteFile(package.scratch.path / "empty", "");
  // An empty file in place of SDL2, in a mount namespace of its own.
  std::string command = "mount --bind " + ShellWord((package.scratch.path / "empty").string()) + " " +
                        ShellWord(fs::canonical(library).string()) + " && exec";
  for (const std::string& word : package.Command()) command += " " + ShellWord(word);
  const ProcessResult result = RunProcess({"unshare", "-m", "sh", "-c", command}, WindowOptions(xvfb.display));
  if (result.exitCode != ExitPackageDamaged && result.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no private mount namespace here: " << result.err;
  EXPECT_EQ(result.exitCode, ExitPackageDamaged);
  EXPECT_TRUE(result.err.starts_with(kDamagedPackage)) << result.err;
  EXPECT_NE(result.err.find("Brindlecast: no window ("), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("libSDL2-2.0.so.0"), std::string::npos) << result.err;
}

} // namespace

// The launcher program's own window: SDL2 is loaded only when a window is
// wanted, so a ready start never pays for it and a system without SDL2 still
// gets the console.
#include <SDL.h>
#include <gtest/gtest.h>

#include "core/exit_codes.h"
#include "support/support.h"
#include "support/window_harness.h"
#include "update/update_advice.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace testing_window;

namespace {

const std::string kDamagedPackage =
    std::string("Brindlecast: The game package is incomplete or damaged (builder/contract.json is missing). ") +
    kDownloadAgainAdvice + "\n";

// A copy of the package without its contract, so that the launcher shows
// the damaged-package error and exits 6.
struct DamagedPackage {
  DamagedPackage() {
    CopyShippedPackage(scratch.path / "package", PackageCopy::Copies);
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
  options.timeoutSeconds = 60;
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
  std::atomic<bool> ended = false;
  std::thread launcher([&] {
    result = RunProcess(package.Command(), WindowOptions(xvfb.display));
    ended = true;
  });
  // The dialog stays until it is answered. It takes only input that comes
  // once its first frame is shown, so a press that came too early is made
  // again.
  RunOrFail("DISPLAY=" + xvfb.display + " timeout 60 xdotool search --sync --name '^Brindlecast$' >/dev/null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangLimitMs(60000));
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    Xdotool(xvfb.display, "key Return");
    for (int wait = 0; wait < 50 && !ended; ++wait) Settle(20);
  }
  launcher.join();
  EXPECT_EQ(result.exitCode, ExitPackageDamaged);
  EXPECT_EQ(result.err, kDamagedPackage);

  // The log tells a helper which SDL drew the window, how and how large.
  const std::string log = testing_support::ReadFile(package.scratch.path / "data" / "data" / "logs" / "launcher.log");
  SDL_version linked{};
  SDL_GetVersion(&linked);
  std::smatch window;
  ASSERT_TRUE(std::regex_search(
      log, window, std::regex(R"(\] Window: SDL ([0-9.]+), video driver x11, ([1-9][0-9]*) x ([1-9][0-9]*)\n)")))
      << log;
  EXPECT_EQ(window[1].str(),
            std::to_string(linked.major) + "." + std::to_string(linked.minor) + "." + std::to_string(linked.patch));
  EXPECT_LE(std::stoi(window[2].str()), 1280);
  EXPECT_LE(std::stoi(window[3].str()), 800);
  EXPECT_LT(log.find("] System: "), log.find("] Window: ")) << log;
}

// What xprop says of the window's property name ("" when it has none).
std::string WindowProperty(const std::string& display, const std::string& window, const std::string& name) {
  const ProcessResult xprop =
      RunProcess({"xprop", "-display", display, "-id", window, "-notype", "-f", name, "32c", " = $0+\n", name});
  EXPECT_EQ(xprop.exitCode, 0) << xprop.err;
  const std::string prefix = name + " = ";
  if (!xprop.out.starts_with(prefix)) return "";
  return xprop.out.substr(prefix.size(), xprop.out.find('\n') - prefix.size());
}

// Docks and task bars match the window to the menu entry by its class, and
// show its icon: the package's own, as 128 x 128 ARGB cardinals.
TEST(LauncherWindow, TheWindowCarriesTheApplicationIdAndThePackagesIcon) {
  const std::string id = "io.github.brindlecast.Brindlecast";
  const std::string idClass = "\"" + id + "\", \"" + id + "\"";
  const fs::path icon = fs::path("share/icons/hicolor/128x128/apps") / (id + ".png");
  const struct {
    const char* what;
    std::optional<std::string> playersClass; // SDL_VIDEO_X11_WMCLASS
    const char* iconFile;                    // nullptr: removed
    std::string wmClass;
    bool hasIcon;
  } cases[] = {
      {"the package as shipped", std::nullopt, "", idClass, true},
      {"a class the player set", "PlayersClass", "", "\"PlayersClass\", \"PlayersClass\"", true},
      {"no icon file", std::nullopt, nullptr, idClass, false},
      {"a damaged icon file", std::nullopt, "\x89PNG\r\n\x1a\n damaged", idClass, false},
  };
  Xvfb xvfb(1280, 800);
  ASSERT_FALSE(xvfb.display.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DamagedPackage package;
    if (!c.iconFile) fs::remove(package.scratch.path / "package" / icon);
    else if (*c.iconFile) WriteFile(package.scratch.path / "package" / icon, c.iconFile);
    ProcessOptions options = WindowOptions(xvfb.display);
    options.envEdit["SDL_VIDEO_X11_WMCLASS"] = c.playersClass;
    options.envEdit["SDL_VIDEO_WAYLAND_WMCLASS"] = std::nullopt;
    ProcessResult result;
    std::atomic<bool> ended = false;
    std::thread launcher([&] {
      result = RunProcess(package.Command(), options);
      ended = true;
    });
    const ProcessResult search = RunProcess(
        {"sh", "-c", "DISPLAY=" + xvfb.display + " timeout 20 xdotool search --sync --name '^Brindlecast$'"});
    const std::string window = search.out.substr(0, search.out.find('\n'));
    EXPECT_FALSE(window.empty()) << search.err;
    if (!window.empty()) {
      const ProcessResult wmClass = RunProcess({"xprop", "-display", xvfb.display, "-id", window, "WM_CLASS"});
      EXPECT_EQ(wmClass.out, "WM_CLASS(STRING) = " + c.wmClass + "\n") << wmClass.err;
      const std::string iconValues = WindowProperty(xvfb.display, window, "_NET_WM_ICON");
      if (c.hasIcon) {
        std::vector<unsigned long> values;
        std::istringstream in(iconValues);
        for (std::string value; std::getline(in, value, ',');) values.push_back(std::stoul(value));
        ASSERT_EQ(values.size(), 2u + 128u * 128u);
        EXPECT_EQ(values[0], 128u);
        EXPECT_EQ(values[1], 128u);
        // The sun of the icon, #f6c453 and opaque, in ARGB.
        EXPECT_EQ(values[2 + 66 * 128 + 84], 0xfff6c453u);
      } else {
        EXPECT_EQ(iconValues, "");
      }
    }
    // The dialog takes only input that comes once its first frame is shown:
    // a press that came too early is made again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangLimitMs(60000));
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      Xdotool(xvfb.display, "key Return");
      for (int wait = 0; wait < 50 && !ended; ++wait) Settle(20);
    }
    launcher.join();
    EXPECT_EQ(result.exitCode, ExitPackageDamaged);
    EXPECT_EQ(result.err, kDamagedPackage);
  }
}

// A desktop dialog program that records how it was started.
void MakeDialogProgram(const fs::path& bin, const std::string& name) {
  const std::string record = ShellWord((bin / (name + ".txt")).string());
  WriteFile(bin / name,
            "#!/bin/sh\n: > " + record + "\nfor a in \"$@\"; do printf 'arg=%s\\n' \"$a\" >> " + record + "; done\n",
            0755);
}

TEST(LauncherWindow, WithoutSdlTheLauncherFallsBackToTheConsoleAndTheDesktopsDialog) {
  const ProcessResult where =
      RunProcess({"sh", "-c", "ldconfig -p | sed -n 's/.*libSDL2-2.0.so.0 .*=> //p' | head -n 1"});
  const std::string library = where.out.substr(0, where.out.find('\n'));
  ASSERT_FALSE(library.empty()) << "libSDL2-2.0.so.0 is not installed";
  Xvfb xvfb(1280, 800);
  ASSERT_FALSE(xvfb.display.empty());
  DamagedPackage package;
  WriteFile(package.scratch.path / "empty", "");
  const fs::path log = package.scratch.path / "data" / "data" / "logs" / "launcher.log";
  // What the dialog is given: the message as one argument, with the log's
  // place.
  const std::string message =
      kDamagedPackage.substr(13, kDamagedPackage.size() - 14) + "\n\nDetails: see the log " + log.string();
  const struct {
    const char* name;
    std::vector<std::string> programs; // in PATH
    std::map<std::string, std::optional<std::string>> env;
    std::string used; // empty: none is started
    std::vector<std::string> arguments;
  } cases[] = {
      {"zenity", {"zenity"}, {}, "zenity", {"--error", "--title", "Brindlecast", "--no-markup", "--text", message}},
      {"kdialog before zenity", {"zenity", "kdialog"}, {}, "kdialog", {"--title", "Brindlecast", "--error", message}},
      {"on Wayland",
       {"zenity"},
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-7"}},
       "zenity",
       {"--error", "--title", "Brindlecast", "--no-markup", "--text", message}},
      {"no display", {"zenity"}, {{"DISPLAY", ""}}, "", {}},
      {"the console asked for", {"zenity"}, {{"BRND_HIDDENWINDOW", ""}}, "", {}},
      {"no dialog program", {}, {}, "", {}},
  };
  // Stand-ins planted in the folder the launcher is started from and in the
  // data folder it then works in, which PATH's empty and relative entries
  // name: none is ever run.
  const fs::path here = package.scratch.path / "here", data = package.scratch.path / "data";
  fs::create_directories(here);
  for (const fs::path& folder : {here, data})
    for (const char* planted : {"kdialog", "zenity"}) MakeDialogProgram(folder, planted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = package.scratch.path / "bin";
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const std::string& program : c.programs) MakeDialogProgram(bin, program);
    // An empty file in place of SDL2, in a mount namespace of its own.
    std::string command = "mount --bind " + ShellWord((package.scratch.path / "empty").string()) + " " +
                          ShellWord(fs::canonical(library).string()) + " && exec";
    for (const std::string& word : package.Command()) command += " " + ShellWord(word);
    ProcessOptions options = WindowOptions(xvfb.display);
    options.envEdit["PATH"] = ":.:" + bin.string() + ":" + testing_support::ToolsPath();
    options.workingDir = here;
    for (const auto& [name, value] : c.env) options.envEdit[name] = value;
    const ProcessResult result = RunProcess({"unshare", "-m", "sh", "-c", command}, options);
    if (result.exitCode != ExitPackageDamaged && result.err.find("unshare") != std::string::npos)
      FAIL() << "no private mount namespace here: " << result.err;
    EXPECT_EQ(result.exitCode, ExitPackageDamaged);
    EXPECT_TRUE(result.err.starts_with(kDamagedPackage)) << result.err;
    if (!c.env.contains("BRND_HIDDENWINDOW")) {
      EXPECT_NE(result.err.find("Brindlecast: no window ("), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("libSDL2-2.0.so.0"), std::string::npos) << result.err;
    }
    for (const std::string& program : c.programs) {
      SCOPED_TRACE(program);
      if (program != c.used) {
        EXPECT_FALSE(fs::exists(bin / (program + ".txt")));
        continue;
      }
      std::string expected;
      for (const std::string& argument : c.arguments) expected += "arg=" + argument + "\n";
      EXPECT_EQ(ReadFile(bin / (program + ".txt")), expected);
    }
    for (const fs::path& folder : {here, data})
      for (const char* planted : {"kdialog", "zenity"})
        EXPECT_FALSE(fs::exists(folder / (std::string(planted) + ".txt"))) << "a planted " << planted << " was run";
  }
}

} // namespace

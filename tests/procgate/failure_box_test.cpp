// The error box that the processor check and the game show when they stop:
// on a real X display the box comes up and the program ends once the player
// closes it; without a display, or with BRND_HIDDENWINDOW, there is the
// console line alone. The game is stopped here by a build folder without
// its data.
#include "core/exit_codes.h"
#include "support/support.h"
#include "support/window_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::RunProcess;

const std::string kGameLine =
    "Harrowfield: The game's data is damaged (data/index.txt is missing). Start Brindlecast once with --rebuild "
    "to prepare the game again.\n";

struct FailingProgram {
  std::string name;
  std::vector<std::string> argv;
  std::string title; // of the box
  int exitCode;
  std::string consoleStart;
  bool forcedProcessorFailure;
};

class FailureBox : public testing_window::XvfbSuite<1280, 800> {
protected:
  void SetUp() override {
    fs::copy(fs::path(BRND_TEST_PACKAGE_DIR) / "builder/game/harrowfield", buildFolder.path / "harrowfield");
  }
  std::vector<FailingProgram> Programs() const {
    return {
        {"processor check",
         {BRND_TINY_PROGRAM},
         "Brindlecast",
         ExitUnsuitableProcessor,
         "Brindlecast: Brindlecast needs a processor",
         true},
        {"game", {(buildFolder.path / "harrowfield").string()}, "Harrowfield", 4, kGameLine, false},
    };
  }
  static ProcessOptions Options(const FailingProgram& program, const std::optional<std::string>& display) {
    ProcessOptions options;
    options.envEdit = {
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"BRND_HIDDENWINDOW", std::nullopt},
        {"SDL_VIDEODRIVER", std::nullopt},
        {"BRND_LAUNCHER_LOG", std::nullopt},
        {"BRND_PROCGATE_FAIL", program.forcedProcessorFailure ? std::optional<std::string>("1") : std::nullopt}};
    return options;
  }
  testing_support::TempDir buildFolder;
};

// The top-level windows on the display whose title is exactly title (there
// is no window manager, so they are the root window's children).
std::vector<unsigned long> WindowsTitled(const std::string& display, const std::string& title) {
  std::vector<unsigned long> found;
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return found;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      // SDL and GTK both write the title as UTF-8, which XFetchName does not return.
      XTextProperty name{};
      if (XGetWMName(x, children[i], &name) && name.value &&
          std::string(reinterpret_cast<const char*>(name.value), name.nitems) == title)
        found.push_back(children[i]);
      if (name.value) XFree(name.value);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(x);
  return found;
}

TEST_F(FailureBox, ComesUpOnADisplayAndTheProgramEndsWhenThePlayerClosesIt) {
  ASSERT_FALSE(xvfb->display.empty());
  for (const FailingProgram& program : Programs()) {
    SCOPED_TRACE(program.name);
    auto run =
        std::async(std::launch::async, [&] { return RunProcess(program.argv, Options(program, xvfb->display)); });

    std::vector<unsigned long> windows;
    testing_support::WaitUntil(
        [&] {
          windows = WindowsTitled(xvfb->display, program.title);
          return !windows.empty();
        },
        60000, 100);
    ASSERT_FALSE(windows.empty()) << "no box titled " << program.title;
    // Still waiting for the player while the box is up.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    testing_support::RunOrFail("DISPLAY=" + xvfb->display + " xdotool windowfocus --sync " +
                               std::to_string(windows[0]) + " key Escape");
    const ProcessResult result = run.get();
    EXPECT_EQ(result.exitCode, program.exitCode);
    EXPECT_TRUE(result.err.starts_with(program.consoleStart)) << result.err;
    EXPECT_TRUE(WindowsTitled(xvfb->display, program.title).empty());
  }
}

TEST_F(FailureBox, StaysAwayWithoutADisplayOrWithHiddenWindow) {
  for (const FailingProgram& program : Programs()) {
    for (const bool hidden : {false, true}) {
      SCOPED_TRACE(program.name + (hidden ? ", BRND_HIDDENWINDOW empty on a dead display" : ", no display"));
      testing_support::TempDir scratch;
      const fs::path trace = scratch.path / "trace";
      ProcessOptions options = Options(program, hidden ? std::optional<std::string>(":217") : std::nullopt);
      if (hidden) options.envEdit["BRND_HIDDENWINDOW"] = "";
      // A sanitizer build's leak check cannot run under strace.
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.envEdit["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
      std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=openat,open"};
      argv.insert(argv.end(), program.argv.begin(), program.argv.end());
      const ProcessResult result = RunProcess(argv, options);
      EXPECT_EQ(result.exitCode, program.exitCode);
      EXPECT_TRUE(result.err.starts_with(program.consoleStart)) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), program.name == "game" ? 1 : 3)
          << "the console line and nothing else: " << result.err;
      EXPECT_EQ(testing_support::ReadFile(trace).find("libSDL2"), std::string::npos);
    }
  }
}

} // namespace

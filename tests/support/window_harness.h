// Window tests under a real X server: an Xvfb of their own, the driver
// program, and X input sent with xdotool.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_window {

// An Xvfb on a display number it picks itself (-displayfd), so that test
// programs running in parallel never share one. Stopped with its owner.
struct Xvfb {
  Xvfb(int width, int height, int dpi = 96);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  std::string display; // ":N", empty when Xvfb did not start
  pid_t pid = -1;
};

// A test suite whose tests share one Xvfb of Width x Height, started before
// the first test and stopped after the last.
template <int Width, int Height> class XvfbSuite : public testing::Test {
protected:
  static void SetUpTestSuite() { xvfb = new Xvfb(Width, Height); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  static inline Xvfb* xvfb = nullptr;
};

using EnvEdit = std::map<std::string, std::optional<std::string>>;

// Sets over env what the launcher needs to open its window on this X display
// as on a desktop: the X11 video driver, no console-only switch, no
// variables of Steam's gamescope session (which would make the window full
// screen), and no leak checker (D-Bus and Mesa behind SDL leave allocations
// that a sanitizer build reports through stacks it cannot walk).
void SetLauncherWindowEnv(EnvEdit& env, const std::string& display);

// The driver program, running until it exits or its owner goes away.
// Standard error goes to a file, standard output is read line by line.
struct Driver {
  // xvfb null: no display at all. env edits the environment further.
  Driver(const Xvfb* xvfb, const std::vector<std::string>& args, const EnvEdit& env = {},
         const std::filesystem::path& workingDir = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void Send(const std::string& line);
  // Returns once the driver has answered a command from inside its event
  // handling: with --pad, in dialog mode, the dialog is then up and takes
  // input.
  void Sync();
  // The next line of standard output that starts with prefix; the lines
  // before it are skipped. Empty (and a test failure) on timeout or exit.
  // Each timeout is a hang limit, made longer by HangLimitMs.
  std::string Expect(const std::string& prefix, int timeoutMs = 60000);
  // Everything it writes to standard output from here until it ends.
  std::string Rest(int timeoutMs = 60000);
  // Exit code, or -1 (and a test failure) when it does not end in time.
  int Wait(int timeoutMs = 60000);
  std::string Stderr() const;

  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending; // read but not yet returned
  std::filesystem::path errPath;
  std::string display;
};

// A plain X window of another program that takes the input focus, as when
// the player clicks into some other application. Gone with its owner.
struct OtherWindow {
  explicit OtherWindow(const std::string& display);
  ~OtherWindow();
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  void* connection = nullptr; // the X display connection
  unsigned long id = 0;
};

// The window that has the input focus on the display.
unsigned long FocusedWindow(const std::string& display);

// key=value fields of a driver line.
std::map<std::string, std::string> Fields(const std::string& line);
// Runs xdotool with the given arguments on the display.
void Xdotool(const std::string& display, const std::string& args);
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void RequestClose(const std::string& display, unsigned long window);
// Sleeps so that the driver gets to handle what was sent.
void Settle(int ms = 300);

// ---- Screenshots ----

// A colour of the launcher's screens.
struct Rgb {
  int red, green, blue;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& colour);
// The background, text, secondary text, the bar's track, and the highlight
// (the chosen button, and the bar's fill).
inline constexpr Rgb kBackground{18, 20, 24}, kPrimary{236, 238, 242}, kSecondary{160, 166, 176}, kTrack{52, 56, 64},
    kHighlight{214, 178, 112};

// A screenshot read back with SDL: empty (width 0) while the file is missing
// or not completely written; a pixel outside it reads as (-1, -1, -1).
struct Shot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Rgb At(int x, int y) const;
  // The screen's scale, and a distance n at that scale, as the launcher
  // draws them.
  double Scale() const;
  int S(int n) const;
};
Shot LoadShot(const std::filesystem::path& file);

} // namespace testing_window

// Xvfb, the driver program and X input for the window tests.
#include "support/window_harness.h"

#include "support/support.h"

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <thread>

#include "support/support.h"

// Last: Xlib defines macros (None, Bool) that clash with the headers above.
#include <X11/Xlib.h>

namespace testing_window {

namespace {

// Set in Steam's gamescope session and on a Steam Deck; SDL and the window
// code then open a full-screen window instead of one of the asked size.
constexpr const char* kGamescopeVariables[] = {"SteamDeck", "GAMESCOPE_WAYLAND_DISPLAY", "SteamGamepadUI",
                                               "SteamAppId"};

} // namespace

// A nullopt entry makes the child unset the variable, while a name missing from the map is
// inherited unchanged, so the unwanted ones have to be listed here.
void SetLauncherWindowEnv(EnvEdit& env, const std::string& display) {
  env["DISPLAY"] = display;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["SDL_VIDEODRIVER"] = "x11";
  env["BRND_HIDDENWINDOW"] = std::nullopt;
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  for (const char* name : kGamescopeVariables) env[name] = std::nullopt;
}

Xvfb::Xvfb(int width, int height, int dpi) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // A width of 1280 and a height of 800 give "1280x800x24", the last number being the colour depth
  // in bits.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // The server writes the display number it picked to descriptor 3, the pipe. With -noreset it
    // keeps its state when the last client disconnects, which matters because helpers such as
    // FocusedWindow open and close connections of their own.
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-dpi", std::to_string(dpi).c_str(),
           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, a server that dies early ends the read loop at
  // once through end of file, not after the full wait.
  close(fds[1]);
  std::string number;
  // The 20 seconds apply to each byte, not to the whole number. Digits are gathered up to the
  // newline, so "99\n" becomes the display ":99".
  pollfd wait{fds[0], POLLIN, 0};
  char c;
  while (poll(&wait, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) ADD_FAILURE() << "Xvfb did not start (the window tests need it; scripts/setup installs it).";
  else display = ":" + number;
}

Xvfb::~Xvfb() {
  // After a failed pipe or fork pid is -1, and kill(-1) would signal every process the user may
  // signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

Driver::Driver(const Xvfb* xvfb, const std::vector<std::string>& args, const EnvEdit& env,
               const std::filesystem::path& workingDir) {
  // Three layers, later ones winning: these removals, then the Xvfb's display, then the caller's
  // env. A caller can therefore override even DISPLAY, though the display member keeps the Xvfb's.
  EnvEdit edit = {{"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"SDL_VIDEODRIVER", std::nullopt},
                  {"BRND_LAUNCHER_SHOT", std::nullopt}};
  for (const char* name : kGamescopeVariables) edit[name] = std::nullopt;
  if (xvfb) {
    display = xvfb->display;
    edit["DISPLAY"] = display;
    edit["SDL_VIDEODRIVER"] = "x11";
  }
  for (const auto& [name, value] : env) edit[name] = value;

  // Standard error goes to a file so that the driver cannot block on an unread pipe and Stderr()
  // can read it at any moment, even while the driver runs.
  char errTemplate[] = "/tmp/window-driver-err-XXXXXX";
  const int errFd = mkostemp(errTemplate, O_CLOEXEC);
  errPath = errTemplate;
  // Close-on-exec leaves the driver only the copies on 0, 1 and 2. If it also inherited the write
  // end of its own input, it would never see end of file there.
  int inPipe[2], outPipe[2];
  if (errFd < 0 || pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot start the driver";
    return;
  }
  std::vector<std::string> argv = {BRND_TEST_WINDOW_DRIVER};
  argv.insert(argv.end(), args.begin(), args.end());
  pid = fork();
  if (pid == 0) {
    // The edits are made after the fork, so the test program's own environment stays as it was.
    for (const auto& [name, value] : edit) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errFd, 2);
    // Wait() reports 126 when the working folder cannot be entered and 127 when the driver cannot
    // be executed.
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held outPipe[1], reading out
  // would never reach end of file and Rest() would run into its limit.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errFd);
  in = inPipe[1];
  out = outPipe[0];
  // Writing to a driver that has exited then fails in Send() as a test failure instead of killing
  // the test program. The setting holds for the whole process from here on.
  signal(SIGPIPE, SIG_IGN);
}

Driver::~Driver() {
  if (in >= 0) close(in);
  // Wait() sets pid to -1 once it has reaped the driver, so no signal goes to a process number
  // that may have been reused.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (out >= 0) close(out);
  if (!errPath.empty()) std::filesystem::remove(errPath);
}

void Driver::Send(const std::string& line) {
  const std::string text = line + "\n";
  if (write(in, text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << "driver input failed: " << line;
}

// Expect() drops the lines before the answer, so any earlier line a test needs must be read before
// this call.
void Driver::Sync() {
  Send("state");
  Expect("state");
}

// Text after the returned line stays in pending for the next call. With "a\nstate x\nsta" pending
// and the prefix "state", "a" is dropped, "state x" returned and "sta" kept.
std::string Driver::Expect(const std::string& prefix, int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::HangLimitMs(timeoutMs));
  for (;;) {
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    // The time left is worked out anew each round, so a driver that keeps printing other lines
    // cannot stretch the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd wait{out, POLLIN, 0};
    char buffer[4096];
    ssize_t got = 0;
    if (left <= 0 || poll(&wait, 1, int(left)) <= 0 || (got = read(out, buffer, sizeof buffer)) <= 0) {
      ADD_FAILURE() << "the driver said no \"" << prefix << "\" line; its errors: " << Stderr();
      return "";
    }
    pending.append(buffer, size_t(got));
  }
}

std::string Driver::Rest(int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::HangLimitMs(timeoutMs));
  std::string all = std::move(pending);
  pending.clear();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd wait{out, POLLIN, 0};
    char buffer[4096];
    ssize_t got = 0;
    if (left <= 0 || poll(&wait, 1, int(left)) <= 0) {
      ADD_FAILURE() << "the driver did not finish its output";
      return all;
    }
    // End of file is the normal finish here. It comes when every holder of the pipe's write end
    // has closed it, and it does not reap the driver, which is left to Wait() or the destructor.
    if ((got = read(out, buffer, sizeof buffer)) <= 0) return all;
    all.append(buffer, size_t(got));
  }
}

// Nothing is read from out meanwhile, so a driver with more output than the pipe holds needs
// Rest() first. Death by a signal gives 128 plus its number, so SIGKILL gives 137.
int Driver::Wait(int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::HangLimitMs(timeoutMs));
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the driver did not end";
  return -1;
}

std::string Driver::Stderr() const { return testing_support::ReadFile(errPath); }

std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    // Only the first '=' splits: "state w=5 t=a=b" gives w "5" and t "a=b". Words without one are
    // skipped, values cannot hold spaces, and a repeated key keeps its last value.
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

void Xdotool(const std::string& display, const std::string& args) {
  // The arguments become part of a shell command line, so the caller must quote whatever the shell
  // would interpret.
  testing_support::RunOrFail("DISPLAY=" + display + " xdotool " + args);
}

void RequestClose(const std::string& display, unsigned long window) {
  ::Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window,
  // whatever events it has selected.
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
}

OtherWindow::OtherWindow(const std::string& display) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) {
    ADD_FAILURE() << "cannot open display " << display;
    return;
  }
  connection = x;
  id = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 100, 100, 0, 0, 0);
  // A window must be viewable to take the focus, or the server answers with an error, so it is
  // mapped first. The last XSync makes sure the focus request has been processed when the
  // constructor returns.
  XMapWindow(x, id);
  XSync(x, False);
  XSetInputFocus(x, id, RevertToParent, CurrentTime);
  XSync(x, False);
}

OtherWindow::~OtherWindow() {
  if (!connection) return;
  XDestroyWindow(static_cast<::Display*>(connection), id);
  XCloseDisplay(static_cast<::Display*>(connection));
}

unsigned long FocusedWindow(const std::string& display) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) {
    ADD_FAILURE() << "cannot open display " << display;
    return 0;
  }
  // The result may also be 0 (None) or 1 (PointerRoot), which are no windows.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  XCloseDisplay(x);
  return focus;
}

void Settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::ostream& operator<<(std::ostream& out, const Rgb& colour) {
  return out << "(" << colour.red << ", " << colour.green << ", " << colour.blue << ")";
}

Rgb Shot::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  return pixels[size_t(y) * size_t(width) + size_t(x)];
}

// The smaller ratio to a 1280x800 layout counts: 1920x1080 gives min(1.35, 1.5) = 1.35.
double Shot::Scale() const { return std::min(height / 800.0, width / 1280.0); }

// At scale 1.35 a distance of 20 becomes 27. The result is never below 1, even for n = 0 or an
// empty shot.
int Shot::S(int n) const { return std::max(1, int(std::lround(n * Scale()))); }

Shot LoadShot(const std::filesystem::path& file) {
  Shot shot;
  SDL_Surface* loaded = SDL_LoadBMP(file.c_str());
  if (!loaded) return shot;
  // One fixed pixel format lets the shifts below hold whatever format the file was saved in.
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(loaded);
  if (!argb) return shot;
  shot.width = argb->w;
  shot.height = argb->h;
  shot.pixels.reserve(size_t(argb->w) * size_t(argb->h));
  for (int y = 0; y < argb->h; ++y) {
    // Rows are pitch bytes apart, which may be more than width * 4.
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(argb->pixels) + y * argb->pitch);
    // The alpha byte is dropped: 0xffd6b270 reads as (214, 178, 112), which is kHighlight.
    for (int x = 0; x < argb->w; ++x)
      shot.pixels.push_back({int(row[x] >> 16 & 0xff), int(row[x] >> 8 & 0xff), int(row[x] & 0xff)});
  }
  SDL_FreeSurface(argb);
  return shot;
}

} // namespace testing_window

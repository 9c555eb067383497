// PumpEvents ends its wait as soon as a descriptor it watches is readable:
// output waiting in a pipe, a pipe whose writers are gone, a child that has
// ended (its pidfd). With and without a window, each wait is asked for ten
// minutes, far past the hang limit, and runs in a child that the limit ends.
// Nor does it wait longer than it is asked to, as the waits it hands to poll
// show.
#include <SDL.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "core/state.h"
#include "support/forked_child.h"
#include "support/support.h"
#include "support/window_harness.h"
#include "window/window.h"
#include "window/window_internal.h"

using namespace testing_window;

// The longest wait the launcher's own code asked of poll while recorded (the
// program is linked to call this in its place; SDL's own calls are not).
namespace {
bool RecordingPolls = false;
int LongestPollMs = -1;
} // namespace

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
  if (RecordingPolls) LongestPollMs = std::max(LongestPollMs, timeout);
  return __real_poll(fds, count, timeout);
}

namespace {

constexpr int kTenMinutesMs = 600000;

class Wake : public XvfbSuite<1280, 800> {};

// A descriptor that is readable from the start, made in the child that
// waits on it; -1 when it could not be made.
struct ReadableCase {
  const char* what;
  std::function<int()> make;
};

int PipeWithOutput() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0 || write(ends[1], "x", 1) != 1) return -1;
  return ends[0];
}

int PipeWithoutWriters() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  close(ends[1]);
  return ends[0];
}

int EndedChild() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  const int pidFd = int(syscall(SYS_pidfd_open, child, 0));
  siginfo_t info{};
  waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT); // ended, not reaped
  return pidFd;
}

const ReadableCase kCases[] = {
    {"output waiting in a pipe", PipeWithOutput},
    {"a pipe whose writers are gone", PipeWithoutWriters},
    {"a child that has ended", EndedChild},
};

// 0 when PumpEvents returned; 2 when the descriptor could not be made, 3
// when no window opened; killed by the alarm when it waited on.
int WaitInChild(const ReadableCase& c, bool window) {
  return testing_support::RunInChild([&] {
    if (window) {
      OpenWindow();
      if (!LauncherWindow.window) return 3;
    }
    const int fd = c.make();
    if (fd < 0) return 2;
    alarm(unsigned(testing_support::HangLimitMs(10000) / 1000));
    const int fds[] = {-1, fd};
    PumpEvents(kTenMinutesMs, fds);
    return 0;
  });
}

// The suite's display, for windows opened in this program.
void UseDisplay(const Xvfb& xvfb) {
  EnvEdit env;
  SetLauncherWindowEnv(env, xvfb.display);
  for (const auto& [name, value] : env) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

TEST_F(Wake, AReadableDescriptorEndsTheWait) {
  ASSERT_NE(xvfb, nullptr);
  ASSERT_FALSE(xvfb->display.empty()) << "Xvfb did not start (scripts/setup installs it).";
  UseDisplay(*xvfb);
  for (const bool window : {false, true}) {
    Startup.ConsoleMode = !window;
    for (const ReadableCase& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (window ? ", in a window" : ", on the console"));
      EXPECT_EQ(WaitInChild(c, window), 0) << "0: returned; 2: no descriptor; 3: no window; -1: waited it out";
    }
  }
}

// A wait shorter than a frame is not stretched to the frame: PumpEvents(0)
// only handles what has come. On a screen that animates and on one that
// waits for an answer.
TEST_F(Wake, NoWaitIsLongerThanAskedFor) {
  ASSERT_NE(xvfb, nullptr);
  ASSERT_FALSE(xvfb->display.empty()) << "Xvfb did not start (scripts/setup installs it).";
  UseDisplay(*xvfb);
  Startup.ConsoleMode = false;
  constexpr int kNoWindow = 200, kNoWait = 201;
  for (const bool animated : {true, false})
    for (const int ms : {0, 5}) {
      SCOPED_TRACE(std::to_string(ms) + " ms asked" + (animated ? ", busy bar" : ", a question"));
      const int longest = testing_support::RunInChild([animated, ms] {
        if (!animated) Screen.choices = {"OK"};
        OpenWindow();
        if (!LauncherWindow.window) return kNoWindow;
        RecordingPolls = true;
        PumpEvents(ms);
        return LongestPollMs < 0 ? kNoWait : LongestPollMs;
      });
      EXPECT_NE(longest, kNoWindow) << "no window opened";
      EXPECT_NE(longest, kNoWait) << "PumpEvents did not wait at all";
      EXPECT_LE(longest, ms);
    }
}

} // namespace

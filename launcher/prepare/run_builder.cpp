// The game builder as a child process: started in a process group of its
// own with one pipe for its output, followed between frames, cancelled by the
// player, and killed with its whole group when the launcher is told to stop.
// What its lines mean is builder_events.cpp's; here are the process, the
// loop and the outcome.
//
// The output is read by polling the non-blocking pipe; there is no reader
// thread. Everything the child needs (arguments, environment) is made before
// the fork, so that between fork and exec it only makes system calls.
// ActiveBuilderPid is set only while a builder runs, and cleared before a
// cancel signals the group, so the signal handler never kills a group that
// is already being taken down.
#include "prepare/prepare.h"

#include "builds/builds.h"
#include "core/core.h"
#include "core/exit_codes.h"
#include "window/window.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct BuilderProcess {
  pid_t pid = -1;         // also the id of the builder's process group
  int pipeFd = -1;        // read end of its output, non-blocking
  std::string unfinished; // output after the last line feed
};

// Launcher-wide: the running builder's process group, or -1. Read by the
// signal handler, hence sig_atomic_t.
volatile std::sig_atomic_t ActiveBuilderPid = -1;

constexpr std::int64_t MinFrameIntervalNs = 100000000;

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Any kind of file counts, reached through links; a dangling link is missing.
bool AnyFileExists(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The builder's environment: the launcher's, with the library path pointing
// into the package and the variables that could inject code into node
// removed.
std::vector<std::string> BuilderEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "LD_LIBRARY_PATH" || name == "LD_PRELOAD" || name == "NODE_OPTIONS" || name == "NODE_PATH") continue;
    environment.emplace_back(text);
  }
  environment.push_back("LD_LIBRARY_PATH=" + (Startup.PackageDir / "toolchain" / "lib").string());
  return environment;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, between fork and exec: system calls only.
[[noreturn]] void BecomeBuilder(int readEnd, int writeEnd, pid_t launcherPid, const char* workingDir, const char* node,
                                char* const* argv, char* const* envp) {
  setpgid(0, 0);
  dup2(writeEnd, STDOUT_FILENO);
  dup2(writeEnd, STDERR_FILENO);
  close(readEnd);
  close(writeEnd);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) {
    dup2(devNull, STDIN_FILENO);
    if (devNull != STDIN_FILENO) close(devNull);
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The launcher may have died before the request above took effect.
  if (getppid() != launcherPid) _exit(ExitCannotRun);
  if (chdir(workingDir) != 0) _exit(ExitCannotRun);
  execve(node, argv, envp);
  _exit(ExitCannotRun);
}

void DrainPipe(BuilderProcess& process, std::vector<std::string>& lines) {
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(process.pipeFd, chunk, sizeof chunk);
    if (got > 0) {
      process.unfinished.append(chunk, std::size_t(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break; // EAGAIN: nothing more for now; 0: every writer is gone
  }
  CutLines(process.unfinished, lines);
}

// Appends the complete lines read so far; answers true while the builder
// runs, and sets exitStatus (exit code, or ExitSignalBase after a signal)
// once it ended.
bool PollBuilder(BuilderProcess& process, std::vector<std::string>& lines, int& exitStatus) {
  if (process.pid <= 0) return false;
  DrainPipe(process, lines);

  int status = 0;
  pid_t reaped;
  do reaped = waitpid(process.pid, &status, WNOHANG);
  while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return true;

  DrainPipe(process, lines);
  // Death by a signal is reported as 128, without the signal's number.
  if (reaped < 0) exitStatus = ExitSignalBase; // the status was lost to someone else: never a success
  else exitStatus = WIFSIGNALED(status) ? ExitSignalBase : WEXITSTATUS(status);
  close(process.pipeFd);
  process.unfinished.clear();
  process.pipeFd = -1;
  process.pid = -1;
  ActiveBuilderPid = -1;
  return false;
}

// Answers whether the line changed what the screen shows.
bool FollowLine(const std::string& line, BuilderRun& run) {
  const BuilderLineOutcome outcome = HandleBuilderLine(line, run, MonotonicNs());
  if (outcome.freeText) LogDebug("%s\n", line.c_str());
  if (!outcome.consoleLine.empty()) {
    std::fputs(outcome.consoleLine.c_str(), stdout);
    std::fflush(stdout);
  }
  return outcome.screenChanged;
}

// Kills the builder's group and leaves with ExitAfterSignal(signalNumber).
[[noreturn]] void OnTerminationSignal(int signalNumber) {
  const pid_t group = ActiveBuilderPid;
  if (group > 0) kill(-group, SIGKILL);
  _exit(ExitAfterSignal(signalNumber));
}

void InstallTerminationHandlers() {
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

int Cancel(BuilderProcess& process) {
  const pid_t group = process.pid;
  ActiveBuilderPid = -1;
  kill(-group, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(-group, SIGKILL);
  std::vector<std::string> ignored;
  int exitStatus = -1;
  while (PollBuilder(process, ignored, exitStatus)) {
    ignored.clear();
    PumpEvents(50);
  }
  std::fputs("cancelled\n", stdout);
  std::fflush(stdout);
  return ExitStoppedByPlayer;
}

// node, the script, and the builder's options in their order.
std::vector<std::string> BuilderArguments(bool checkPackage, const fs::path& node, const fs::path& script) {
  std::vector<std::string> arguments = {node.string(), script.string(),
                                        "--install",   Startup.PackageDir.string(),
                                        "--cache",     Startup.GameCacheDir.string(),
                                        "--json"};
  if (checkPackage) arguments.push_back("--check-package");
  arguments.push_back("--jobs");
  const char* jobs = std::getenv("BRND_BUILD_JOBS");
  arguments.push_back(jobs ? std::string(jobs) : std::to_string(std::max(get_nprocs(), 1)));
  if (Startup.ForceRebuild) arguments.push_back("--force");
  return arguments;
}

// Starts the builder into process: ExitSuccess, or ExitBuilderNotStarted
// once the reason has been shown.
int StartBuilder(bool checkPackage, BuilderProcess& process) {
  const fs::path node = Startup.PackageDir / "toolchain" / "node" / "node";
  const fs::path script = Startup.PackageDir / "builder" / "tools" / "player-build.js";
  if (!AnyFileExists(node) || !AnyFileExists(script)) {
    ShowError("The game package is incomplete (toolchain/ or builder/ is missing). Please download Brindlecast again "
              "and extract it over this folder, replacing the files. Do not delete the folder first: your saves "
              "(saves) and settings (data) are inside it.");
    return ExitBuilderNotStarted;
  }
  std::vector<std::string> arguments = BuilderArguments(checkPackage, node, script);
  std::vector<std::string> environment = BuilderEnvironment();
  const std::vector<char*> argv = PointersTo(arguments);
  const std::vector<char*> envp = PointersTo(environment);
  const std::string workingDir = Startup.PackageDir.string();

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ShowError("Could not start the game builder (pipe).");
    return ExitBuilderNotStarted;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t launcherPid = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    ShowError("Could not start the game builder (fork).");
    return ExitBuilderNotStarted;
  }
  if (pid == 0)
    BecomeBuilder(ends[0], ends[1], launcherPid, workingDir.c_str(), node.c_str(), argv.data(), envp.data());

  setpgid(pid, pid);
  close(ends[1]);
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  process.pid = pid;
  process.pipeFd = ends[0];
  ActiveBuilderPid = pid;
  InstallTerminationHandlers();
  return ExitSuccess;
}

} // namespace

ChildSignalDefault::ChildSignalDefault() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(SIGCHLD, &plain, &saved);
}

ChildSignalDefault::~ChildSignalDefault() { sigaction(SIGCHLD, &saved, nullptr); }

int RunBuilder(bool checkPackage) {
  const ChildSignalDefault childSignalDefault;
  BuilderProcess process;
  if (const int started = StartBuilder(checkPackage, process); started != ExitSuccess) return started;

  BuilderRun run;
  run.startNs = MonotonicNs();
  std::vector<std::string> lines;
  bool redrawPending = false;
  std::int64_t lastDrawNs = 0;
  for (;;) {
    lines.clear();
    const bool running = PollBuilder(process, lines, run.exitStatus);
    // The screen follows the builder at up to ten frames a second: frames
    // for every line would be replaced before the player could see them,
    // and a fast builder would outrun a display that limits each frame to
    // its refresh. An update held back is drawn at the next poll due.
    for (const std::string& line : lines) redrawPending = FollowLine(line, run) || redrawPending;
    if (redrawPending && MonotonicNs() - lastDrawNs >= MinFrameIntervalNs) {
      DrawFrame();
      redrawPending = false;
      lastDrawNs = MonotonicNs();
    }
    if (!running) break;
    PumpEvents(50);
    if (Screen.cancelRequested) return Cancel(process);
  }
  const std::int64_t endNs = MonotonicNs();

  if (run.exitStatus == 0) {
    if (!checkPackage && !FindReadyGame().empty()) {
      std::printf("ready in %.1f s\n", double(endNs - run.startNs) / 1e9);
      std::fflush(stdout);
      return ExitSuccess;
    }
    if (checkPackage && run.keyMatched) return ExitSuccess;
  }
  ShowError(BuilderFailureMessage(run, checkPackage));
  return ExitBuilderFailed;
}

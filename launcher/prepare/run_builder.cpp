// The game builder as a child process: started in a process group of its
// own with one pipe for its output, followed between frames, cancelled by the
// player, and ended with its whole group (SIGTERM, a short grace, SIGKILL)
// when the launcher is told to stop.
// What its lines mean is builder_events.cpp's; here are the process, the
// loop and the outcome.
//
// The output is read by polling the non-blocking pipe (child_process.cpp);
// there is no reader thread. Between polls the window's events are pumped
// until the pipe has output or the builder has ended (its pidfd), so the
// launcher sees both at once rather than on a clock. ActiveBuilderPid is set
// only while a builder runs, and cleared before a cancel signals the group,
// so the signal handler never kills a group that is already being taken down.
#include "prepare/prepare.h"

#include "builds/build_record.h"
#include "core/exit_codes.h"
#include "core/launcher_log.h"
#include "core/shell_words.h"
#include "core/state.h"
#include "process/child_process.h"
#include "update/update_advice.h"
#include "window/window.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Launcher-wide: the running builder's process group and the descriptor
// that tells its end, or -1. Read by the signal handler, hence sig_atomic_t.
volatile std::sig_atomic_t ActiveBuilderPid = -1;
volatile std::sig_atomic_t ActiveBuilderPidFd = -1;

// How long a builder told to stop by a termination signal may take to
// remove what it had begun, before its group is killed.
constexpr int kTerminationGraceMs = 2000;

constexpr std::int64_t kMinFrameIntervalNs = 100000000;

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

void ForgetActiveBuilder() {
  ActiveBuilderPid = -1;
  ActiveBuilderPidFd = -1;
}

void DrainPipe(BuilderProcess& process, std::vector<std::string>& lines) {
  if (!DrainChildOutput(process.child, process.unfinished)) process.outputEnded = true;
  CutLines(process.unfinished, lines);
}

// Pumps the window's events for up to ms, or until the builder has output
// or has ended. A pipe whose writers are all gone stays readable, so it is
// no longer watched then.
void PumpUntilBuilderSpeaks(const BuilderProcess& process, int ms) {
  const int wakeFds[] = {process.outputEnded ? -1 : process.child.outputFd, process.child.pidFd};
  PumpEvents(ms, wakeFds);
}

// Appends the complete lines read so far; answers true while the builder
// runs, and sets exitStatus (exit code, or ExitSignalBase after a signal)
// once it ended.
bool PollBuilder(BuilderProcess& process, std::vector<std::string>& lines, int& exitStatus) {
  if (process.child.pid <= 0) return false;
  DrainPipe(process, lines);
  if (!ChildHasEnded(process.child)) return true;

  DrainPipe(process, lines);
  // Cleared before the reap, so that the signal handler never sees a group
  // whose id is free again.
  ForgetActiveBuilder();
  exitStatus = ReapChild(process.child);
  process.unfinished.clear();
  return false;
}

// Answers whether the line changed what the screen shows.
bool FollowLine(const std::string& line, BuilderRun& run) {
  const BuilderLineOutcome outcome = HandleBuilderLine(line, run, MonotonicNs());
  if (outcome.freeText) {
    AddBuilderTextToLog(line);
    if (Startup.DebugLog) std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!outcome.consoleLine.empty()) {
    std::fputs(outcome.consoleLine.c_str(), stdout);
    std::fflush(stdout);
  }
  return outcome.screenChanged;
}

// Gives the builder's group a short grace to remove what it had begun (it
// stops as when the player cancels), kills what is left of the group and
// leaves with ExitAfterSignal(signalNumber).
[[noreturn]] void OnTerminationSignal(int signalNumber) {
  const pid_t group = ActiveBuilderPid;
  if (group > 0) EndChildGroup(group, ActiveBuilderPidFd, kTerminationGraceMs);
  _exit(ExitAfterSignal(signalNumber));
}

void InstallTerminationHandlers() {
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  // The first of these signals decides the exit status; the others wait
  // while the builder's group is being ended.
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, signalNumber);
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

int Cancel(BuilderProcess& process) {
  ForgetActiveBuilder();
  SignalChildGroup(process.child, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SignalChildGroup(process.child, SIGKILL);
  std::vector<std::string> ignored;
  int exitStatus = -1;
  while (PollBuilder(process, ignored, exitStatus)) {
    ignored.clear();
    PumpUntilBuilderSpeaks(process, 50);
  }
  AddToLog("The builder was stopped: the player cancelled.");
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

} // namespace

void StartBuilder(bool checkPackage, BuilderProcess& process) {
  process.checkPackage = checkPackage;
  const fs::path node = Startup.PackageDir / "toolchain" / "node" / "node";
  const fs::path script = Startup.PackageDir / "builder" / "tools" / "player-build.js";
  if (!AnyFileExists(node) || !AnyFileExists(script)) {
    process.startProblem =
        std::string("The game package is incomplete (toolchain/ or builder/ is missing). ") + kDownloadAgainAdvice;
    return;
  }
  std::vector<std::string> arguments = BuilderArguments(checkPackage, node, script);
  std::vector<std::string> environment = BuilderEnvironment();
  const std::vector<char*> argv = PointersTo(arguments);
  const std::vector<char*> envp = PointersTo(environment);
  const std::string workingDir = Startup.PackageDir.string();
  ChildCommand command;
  command.program = node.c_str();
  command.argv = argv.data();
  command.envp = envp.data();
  command.workingDir = workingDir.c_str();
  command.errorsToOutput = true;
  command.inputFromNull = true;
  command.endsWithLauncher = true;

  switch (StartChild(command, process.child)) {
  case ChildStart::NoPipe: process.startProblem = "Could not start the game builder (pipe)."; return;
  case ChildStart::NoFork: process.startProblem = "Could not start the game builder (fork)."; return;
  case ChildStart::Started: break;
  }
  process.startNs = MonotonicNs();
  ActiveBuilderPidFd = process.child.pidFd;
  ActiveBuilderPid = process.child.pid;
  InstallTerminationHandlers();
  AddToLog("Builder started: " + ShellWords(arguments));
}

PreparedGame FollowBuilder(BuilderProcess& process) {
  if (!process.startProblem.empty()) {
    ShowError(process.startProblem);
    return {ExitBuilderNotStarted, {}};
  }
  const bool checkPackage = process.checkPackage;
  BuilderRun run;
  run.startNs = process.startNs;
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
    if (redrawPending && MonotonicNs() - lastDrawNs >= kMinFrameIntervalNs) {
      DrawFrame();
      redrawPending = false;
      lastDrawNs = MonotonicNs();
    }
    if (!running) break;
    PumpUntilBuilderSpeaks(process, 50);
    if (Screen.cancelRequested) return {Cancel(process), {}};
  }
  const std::int64_t endNs = MonotonicNs();
  AddToLog("Builder ended with exit code " + std::to_string(run.exitStatus) +
           (run.lastEvent.empty() ? ", without an event." : "; its last event: " + run.lastEvent));

  if (run.exitStatus == 0) {
    if (checkPackage && run.keyMatched) return {ExitSuccess, {}};
    if (!checkPackage) {
      fs::path game = FindReadyGame(CurrentBuildPlaces());
      if (!game.empty()) {
        std::printf("ready in %.1f s\n", double(endNs - run.startNs) / 1e9);
        std::fflush(stdout);
        return {ExitSuccess, std::move(game)};
      }
    }
  }
  ShowError(BuilderFailureMessage(run, checkPackage));
  return {ExitBuilderFailed, {}};
}

PreparedGame RunBuilder(bool checkPackage) {
  BuilderProcess process;
  StartBuilder(checkPackage, process);
  return FollowBuilder(process);
}

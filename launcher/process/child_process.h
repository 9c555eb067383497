// Child processes of the launcher and the installer: the game builder, the
// file picker, the desktop's message programs, the installer's system tools
// and the loader that lists the game's libraries. Nothing else in either
// program starts a process, but the hand-over to the game.
//
// A child runs the program at the path given (never searched for in PATH)
// with the argument vector given, no shell between. By default it starts
// as the leader of a process group of its own, so that one signal reaches
// everything it starts, with its output on a non-blocking pipe that the
// launcher drains between frames. Whether it has ended is
// asked without reaping it: until it is reaped, its id cannot be given to
// another process, so signalling its group never reaches a stranger.
#pragma once

#include "process/child_signal_default.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

struct ChildProcess {
  pid_t pid = -1;    // also its process group's id; -1 once reaped
  int outputFd = -1; // read end of its output, non-blocking; -1 when it writes elsewhere
  int pidFd = -1;    // becomes readable when the child ends; -1 where the system has none
  int errorFd = -1;  // the memory file its standard error went into, when asked for

  ChildProcess() = default;
  ~ChildProcess(); // closes the descriptors still open; the child is left as it is
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
};

// How the child is set up between fork and exec. Everything here is made
// before the fork, so that the child only makes system calls.
struct ChildCommand {
  const char* program = nullptr; // a path, run with execve
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDir = nullptr; // nullptr: the launcher's
  bool errorsToOutput = false;      // standard error on the pipe too, else the launcher's
  bool errorsToMemoryFile = false;  // standard error into a memory file, ChildProcess::errorFd
  bool inputFromNull = false;       // standard input from /dev/null, else the launcher's
  int inputFd = -1;                 // standard input from this descriptor instead
  int outputFd = -1;                // standard output to this descriptor instead of a pipe
  bool endsWithLauncher = false;    // SIGTERM when the launcher dies; never started after it died
  bool killedWithLauncher = false;  // the same with SIGKILL, for a child that must not outlive it
  bool ownProcessGroup = true;      // else it stays in the launcher's group
};

enum class ChildStart { Started, NoPipe, NoFork };
// NoPipe also stands for the memory file that could not be made.

// Starts the command into child. A child that cannot go on (exec failed,
// the launcher already gone, no working folder) exits with ExitCannotRun.
ChildStart StartChild(const ChildCommand& command, ChildProcess& child);

// Appends to output what the pipe holds now, until it would block or every
// writer is gone; beyond limit bytes, what is read is not kept. Answers
// false once every writer is gone (the pipe then stays readable for good).
bool DrainChildOutput(const ChildProcess& child, std::string& output, std::size_t limit = std::string::npos);

// Whether the child has ended, without reaping it; also true when its state
// cannot be learnt (it was reaped by someone else), so no caller waits
// forever.
bool ChildHasEnded(const ChildProcess& child);

// Sends the signal to the child's whole group.
void SignalChildGroup(const ChildProcess& child, int signalNumber);

// Waits for the child to end, reaps it and closes its descriptors but the
// memory file of its standard error, which stays for reading. Answers
// its exit code, or ExitSignalBase when a signal ended it or its status was
// lost.
int ReapChild(ChildProcess& child);

// SIGTERM to the group, up to graceMs for its leader to end, then SIGKILL
// to whatever is left of the group. The leader is not reaped. Only
// async-signal-safe calls, so that a signal handler may end a group.
void EndChildGroup(pid_t group, int pidFd, int graceMs);

// Runs arguments[0] (a path; no PATH search) with those arguments until it
// ends: standard input from /dev/null, standard error with the output,
// which is drained as it comes and kept up to limit bytes, and the launcher's
// end ends it. Its exit code (ExitSignalBase when a signal ended it), or -1
// when it could not be started.
int RunProgramToEnd(std::vector<std::string> arguments, std::string& output, std::size_t limit);

// The first executable regular file of that name in an absolute folder of
// PATH (without PATH, sh's own default), as a path to run. Relative and
// empty entries, which would name the working folder, are passed over.
// Empty when none is.
std::string FindProgramInPath(const std::string& name);

// Starting, draining, polling and ending the prepare flow's child
// processes. The end is asked with waitid(WNOWAIT), which leaves the child
// a zombie until ReapChild: its process group's id stays reserved while the
// launcher may still signal that group.
#include "process/child_process.h"
#include "process/child_signal_default.h"

#include "core/exit_codes.h"
#include "core/owned_fd.h"
#include "core/state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Makes fd the child's descriptor target, open across the exec.
bool Give(int fd, int target) {
  if (fd != target) return dup2(fd, target) == target;
  return fcntl(fd, F_SETFD, 0) == 0;
}

// A descriptor made here, moved above the three standard ones (which a
// launcher started with them closed may hand out), so that giving one of
// them to the child never overwrites another.
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// In the child, between fork and exec: system calls only. Every descriptor
// given is close-on-exec in the launcher; dup2 gives the child its copy.
[[noreturn]] void BecomeChild(const ChildCommand& command, int output, int errors, pid_t launcherPid) {
  if (command.ownProcessGroup) setpgid(0, 0);
  if (command.killedWithLauncher || command.endsWithLauncher) {
    prctl(PR_SET_PDEATHSIG, command.killedWithLauncher ? SIGKILL : SIGTERM);
    // The launcher may have died before the request above took effect.
    if (getppid() != launcherPid) _exit(ExitCannotRun);
  }
  int input = command.inputFd;
  if (input < 0 && command.inputFromNull) input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input >= 0 && !Give(input, STDIN_FILENO)) _exit(ExitCannotRun);
  if (!Give(output, STDOUT_FILENO)) _exit(ExitCannotRun);
  if (command.errorsToOutput && !Give(output, STDERR_FILENO)) _exit(ExitCannotRun);
  if (errors >= 0 && !Give(errors, STDERR_FILENO)) _exit(ExitCannotRun);
  if (command.workingDir && chdir(command.workingDir) != 0) _exit(ExitCannotRun);
  execve(command.program, command.argv, command.envp);
  _exit(ExitCannotRun);
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

} // namespace

ChildProcess::~ChildProcess() {
  CloseIfOpen(outputFd);
  CloseIfOpen(pidFd);
  CloseIfOpen(errorFd);
}

ChildStart StartChild(const ChildCommand& command, ChildProcess& child) {
  // Made before the fork, all close-on-exec: the child keeps only what it
  // was given as its standard descriptors.
  OwnedFd readEnd(-1), writeEnd(-1), errors(-1);
  if (command.outputFd < 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return ChildStart::NoPipe;
    readEnd.fd = AboveStandard(ends[0]);
    writeEnd.fd = AboveStandard(ends[1]);
    if (readEnd.fd < 0 || writeEnd.fd < 0) return ChildStart::NoPipe;
  }
  if (command.errorsToMemoryFile) {
    errors.fd = AboveStandard(memfd_create("brnd-child-errors", MFD_CLOEXEC));
    if (errors.fd < 0) return ChildStart::NoPipe;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t launcherPid = getpid();
  const pid_t pid = fork();
  if (pid < 0) return ChildStart::NoFork;
  if (pid == 0) BecomeChild(command, command.outputFd >= 0 ? command.outputFd : writeEnd.fd, errors.fd, launcherPid);

  // Also here, so that the group exists before the first signal to it.
  if (command.ownProcessGroup) setpgid(pid, pid);
  if (readEnd.fd >= 0) fcntl(readEnd.fd, F_SETFL, fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);
  child.pid = pid;
  child.outputFd = readEnd.fd;
  readEnd.fd = -1;
  child.errorFd = errors.fd;
  errors.fd = -1;
  // Close-on-exec by default. Kernels before 5.3 have none: ending the
  // group then waits out its whole grace.
  child.pidFd = int(syscall(SYS_pidfd_open, pid, 0));
  return ChildStart::Started;
}

bool DrainChildOutput(const ChildProcess& child, std::string& output, std::size_t limit) {
  if (child.outputFd < 0) return false;
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(child.outputFd, chunk, sizeof chunk);
    if (got > 0) {
      if (output.size() < limit) output.append(chunk, std::size_t(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN: nothing more for now; 0 (every writer is gone) or an error: no more ever
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool ChildHasEnded(const ChildProcess& child) {
  if (child.pid <= 0) return true;
  siginfo_t info{};
  int answer;
  do answer = waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (answer < 0 && errno == EINTR);
  return answer < 0 || info.si_pid == child.pid;
}

void SignalChildGroup(const ChildProcess& child, int signalNumber) {
  if (child.pid > 0) kill(-child.pid, signalNumber);
}

int ReapChild(ChildProcess& child) {
  int exitCode = ExitSignalBase;
  if (child.pid > 0) {
    int status = 0;
    pid_t reaped;
    do reaped = waitpid(child.pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    // Death by a signal is reported as 128, without the signal's number.
    if (reaped == child.pid && WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  }
  child.pid = -1;
  CloseIfOpen(child.outputFd);
  CloseIfOpen(child.pidFd);
  return exitCode;
}

void EndChildGroup(pid_t group, int pidFd, int graceMs) {
  if (group <= 0) return;
  kill(-group, SIGTERM);
  const std::int64_t deadline = MonotonicNs() / 1000000 + graceMs;
  for (std::int64_t left = graceMs; left > 0; left = deadline - MonotonicNs() / 1000000) {
    pollfd leader{pidFd, POLLIN, 0};
    const int ready = pidFd >= 0 ? poll(&leader, 1, int(left)) : poll(nullptr, 0, int(left));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  kill(-group, SIGKILL);
}

std::string FindProgramInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (;;) {
    const std::size_t end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    // A relative entry, an empty one too, names the working folder, which
    // may be the player's Downloads or another user's folder: nothing
    // planted there may run in the place of a desktop's program.
    if (folder.starts_with('/')) {
      const std::string candidate = std::string(folder) + "/" + name;
      struct stat status {};
      if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string_view::npos) return {};
    folders.remove_prefix(end + 1);
  }
}

int RunProgramToEnd(std::vector<std::string> arguments, std::string& output, std::size_t limit) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ChildCommand command;
  command.program = argv[0];
  command.argv = argv.data();
  command.envp = environ;
  command.errorsToOutput = true;
  command.inputFromNull = true;
  command.endsWithLauncher = true;
  const ChildSignalDefault childSignalDefault; // its end is waited for
  ChildProcess child;
  if (StartChild(command, child) != ChildStart::Started) return -1;
  bool outputOpen = true;
  while (!ChildHasEnded(child)) {
    // Negative descriptors are passed over: no pidfd on older kernels, and
    // the output once its writers are gone.
    pollfd waits[] = {{outputOpen ? child.outputFd : -1, POLLIN, 0}, {child.pidFd, POLLIN, 0}};
    ::poll(waits, 2, 200);
    DrainChildOutput(child, output, limit);
    if (waits[0].revents & (POLLHUP | POLLERR)) outputOpen = false;
  }
  DrainChildOutput(child, output, limit);
  return ReapChild(child);
}

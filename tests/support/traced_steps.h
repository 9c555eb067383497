// A program run under ptrace and killed with SIGKILL at one of its steps, for
// crash-point tests of programs that change files: a step is a system call
// that changes something on disk (or writes anywhere), counted when it has
// returned, or the start of a wait for a child (the child still at work).
// Step 0 never comes: the program runs to its end, and the count tells how
// many steps a full run has. Only the program itself is traced; its children
// run untraced.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct TracedRun {
  int steps = -1;      // steps seen; -1 when tracing failed
  bool killed = false; // stopped at the step asked for
  int exitCode = -1;   // when it ran to its end
  std::string out, err;
};

inline bool IsFileChangingCall(std::uint64_t nr, const std::uint64_t* args) {
  switch (nr) {
  case SYS_open: return args[1] & O_CREAT;
  case SYS_openat: return args[2] & O_CREAT;
  case SYS_rename:
  case SYS_renameat:
  case SYS_renameat2:
  case SYS_unlink:
  case SYS_unlinkat:
  case SYS_rmdir:
  case SYS_mkdir:
  case SYS_mkdirat:
  case SYS_creat:
  case SYS_fsync:
  case SYS_fdatasync:
  case SYS_syncfs:
  case SYS_write:
  case SYS_pwrite64:
  case SYS_writev:
  case SYS_fchmod:
  case SYS_fchmodat:
  case SYS_chmod:
  case SYS_ftruncate:
  case SYS_truncate:
  case SYS_link:
  case SYS_linkat:
  case SYS_symlink:
  case SYS_symlinkat:
  case SYS_copy_file_range:
  case SYS_sendfile:
  case SYS_fchown:
  case SYS_fchownat:
  case SYS_utimensat: return true;
  default: return false;
  }
}

// LeakSanitizer cannot run in a traced process: at its exit it would fail a
// sanitizer build's run with a fatal error of its own. Called in the child,
// before the exec.
inline void LeaveLeakCheckOutForTracing() {
  const char* options = getenv("ASAN_OPTIONS");
  const std::string added = options && *options ? std::string(options) + ":detect_leaks=0" : "detect_leaks=0";
  setenv("ASAN_OPTIONS", added.c_str(), 1);
}

inline std::string ReadMemoryFile(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Runs argv (argv[0] a path) in workingDir and kills it at step `killAt`
// (0: never). Whatever the program started is waited for as well (this
// process becomes their subreaper), so that nothing it left running still
// holds a file or a lock when this returns.
inline TracedRun RunKilledAtStep(const std::vector<std::string>& argv, const std::filesystem::path& workingDir,
                                 int killAt) {
  TracedRun run;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int outFd = memfd_create("traced-out", MFD_CLOEXEC), errFd = memfd_create("traced-err", MFD_CLOEXEC);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 || chdir(workingDir.c_str()) != 0 ||
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      _exit(126);
    LeaveLeakCheckOutForTracing();
    raise(SIGSTOP);
    execv(args[0], args.data());
    _exit(127);
  }
  auto finish = [&] {
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    run.out = ReadMemoryFile(outFd);
    run.err = ReadMemoryFile(errFd);
    close(outFd);
    close(errFd);
    return run;
  };
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return finish();
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
  int seen = 0;
  bool pendingChange = false;
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) return finish();
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      run.steps = seen;
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return finish();
    }
    int signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info call{};
      ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof call), &call);
      bool stepDone = false;
      if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
        pendingChange = IsFileChangingCall(call.entry.nr, call.entry.args);
        stepDone = call.entry.nr == SYS_wait4 || call.entry.nr == SYS_waitid;
      } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && pendingChange) {
        pendingChange = false;
        stepDone = true;
      }
      if (stepDone && ++seen == killAt) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        run.steps = seen;
        run.killed = true;
        return finish();
      }
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      signal = WSTOPSIG(status);
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
}

} // namespace testing_support

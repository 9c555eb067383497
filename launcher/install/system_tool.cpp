// The system programs the installer runs (sha256sum, xz, tar), started with
// a fixed argument vector and no shell, so that no archive or folder name
// can change what they do. Each dies with the installer (a killed installer
// leaves no tar writing on), and its standard error is kept in a memory file
// for the installer's message.
#include "install/install.h"

#include "core/owned_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

constexpr std::size_t kErrorTextCap = 4096;

} // namespace

std::string ReadBack(int fd, std::size_t cap) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  for (ssize_t got; text.size() < cap && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

bool StartTool(const std::vector<std::string>& argv, int inputFd, int outputFd, ToolRun& child) {
  child = {};
  OwnedFd errors(memfd_create("install-update-tool-errors", MFD_CLOEXEC));
  if (errors.fd < 0) return false;
  // A file is read from its start; a pipe as it comes.
  if (inputFd >= 0 && ::lseek(inputFd, 0, SEEK_SET) != 0 && errno != ESPIPE) return false;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int input = inputFd >= 0 ? inputFd : devNull;
    const int output = outputFd >= 0 ? outputFd : devNull;
    if (devNull < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors.fd, 2) < 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  child.pid = pid;
  child.errorFd = errors.fd;
  errors.fd = -1;
  return true;
}

bool FinishTool(ToolRun& child, std::string& errorText) {
  errorText.clear();
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child.pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  OwnedFd errors(child.errorFd);
  child = {};
  if (errors.fd >= 0) errorText = ReadBack(errors.fd, kErrorTextCap);
  while (!errorText.empty() && (errorText.back() == '\n' || errorText.back() == ' ')) errorText.pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && errorText.empty())
    errorText = "it could not be started (is it installed?)";
  return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

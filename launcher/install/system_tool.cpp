// The system programs the installer runs (sha256sum, xz, tar), found in
// PATH's absolute folders and started as child processes with a fixed
// argument vector and no shell, so that no archive or folder name can
// change what they do. Each dies with the installer (a killed installer
// leaves no tar writing on), and its standard error is kept in a memory
// file for the installer's message.
#include "install/install.h"

#include "core/exit_codes.h"
#include "core/owned_fd.h"
#include "process/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
  // A file is read from its start; a pipe as it comes.
  if (inputFd >= 0 && ::lseek(inputFd, 0, SEEK_SET) != 0 && errno != ESPIPE) return false;
  // Found here rather than by the child: a tool that is not installed is
  // told by FinishTool, as a tool that could not be started.
  const std::string program = FindProgramInPath(argv[0]);
  child.found = !program.empty();
  if (!child.found) return true;
  OwnedFd devNull(inputFd < 0 || outputFd < 0 ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1);
  if ((inputFd < 0 || outputFd < 0) && devNull.fd < 0) return false;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildCommand command;
  command.program = program.c_str();
  command.argv = args.data();
  command.envp = environ;
  command.inputFd = inputFd >= 0 ? inputFd : devNull.fd;
  command.outputFd = outputFd >= 0 ? outputFd : devNull.fd;
  command.errorsToMemoryFile = true;
  command.killedWithLauncher = true;
  // In the installer's group: a Ctrl-C at the terminal stops the tools too.
  command.ownProcessGroup = false;
  return StartChild(command, child.process) == ChildStart::Started;
}

bool FinishTool(ToolRun& child, std::string& errorText) {
  errorText.clear();
  if (!child.found) {
    errorText = "it could not be started (is it installed?)";
    return false;
  }
  const int exitCode = ReapChild(child.process);
  OwnedFd errors(child.process.errorFd);
  child.process.errorFd = -1;
  if (errors.fd >= 0) errorText = ReadBack(errors.fd, kErrorTextCap);
  while (!errorText.empty() && (errorText.back() == '\n' || errorText.back() == ' ')) errorText.pop_back();
  if (exitCode == ExitCannotRun && errorText.empty()) errorText = "it could not be started (is it installed?)";
  return exitCode == 0;
}

// Runs a piece of a test in a forked child, optionally as an unprivileged
// user: root ignores permission bits, so a folder the launcher cannot write
// needs a child that can't either.
#pragma once

#include <functional>
#include <optional>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// The child's exit status (0 to 255), or -1 when it did not exit normally.
inline int RunInChild(const std::function<int()>& body, std::optional<unsigned> uid = std::nullopt) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(250);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

} // namespace testing_support

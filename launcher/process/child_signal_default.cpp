// The default SIGCHLD disposition for the life of a scope.
#include "process/child_signal_default.h"

ChildSignalDefault::ChildSignalDefault() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(SIGCHLD, &plain, &saved);
}

ChildSignalDefault::~ChildSignalDefault() { sigaction(SIGCHLD, &saved, nullptr); }

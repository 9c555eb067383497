// The update repair as a program of its own, for the crash-point test: it
// asks to be traced by its parent, stops, then repairs the package named by
// its argument (launcher file "launcher") and answers the result as its exit
// status. Spawning it costs far less than forking the test program.
#include "update/swap_journal.h"

#include <sys/ptrace.h>
#include <unistd.h>
#include <csignal>

int main(int argc, char** argv) {
  if (argc != 2 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 100;
  raise(SIGSTOP);
  std::filesystem::path root = argv[1];
  RecoveryResult result = RecoverInterruptedUpdate(root, root / "launcher");
  // No exit handlers: the leak checker would try to trace this process too.
  _exit(static_cast<int>(result));
}

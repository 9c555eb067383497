/* Starts the program named by its arguments with SIGCHLD ignored, so that
 * its children are reaped by the system and waitpid answers ECHILD. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: prepare_ignore_sigchld program [arguments...]\n", stderr);
    return 2;
  }
  signal(SIGCHLD, SIG_IGN);
  execv(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}

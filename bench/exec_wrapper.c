/* The smallest possible launcher: it becomes the program named by its first
 * argument, handing it the remaining arguments, and does nothing else.
 * bench/startup.sh measures what the real launcher adds to a game's start
 * against what this adds. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: bench_exec_wrapper PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  execv(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}

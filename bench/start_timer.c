/* Times short program starts, the commands taking turns run by run, so that
 * a machine whose speed drifts slows them all alike. For each round it
 * prints one line: the median wall time of every command in that round, in
 * milliseconds, in the order given. Commands are separated by "--"; each
 * runs with standard output and error on /dev/null. Before the first round
 * every command runs WARMUP times (default 20) untimed.
 *
 *   bench_start_timer [--warmup WARMUP] ROUNDS RUNS COMMAND... [-- COMMAND...]... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { MaxCommands = 8 };

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  int warmup = 20;
  if (argc > 2 && strcmp(argv[1], "--warmup") == 0) {
    warmup = atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 4 || warmup < 0) {
    fputs("usage: bench_start_timer [--warmup WARMUP] ROUNDS RUNS COMMAND... [-- COMMAND...]...\n", stderr);
    return 2;
  }
  const int rounds = atoi(argv[1]), runs = atoi(argv[2]);
  char** commands[MaxCommands];
  int count = 0;
  commands[count++] = argv + 3;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL;
    if (count == MaxCommands || i + 1 == argc) {
      fputs("bench_start_timer: too many commands, or an empty one\n", stderr);
      return 2;
    }
    commands[count++] = argv + i + 1;
  }
  if (rounds < 1 || runs < 1) return 2;

  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  double* times = malloc(sizeof(double) * (size_t)(count * runs));
  if (!times) return 1;
  for (int round = 0; round < rounds; ++round) {
    for (int run = -(round == 0 ? warmup : 0); run < runs; ++run) {
      for (int c = 0; c < count; ++c) {
        const double start = Now();
        pid_t child;
        int status;
        if (posix_spawn(&child, commands[c][0], &quiet, NULL, commands[c], environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          fprintf(stderr, "bench_start_timer: %s failed\n", commands[c][0]);
          return 1;
        }
        if (run >= 0) times[c * runs + run] = Now() - start;
      }
    }
    for (int c = 0; c < count; ++c) {
      qsort(times + c * runs, (size_t)runs, sizeof(double), Compare);
      printf("%s%.4f", c ? " " : "", times[c * runs + runs / 2]);
    }
    printf("\n");
    fflush(stdout);
  }
  free(times);
  return 0;
}

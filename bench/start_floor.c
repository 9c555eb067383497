/* What no launcher can do without on a ready start: the processor check's
 * queries and the system calls of the start-up sequence, made in the same
 * order on the same files, with no other work between them, and then the
 * execv. bench/startup.sh runs it beside the launcher, so that one run shows
 * how much of the launcher's time the sequence's own calls take.
 *
 *   bench_start_floor PACKAGE GAME */
#define _GNU_SOURCE
#include <cpuid.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static char path[8192];

static const char* In(const char* folder, const char* name) {
  if ((size_t)snprintf(path, sizeof path, "%s/%s", folder, name) >= sizeof path) exit(1);
  return path;
}

static void ReadSmallFile(const char* name) {
  char bytes[4096];
  struct stat status;
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (fstat(fd, &status) == 0)
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
  close(fd);
}

/* The game is read through once: a launcher is never taken for it. */
static void ReadGame(const char* name) {
  static char bytes[65536];
  struct stat status, running;
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (fstat(fd, &status) == 0 && stat("/proc/self/exe", &running) == 0)
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: bench_start_floor PACKAGE GAME\n", stderr);
    return 2;
  }
  const char* package = argv[1];
  struct stat status;
  unsigned eax, ebx, ecx, edx, xcr0Low, xcr0High;
  const unsigned maxLeaf = __get_cpuid_max(0, NULL);
  if (maxLeaf < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 1;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((xcr0Low & 6u) != 6u || (unsigned)__get_cpuid_max(0x80000000u, NULL) < 0x80000001u) return 1;
  __cpuid(0x80000001u, eax, ebx, ecx, edx);

  char exe[4096], cwd[4096];
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return 1;
  stat(In(package, "update/swap.journal"), &status);
  stat(In(package, "update/swap.done"), &status);
  if (!getcwd(cwd, sizeof cwd)) return 1;
  stat(cwd, &status);
  int probe = open(In(cwd, ".brnd-write-test"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (probe >= 0) {
    if (write(probe, "x", 1) != 1) return 1;
    close(probe);
    unlink(path);
  }
  stat(cwd, &status);
  stat(In(cwd, "build"), &status);
  stat(In(cwd, "data"), &status);
  if (chdir(cwd) != 0) return 1;
  /* The launcher's log, appended to. */
  int log = open(In(cwd, "data/logs/launcher.log"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (log >= 0) fstat(log, &status);
  static const char header[] =
      "Brindlecast 0.0.0, started 2000-01-01 00:00:00 UTC, process 1\n[   0.000] Arguments: (none)\n";
  if (log >= 0 && write(log, header, sizeof header - 1) < 0) return 1;
  stat(In(package, "update"), &status);
  int lock =
      open(In(package, "update/swap.lock"), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (lock < 0 || fstat(lock, &status) != 0 || flock(lock, LOCK_SH | LOCK_NB) != 0) return 1;
  stat(In(package, "update/swap.journal"), &status);
  stat(In(package, "update/swap.done"), &status);
  ReadSmallFile(In(package, "builder/contract.json"));
  ReadSmallFile(In(cwd, "data/game-cache/current.json"));
  ReadGame(argv[2]);
  access(In(cwd, "data/game-cache/libraries-missing"), F_OK);
  if (chdir(cwd) != 0) return 1;

  static const char handOver[] = "[   0.001] Starting the game\n";
  if (log >= 0 && write(log, handOver, sizeof handOver - 1) < 0) return 1;
  char* game[] = {argv[2], (char*)"--data-dir", cwd, NULL};
  execv(argv[2], game);
  perror(argv[2]);
  return 127;
}

/* What no launcher can do without on a ready start: the processor check's
 * queries and the system calls of the start-up sequence, made in the same
 * order on the same files, with no other work between them, and then the
 * execve. bench/startup.sh runs it beside the launcher, so that one run shows
 * how much of the launcher's time the sequence's own calls take. The memory
 * the launcher asks the C library for (brk, and the getrandom of its first
 * allocation) is no call of the sequence, and is left out: paths are joined
 * into buffers on the stack.
 *
 *   bench_start_floor PACKAGE GAME */
#define _GNU_SOURCE
#include <cpuid.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct Path {
  char text[4096];
};

/* folder + "/" + name, as the launcher joins them. */
static const char* In(struct Path* path, const char* folder, const char* name) {
  const size_t folderBytes = strlen(folder), nameBytes = strlen(name);
  if (folderBytes + 1 + nameBytes >= sizeof path->text) exit(1);
  memcpy(path->text, folder, folderBytes);
  path->text[folderBytes] = '/';
  memcpy(path->text + folderBytes + 1, name, nameBytes + 1);
  return path->text;
}

static void Absent(const char* folder, const char* name) {
  struct Path path;
  struct stat status;
  stat(In(&path, folder, name), &status);
}

/* A small file read whole: its size, then up to one byte past it. */
static void ReadSmallFile(const char* folder, const char* name) {
  char bytes[4096];
  struct Path path;
  struct stat status;
  const int fd = open(In(&path, folder, name), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (fstat(fd, &status) == 0)
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
  close(fd);
}

/* The player's own, as the launcher asks of each folder down to the game. */
static int PlayersOwn(const struct stat* status) {
  return (status->st_uid == geteuid() || status->st_uid == 0) && !(status->st_mode & (S_IWOTH | S_IWGRP));
}

static int PlayersOwnFolder(const char* folder) {
  struct stat status;
  return stat(folder, &status) == 0 && PlayersOwn(&status);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: bench_start_floor PACKAGE GAME\n", stderr);
    return 2;
  }
  const char* package = argv[1];
  const char* game = argv[2];
  unsigned eax, ebx, ecx, edx, xcr0Low, xcr0High;
  const unsigned maxLeaf = __get_cpuid_max(0, NULL);
  if (maxLeaf < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 1;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((xcr0Low & 6u) != 6u || (unsigned)__get_cpuid_max(0x80000000u, NULL) < 0x80000001u) return 1;
  __cpuid(0x80000001u, eax, ebx, ecx, edx);

  /* The player's working folder, kept for a hand-over to the preparing
   * program. */
  if (open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) < 0) return 1;

  /* The log's first line names the process. */
  static const char started[] = "Brindlecast 0.0.0, started 2000-01-01 00:00:00 UTC, process ";
  static const char arguments[] = "\n[   0.000] Arguments: (none)\n";
  char header[sizeof started + 12 + sizeof arguments], digits[12];
  size_t digitCount = 0, headerBytes = sizeof started - 1;
  for (unsigned pid = (unsigned)getpid(); digitCount == 0 || pid > 0; pid /= 10)
    digits[digitCount++] = (char)('0' + pid % 10);
  memcpy(header, started, headerBytes);
  while (digitCount > 0) header[headerBytes++] = digits[--digitCount];
  memcpy(header + headerBytes, arguments, sizeof arguments - 1);
  headerBytes += sizeof arguments - 1;
  char exe[4096];
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return 1;

  /* No update under way, and none of its leftovers. */
  struct Path update, data, settings, gameCache;
  In(&update, package, "update");
  Absent(update.text, "swap.journal");
  Absent(update.text, "swap.done");
  Absent(update.text, "install-update.staging");
  Absent(update.text, "swap.journal.tmp");
  Absent(update.text, "swap.done.tmp");

  /* The data folder: the package's, which holds a game cache; there as a
   * folder; no older layout in it; entered. */
  In(&data, package, "data");
  In(&gameCache, data.text, "game-cache");
  struct stat status;
  if (stat(gameCache.text, &status) != 0 || stat(package, &status) != 0) return 1;
  Absent(package, "build");
  Absent(package, "data/shots");
  Absent(package, "memcard");
  Absent(package, "memcard-backups");
  Absent(package, "build");
  memcpy(&settings, &data, sizeof settings);
  if (chdir(package) != 0) return 1;

  /* The shared swap lock, held to the end, and no update begun before it. */
  struct Path lockPath;
  const int lock = open(In(&lockPath, update.text, "swap.lock"),
                        O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (lock < 0 || fstat(lock, &status) != 0 || flock(lock, LOCK_SH | LOCK_NB) != 0) return 1;
  Absent(update.text, "swap.journal");
  Absent(update.text, "swap.done");

  ReadSmallFile(package, "builder/contract.json");
  ReadSmallFile(gameCache.text, "current.json");

  /* The game: its size, then every folder from the game cache down to it
   * and the game itself the player's own, and no launcher. */
  const size_t cacheBytes = strlen(gameCache.text);
  if (strncmp(game, gameCache.text, cacheBytes) != 0 || game[cacheBytes] != '/') return 1;
  const int fd = open(game, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 1;
  struct Path folder;
  memcpy(&folder, &gameCache, sizeof folder);
  int owned = PlayersOwnFolder(folder.text);
  for (const char* slash = strchr(game + cacheBytes + 1, '/'); owned && slash; slash = strchr(slash + 1, '/')) {
    const size_t bytes = (size_t)(slash - game);
    memcpy(folder.text, game, bytes);
    folder.text[bytes] = '\0';
    owned = PlayersOwnFolder(folder.text);
  }
  if (!owned || !PlayersOwn(&status)) return 1;
  struct stat running;
  if (stat("/proc/self/exe", &running) != 0 || (running.st_dev == status.st_dev && running.st_ino == status.st_ino))
    return 1;
  close(fd);

  struct Path missingMark;
  if (access(In(&missingMark, gameCache.text, "libraries-missing"), F_OK) == 0) return 1;

  /* The launcher's log, appended to once the game is to start: the folder,
   * then the file in it. */
  struct Path logsPath;
  const int logs = open(In(&logsPath, settings.text, "logs"), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int log = logs < 0 ? -1
                     : openat(logs, "launcher.log",
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (log >= 0 && (fstat(log, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())) log = -1;
  if (log >= 0 && write(log, header, headerBytes) < 0) return 1;
  if (logs >= 0) close(logs);

  static const char handOver[] = "[   0.001] Starting the game\n";
  if (log >= 0 && write(log, handOver, sizeof handOver - 1) < 0) return 1;
  char* gameArgs[] = {argv[2], (char*)"--data-dir", (char*)package, NULL};
  execv(game, gameArgs);
  perror(game);
  return 127;
}

/* A stand-in for the prepared game. When FAKE_GAME_RECORD names a file, it
 * writes there what the launcher handed over: one "arg=" line per argument,
 * "cwd=", "install=" (BRND_INSTALL_DIR), "launcher=" (BRND_LAUNCHER_EXE),
 * and one "fd=" line per open descriptor. Exits with FAKE_GAME_EXIT (0 when
 * unset), so a test can tell the game's status from the launcher's. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* recordPath = getenv("FAKE_GAME_RECORD");
  const char* exitCode = getenv("FAKE_GAME_EXIT");
  if (recordPath) {
    /* Descriptors first, before this program opens any of its own. */
    int fds[64];
    int fdCount = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return 99;
    for (struct dirent* entry; (entry = readdir(folder)) != NULL;) {
      if (entry->d_name[0] == '.') continue;
      const int fd = atoi(entry->d_name);
      if (fd != dirfd(folder) && fdCount < 64) fds[fdCount++] = fd;
    }
    closedir(folder);

    FILE* record = fopen(recordPath, "w");
    if (!record) return 98;
    for (int i = 0; i < argc; ++i) fprintf(record, "arg=%s\n", argv[i]);
    char cwd[4096];
    fprintf(record, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    const char* install = getenv("BRND_INSTALL_DIR");
    const char* launcher = getenv("BRND_LAUNCHER_EXE");
    fprintf(record, "install=%s\n", install ? install : "(unset)");
    fprintf(record, "launcher=%s\n", launcher ? launcher : "(unset)");
    for (int i = 0; i < fdCount; ++i) fprintf(record, "fd=%d\n", fds[i]);
    if (fclose(record) != 0) return 97;
  }
  return exitCode ? atoi(exitCode) : 0;
}

/* A program that needs libbrnd-absent.so.1, which the system lacks: the
 * dynamic loader refuses to start it, as it refuses node without libstdc++
 * or the game without zlib. */
int brnd_absent_library(void);

int main(void) { return brnd_absent_library(); }

/* libbrnd-absent.so.1 again, with start-up code: loading it creates the file
 * that BRND_TEST_LOADED_MARK names, so a test sees whether it ran. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void MarkLoaded(void) {
  const char* mark = getenv("BRND_TEST_LOADED_MARK");
  if (mark) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

int brnd_absent_library(void) { return 0; }

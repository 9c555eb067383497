/* A stand-in for an older libchdr under the same name (libchdr.so.0): it
 * opens CHD files by name only, and lacks the function that opens them
 * through callbacks, which the launcher's disc reader calls. Every call
 * fails; the tests only see whether the launcher takes this library. */
#include <stddef.h>

int chd_open(const char* filename, int mode, void* parent, void** chd) {
  (void)filename;
  (void)mode;
  (void)parent;
  *chd = NULL;
  return 1;
}

void chd_close(void* chd) { (void)chd; }

const void* chd_get_header(void* chd) {
  (void)chd;
  return NULL;
}

int chd_read(void* chd, unsigned hunk, void* buffer) {
  (void)chd;
  (void)hunk;
  (void)buffer;
  return 1;
}

int chd_get_metadata(void* chd, unsigned tag, unsigned index, void* output, unsigned outputBytes, unsigned* resultBytes,
                     unsigned* resultTag, unsigned char* resultFlags) {
  (void)chd;
  (void)tag;
  (void)index;
  (void)output;
  (void)outputBytes;
  (void)resultBytes;
  (void)resultTag;
  (void)resultFlags;
  return 1;
}

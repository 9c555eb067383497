// Test driver: disc_read_driver IMAGE READS [IMAGE READS]...
// Opens each image in turn and reads its sectors 0 to READS - 1, one call
// per sector. It never closes the last image, so that the end of the
// process meets the read-ahead workers still running.
#include "core/state.h"
#include "disc/disc.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  Startup.DebugLog = std::getenv("BRND_LAUNCHER_LOG") != nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!OpenDiscImage(argv[i])) return 2;
    unsigned long reads = std::stoul(argv[i + 1]);
    char sector[2048];
    for (unsigned long s = 0; s < reads; ++s) {
      if (!ReadSectors(std::uint32_t(s), 1, sector)) return 3;
    }
  }
  return 0;
}

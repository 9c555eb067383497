// The one open disc image, read by 2048-byte sector.
//
// Open, close and read each run under DiscLock, a recursive mutex, because
// opening closes the previous image and reads sector 16 for the volume check.
#include "disc/disc.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct DiscImage {
  std::FILE* isoFile = nullptr;
  std::uint32_t rootDirSector = 0;
  std::uint32_t rootDirBytes = 0;
};

DiscImage Disc;
std::recursive_mutex DiscLock;

std::uint32_t LittleEndian32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

void CloseDiscImage() {
  std::lock_guard lock(DiscLock);
  if (Disc.isoFile) std::fclose(Disc.isoFile);
  Disc = DiscImage{};
}

bool OpenDiscImage(const std::string& path) {
  std::lock_guard lock(DiscLock);
  CloseDiscImage();
  Disc.isoFile = std::fopen(path.c_str(), "rbe");
  if (!Disc.isoFile) return false;
  unsigned char volume[2048];
  if (!ReadSectors(16, 1, volume) || std::memcmp(volume + 1, "CD001", 5) != 0) return false;
  Disc.rootDirSector = LittleEndian32(volume + 158);
  Disc.rootDirBytes = LittleEndian32(volume + 166);
  return true;
}

bool ReadSectors(std::uint32_t firstSector, std::uint32_t count, void* buffer) {
  std::lock_guard lock(DiscLock);
  if (!Disc.isoFile) return false;
  if (count == 0) return true;
  if (fseeko(Disc.isoFile, off_t(firstSector) * 2048, SEEK_SET) != 0) return false;
  return std::fread(buffer, 2048, count, Disc.isoFile) == count;
}

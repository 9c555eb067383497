// The one open disc image, read by 2048-byte sector: a plain image file, or
// a CHD read through libchdr and the hunk cache of chd_cache.cpp.
//
// Open, close and read each run under DiscLock, a recursive mutex, because
// opening closes the previous image and reads sector 16 for the volume check.
// CHD sector s lives in hunk s / framesPerHunk, at byte
// (s % framesPerHunk) * frameBytes + dataOffset of that hunk.
//
// Images come from the player and from the disc search, so only regular
// files and block devices are opened (a FIFO would block the open); the
// CHD handles and that open are in chd_handle.cpp.
#include "disc/disc_image.h"
#include "core/owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

DiscImage Disc;
std::recursive_mutex DiscLock;

namespace {

// Read-ahead workers must never outlive the process's normal end, whatever
// path main takes: the image is closed before the record above is destroyed.
struct CloseDiscImageAtExit {
  ~CloseDiscImageAtExit() { CloseDiscImage(); }
} closeDiscImageAtExit;

std::FILE* OpenImageFile(const std::string& path) {
  OwnedFd fd(OpenImageDescriptor(path));
  if (fd.fd < 0) return nullptr;
  std::FILE* file = fdopen(fd.fd, "rb");
  if (file) fd.fd = -1;
  return file;
}

// The whole path string is looked at, so "disc.v2/game" is not a CHD.
} // namespace

bool IsChdPath(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = path.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return extension == ".chd";
}

namespace {

bool HasMetadata(chd_file* chd, std::uint32_t tag, char (&text)[256]) {
  std::memset(text, 0, sizeof text);
  std::uint32_t length = 0;
  return chd_get_metadata(chd, tag, 0, text, sizeof text - 1, &length, nullptr, nullptr) == CHDERR_NONE;
}

// The value of the TYPE field of a CD track's metadata ("TRACK:1 TYPE:MODE1
// SUBTYPE:NONE ... PGTYPE:MODE1"); PGTYPE, the pregap's type, is another field.
std::string_view TrackType(std::string_view text) {
  for (std::size_t at = text.find("TYPE:"); at != std::string_view::npos; at = text.find("TYPE:", at + 1)) {
    if (at > 0 && text[at - 1] != ' ') continue;
    std::string_view value = text.substr(at + 5);
    return value.substr(0, value.find(' '));
  }
  return {};
}

// Where the 2048 user-data bytes sit in each stored frame. chdman stores a
// track as its sectors were in the cue sheet's file: a raw 2352-byte sector
// starts with sync and header (16 bytes, and an 8-byte subheader for Mode 2),
// a MODE2/2336 sector with its subheader, and MODE1 and MODE2_FORM1 hold the
// bare user data.
void ChooseFrameLayout(chd_file* chd, const chd_header& header) {
  char text[256];
  if (HasMetadata(chd, DVD_METADATA_TAG, text)) {
    Disc.frameBytes = kSectorBytes;
    Disc.dataOffset = 0;
  } else if (HasMetadata(chd, CDROM_TRACK_METADATA2_TAG, text) || HasMetadata(chd, CDROM_TRACK_METADATA_TAG, text)) {
    Disc.frameBytes = 2448;
    const std::string_view type = TrackType(text);
    if (type == "MODE2_RAW") Disc.dataOffset = 24;
    else if (type == "MODE1_RAW") Disc.dataOffset = 16;
    else if (type == "MODE2") Disc.dataOffset = 8;
    else Disc.dataOffset = 0;
  } else {
    Disc.frameBytes = header.unitbytes ? header.unitbytes : kSectorBytes;
    Disc.dataOffset = 0;
  }
}

bool OpenChdImage(const std::string& path) {
  ChdHandle handle;
  if (!OpenChdHandle(path, handle)) return false;
  const chd_header* header = chd_get_header(handle.chd);
  if (!header) {
    CloseChdHandle(handle);
    return false;
  }
  ChooseFrameLayout(handle.chd, *header);
  // A frame too small for a whole sector would send every read past its
  // frame, and past the hunk at its end.
  if (header->hunkbytes == 0 || header->hunkbytes % Disc.frameBytes != 0 ||
      Disc.frameBytes < Disc.dataOffset + kSectorBytes) {
    CloseChdHandle(handle);
    Disc.frameBytes = kSectorBytes;
    Disc.dataOffset = 0;
    return false;
  }
  Disc.chd = handle;
  Disc.hunkBytes = header->hunkbytes;
  Disc.framesPerHunk = Disc.hunkBytes / Disc.frameBytes;
  Disc.totalFrames = std::uint32_t(
      std::min<std::uint64_t>(header->logicalbytes / Disc.frameBytes, std::numeric_limits<std::uint32_t>::max()));
  Disc.hunkCount = header->hunkcount;
  {
    std::lock_guard guard(Disc.cacheLock);
    Disc.cacheCapacity = HunkCacheCapacity(Disc.hunkBytes);
  }
  if (!std::getenv("BRND_CHD_NOPREFETCH")) StartReadAheadWorkers(path);
  return true;
}

// The sectors are fetched a hunk's worth at a time; a range that runs past
// the last frame delivers the sectors before it and then fails.
bool ReadChdSectors(std::uint32_t firstSector, std::uint32_t count, std::uint8_t* buffer) {
  if (count > 0 && Disc.workers[0].joinable()) QueueReadAhead(firstSector, count);
  for (std::uint32_t i = 0; i < count;) {
    std::uint64_t sector = std::uint64_t(firstSector) + i;
    if (sector >= Disc.totalFrames) return false;
    std::uint32_t hunk = std::uint32_t(sector / Disc.framesPerHunk);
    std::uint32_t frame = std::uint32_t(sector % Disc.framesPerHunk);
    std::uint32_t run =
        std::uint32_t(std::min<std::uint64_t>({count - i, Disc.framesPerHunk - frame, Disc.totalFrames - sector}));
    std::uint32_t offset = frame * Disc.frameBytes + Disc.dataOffset;
    if (!FetchSectors(hunk, offset, run, buffer + std::size_t(i) * kSectorBytes)) return false;
    i += run;
  }
  CountReadStatistics();
  return true;
}

} // namespace

void CloseDiscImage() {
  std::lock_guard lock(DiscLock);
  StopWorkersAndEmptyCache();
  if (Disc.isoFile) std::fclose(Disc.isoFile);
  Disc.isoFile = nullptr;
  CloseChdHandle(Disc.chd);
  for (ChdHandle& handle : Disc.workerChd) CloseChdHandle(handle);
  Disc.frameBytes = kSectorBytes;
  Disc.dataOffset = 0;
  Disc.hunkBytes = 0;
  Disc.framesPerHunk = 0;
  Disc.totalFrames = 0;
  Disc.hunkCount = 0;
  Disc.rootDirSector = 0;
  Disc.rootDirBytes = 0;
}

bool OpenDiscImage(const std::string& path) {
  std::lock_guard lock(DiscLock);
  CloseDiscImage();
  if (IsChdPath(path)) {
    if (!OpenChdImage(path)) return false;
  } else {
    Disc.isoFile = OpenImageFile(path);
    if (!Disc.isoFile) return false;
  }
  std::uint8_t volume[kSectorBytes];
  if (!ReadSectors(16, 1, volume) || std::memcmp(volume + 1, "CD001", 5) != 0) return false;
  Disc.rootDirSector = LittleEndian32(volume + 158);
  Disc.rootDirBytes = LittleEndian32(volume + 166);
  return true;
}

bool ReadSectors(std::uint32_t firstSector, std::uint32_t count, void* buffer) {
  std::lock_guard lock(DiscLock);
  if (Disc.chd.chd) return ReadChdSectors(firstSector, count, static_cast<std::uint8_t*>(buffer));
  if (!Disc.isoFile) return false;
  if (count == 0) return true;
  if (fseeko(Disc.isoFile, off_t(firstSector) * kSectorBytes, SEEK_SET) != 0) return false;
  return std::fread(buffer, kSectorBytes, count, Disc.isoFile) == count;
}

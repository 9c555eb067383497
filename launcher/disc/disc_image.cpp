// The one open disc image, read by 2048-byte sector: a plain image file, or
// a CHD read through libchdr and the hunk cache of chd_cache.cpp.
//
// Open, close and read each run under DiscLock, a recursive mutex, because
// opening closes the previous image and reads sector 16 for the volume check.
// CHD sector s lives in hunk s / framesPerHunk, at byte
// (s % framesPerHunk) * frameBytes + dataOffset of that hunk.
//
// Images come from the player and from the disc search, so only regular
// files and block devices are opened (a FIFO would block the open), and a
// CHD's header is checked before libchdr sees it: every thread allocates a
// whole hunk, so a damaged hunk size must not reach the allocator.
#include "disc/disc_image.h"
#include "files/owned_fd.h"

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

// libchdr reads each compressed hunk with a seek and a read. Through a stdio
// stream every one of those seeks was a system call; this stream keeps its
// own position and reads ahead with pread, so it seeks without the kernel.
struct ChdStream {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  std::uint64_t bufferStart = 0;
  std::size_t bufferBytes = 0;
  std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[StreamBufferBytes]};
  ~ChdStream() {
    if (fd >= 0) close(fd);
  }
};

namespace {

// Read-ahead workers must never outlive the process's normal end, whatever
// path main takes: the image is closed before the record above is destroyed.
struct CloseDiscImageAtExit {
  ~CloseDiscImageAtExit() { CloseDiscImage(); }
} closeDiscImageAtExit;

// chdman's own limit. The reader and each worker hold a hunk or two each, and
// the cache at least 64 of them.
constexpr std::uint64_t MaxHunkBytes = 1048576;

bool IsImageFileType(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

// Opens a regular file or block device read-only and close-on-exec. The
// stat before the open keeps device files from being opened at all; the
// non-blocking open and the second look at what was opened keep a FIFO put
// there in between from blocking. Answers the descriptor, or -1.
int OpenImageDescriptor(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !IsImageFileType(status.st_mode)) return -1;
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0 || fstat(fd.fd, &status) != 0 || !IsImageFileType(status.st_mode)) return -1;
  const int flags = fcntl(fd.fd, F_GETFL);
  if (flags < 0 || fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  const int opened = fd.fd;
  fd.fd = -1;
  return opened;
}

std::FILE* OpenImageFile(const std::string& path) {
  OwnedFd fd(OpenImageDescriptor(path));
  if (fd.fd < 0) return nullptr;
  std::FILE* file = fdopen(fd.fd, "rb");
  if (file) fd.fd = -1;
  return file;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// The hunk size that a CHD header declares, read straight from the file;
// 0 when the file does not start with a CHD header of a known version.
std::uint64_t ChdHeaderHunkBytes(int fd) {
  constexpr std::uint32_t HeaderBytes[] = {CHD_V1_HEADER_SIZE, CHD_V2_HEADER_SIZE, CHD_V3_HEADER_SIZE,
                                           CHD_V4_HEADER_SIZE, CHD_V5_HEADER_SIZE};
  std::uint8_t header[CHD_MAX_HEADER_SIZE] = {};
  if (pread(fd, header, 16, 0) != 16 || std::memcmp(header, "MComprHD", 8) != 0) return 0;
  const std::uint32_t length = BigEndian32(header + 8);
  const std::uint32_t version = BigEndian32(header + 12);
  if (version < 1 || version > 5 || length != HeaderBytes[version - 1]) return 0;
  if (pread(fd, header, length, 0) != ssize_t(length)) return 0;
  switch (version) {
  case 1: return std::uint64_t(BigEndian32(header + 24)) * 512;
  case 2: return std::uint64_t(BigEndian32(header + 24)) * BigEndian32(header + 76);
  case 3: return BigEndian32(header + 76);
  case 4: return BigEndian32(header + 44);
  default: return BigEndian32(header + 56);
  }
}

// Reads count bytes at offset, fewer only at the end of the file or on an
// error.
std::size_t ReadAt(int fd, std::uint64_t offset, std::uint8_t* destination, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, destination + done, count - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += std::size_t(got);
  }
  return done;
}

std::uint64_t StreamSize(void* argp) { return static_cast<ChdStream*>(argp)->size; }

// As fread: the number of whole items read.
std::size_t StreamRead(void* destination, std::size_t itemBytes, std::size_t items, void* argp) {
  ChdStream& stream = *static_cast<ChdStream*>(argp);
  if (itemBytes == 0 || items > std::numeric_limits<std::size_t>::max() / itemBytes) return 0;
  const std::size_t wanted = itemBytes * items;
  auto* out = static_cast<std::uint8_t*>(destination);
  std::size_t done = 0;
  while (done < wanted) {
    if (stream.position >= stream.bufferStart && stream.position - stream.bufferStart < stream.bufferBytes) {
      const std::size_t offset = std::size_t(stream.position - stream.bufferStart);
      const std::size_t piece = std::min(wanted - done, stream.bufferBytes - offset);
      std::memcpy(out + done, stream.buffer.get() + offset, piece);
      done += piece;
      stream.position += piece;
    } else if (wanted - done >= StreamBufferBytes) {
      const std::size_t piece = ReadAt(stream.fd, stream.position, out + done, wanted - done);
      done += piece;
      stream.position += piece;
      break;
    } else {
      stream.bufferStart = stream.position;
      stream.bufferBytes = ReadAt(stream.fd, stream.position, stream.buffer.get(), StreamBufferBytes);
      if (stream.bufferBytes == 0) break;
    }
  }
  return done / itemBytes;
}

// The handle closes the descriptor itself.
int StreamClose(void*) { return 0; }

int StreamSeek(void* argp, std::int64_t offset, int whence) {
  ChdStream& stream = *static_cast<ChdStream*>(argp);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = std::int64_t(stream.position);
  else if (whence == SEEK_END) base = std::int64_t(stream.size);
  else if (whence != SEEK_SET) return -1;
  std::int64_t position = 0;
  if (__builtin_add_overflow(base, offset, &position) || position < 0) return -1;
  stream.position = std::uint64_t(position);
  return 0;
}

const core_file_callbacks kStreamCallbacks = {StreamSize, StreamRead, StreamClose, StreamSeek};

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
    Disc.frameBytes = SectorBytes;
    Disc.dataOffset = 0;
  } else if (HasMetadata(chd, CDROM_TRACK_METADATA2_TAG, text) || HasMetadata(chd, CDROM_TRACK_METADATA_TAG, text)) {
    Disc.frameBytes = 2448;
    const std::string_view type = TrackType(text);
    if (type == "MODE2_RAW") Disc.dataOffset = 24;
    else if (type == "MODE1_RAW") Disc.dataOffset = 16;
    else if (type == "MODE2") Disc.dataOffset = 8;
    else Disc.dataOffset = 0;
  } else {
    Disc.frameBytes = header.unitbytes ? header.unitbytes : SectorBytes;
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
      Disc.frameBytes < Disc.dataOffset + SectorBytes) {
    CloseChdHandle(handle);
    Disc.frameBytes = SectorBytes;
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
    std::lock_guard cacheLock(Disc.CacheLock);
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
    if (!FetchSectors(hunk, offset, run, buffer + std::size_t(i) * SectorBytes)) return false;
    i += run;
  }
  CountReadStatistics();
  return true;
}

} // namespace

bool OpenChdHandle(const std::string& path, ChdHandle& handle) {
  auto stream = std::make_unique<ChdStream>();
  stream->fd = OpenImageDescriptor(path);
  if (stream->fd < 0) return false;
  // lseek rather than fstat: a block device has no size in its status.
  const off_t size = lseek(stream->fd, 0, SEEK_END);
  const std::uint64_t hunkBytes = ChdHeaderHunkBytes(stream->fd);
  if (size < 0 || hunkBytes == 0 || hunkBytes > MaxHunkBytes) return false;
  stream->size = std::uint64_t(size);
  chd_file* chd = nullptr;
  if (chd_open_core_file_callbacks(&kStreamCallbacks, stream.get(), CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE)
    return false;
  handle.stream = stream.release();
  handle.chd = chd;
  // A worker's handle must see the hunks the reader sized the buffers for,
  // even if the file was replaced in between.
  const chd_header* header = chd_get_header(handle.chd);
  if (!header || header->hunkbytes != hunkBytes || (Disc.chd.chd && header->hunkbytes != Disc.hunkBytes)) {
    CloseChdHandle(handle);
    return false;
  }
  return true;
}

void CloseChdHandle(ChdHandle& handle) {
  if (handle.chd) chd_close(handle.chd);
  delete handle.stream;
  handle = ChdHandle{};
}

void CloseDiscImage() {
  std::lock_guard lock(DiscLock);
  StopWorkersAndEmptyCache();
  if (Disc.isoFile) std::fclose(Disc.isoFile);
  Disc.isoFile = nullptr;
  CloseChdHandle(Disc.chd);
  for (ChdHandle& handle : Disc.workerChd) CloseChdHandle(handle);
  Disc.frameBytes = SectorBytes;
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
  std::uint8_t volume[SectorBytes];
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
  if (fseeko(Disc.isoFile, off_t(firstSector) * SectorBytes, SEEK_SET) != 0) return false;
  return std::fread(buffer, SectorBytes, count, Disc.isoFile) == count;
}

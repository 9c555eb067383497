// The CHD handle: libchdr reading through a stream of its own, and the
// careful open of an image file that both kinds of image go through.
//
// A CHD's header is checked before libchdr sees it: every thread allocates
// a whole hunk, so a damaged hunk size must not reach the allocator.
#include "disc/chd_handle.h"

#include "core/owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

// libchdr reads each compressed hunk with a seek and a read. Through a stdio
// stream every one of those seeks was a system call; this stream keeps its
// own position and reads ahead with pread, so it seeks without the kernel.
struct ChdStream {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  std::uint64_t bufferStart = 0;
  std::size_t bufferBytes = 0;
  std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kStreamBufferBytes]};
  ~ChdStream() {
    if (fd >= 0) close(fd);
  }
};

namespace {

// chdman's own limit. The reader and each worker hold a hunk or two each, and
// the cache at least 64 of them.
constexpr std::uint64_t kMaxHunkBytes = 1048576;

bool IsImageFileType(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

} // namespace

// The stat before the open keeps device files from being opened at all; the
// non-blocking open and the second look at what was opened keep a FIFO put
// there in between from blocking.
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

namespace {

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// The hunk size that a CHD header declares, read straight from the file;
// 0 when the file does not start with a CHD header of a known version.
std::uint64_t ChdHeaderHunkBytes(int fd) {
  constexpr std::uint32_t kHeaderBytes[] = {CHD_V1_HEADER_SIZE, CHD_V2_HEADER_SIZE, CHD_V3_HEADER_SIZE,
                                            CHD_V4_HEADER_SIZE, CHD_V5_HEADER_SIZE};
  std::uint8_t header[CHD_MAX_HEADER_SIZE] = {};
  if (pread(fd, header, 16, 0) != 16 || std::memcmp(header, "MComprHD", 8) != 0) return 0;
  const std::uint32_t length = BigEndian32(header + 8);
  const std::uint32_t version = BigEndian32(header + 12);
  if (version < 1 || version > 5 || length != kHeaderBytes[version - 1]) return 0;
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
    } else if (wanted - done >= kStreamBufferBytes) {
      const std::size_t piece = ReadAt(stream.fd, stream.position, out + done, wanted - done);
      done += piece;
      stream.position += piece;
      break;
    } else {
      stream.bufferStart = stream.position;
      stream.bufferBytes = ReadAt(stream.fd, stream.position, stream.buffer.get(), kStreamBufferBytes);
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

} // namespace

bool OpenChdHandle(const std::string& path, ChdHandle& handle, std::uint32_t expectedHunkBytes) {
  auto stream = std::make_unique<ChdStream>();
  stream->fd = OpenImageDescriptor(path);
  if (stream->fd < 0) return false;
  // lseek rather than fstat: a block device has no size in its status.
  const off_t size = lseek(stream->fd, 0, SEEK_END);
  const std::uint64_t hunkBytes = ChdHeaderHunkBytes(stream->fd);
  if (size < 0 || hunkBytes == 0 || hunkBytes > kMaxHunkBytes) return false;
  stream->size = std::uint64_t(size);
  chd_file* chd = nullptr;
  if (chd_open_core_file_callbacks(&kStreamCallbacks, stream.get(), CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE)
    return false;
  handle.stream = stream.release();
  handle.chd = chd;
  // A worker's handle must see the hunks the reader sized the buffers for,
  // even if the file was replaced in between.
  const chd_header* header = chd_get_header(handle.chd);
  if (!header || header->hunkbytes != hunkBytes || (expectedHunkBytes != 0 && header->hunkbytes != expectedHunkBytes)) {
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

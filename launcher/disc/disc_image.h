// Inside the disc reader: the DiscImage record with its CHD hunk cache and
// read-ahead state, shared by disc_image.cpp (open, close, sector reads)
// and chd_cache.cpp (the cache and its two ReadAheadWorker threads).
//
// DiscLock guards the record as a whole; cacheLock guards the cache, the
// queue, the spare hunk buffers and the worker flags, and is always taken
// after DiscLock.
#pragma once

#include "disc/chd_handle.h"
#include "disc/disc.h"

#include <chd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory_resource>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef DVD_METADATA_TAG
#define DVD_METADATA_TAG CHD_MAKE_TAG('D', 'V', 'D', ' ')
#endif

inline constexpr std::uint32_t kSectorBytes = 2048;

// The sectors that hold length bytes.
inline std::uint64_t SectorsOf(std::uint64_t length) { return (length + kSectorBytes - 1) / kSectorBytes; }

// Whether an extent of that many sectors from firstSector on can be read in
// pieces of sectorsPerPiece: it must not run past the last addressable
// sector, and one longer than a piece must end inside the image (its last
// sector is read). Damaged lengths are mostly huge; this refuses them before
// anything is scanned, buffered or written for them.
bool ExtentIsReadable(std::uint32_t firstSector, std::uint64_t sectors, std::uint32_t sectorsPerPiece);

// The little-endian 32-bit field at p, as ISO 9660 records store them.
inline std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

struct HunkEntry {
  std::vector<std::uint8_t> bytes; // hunkBytes once ready, empty while pending
  bool ready = false;
  std::uint64_t lastUse = 0;
};

struct DiscImage {
  std::FILE* isoFile = nullptr;
  ChdHandle chd;
  ChdHandle workerChd[2];
  std::uint32_t frameBytes = kSectorBytes;
  std::uint32_t dataOffset = 0;
  std::uint32_t hunkBytes = 0;
  std::uint32_t framesPerHunk = 0;
  std::uint32_t totalFrames = 0;
  std::uint32_t hunkCount = 0;
  std::uint32_t rootDirSector = 0;
  std::uint32_t rootDirBytes = 0;

  // Guarded by cacheLock. The map's nodes come from a pool of their own,
  // packed together rather than spread among the hunk buffers, so that a
  // trim walks them quickly. Buffers of evicted hunks wait in spareBuffers
  // (at most a quarter of the capacity) for the next decompression.
  std::pmr::unsynchronized_pool_resource hunkNodes;
  std::pmr::unordered_map<std::uint32_t, HunkEntry> hunkCache{&hunkNodes};
  std::vector<std::vector<std::uint8_t>> spareBuffers;
  std::deque<std::uint32_t> readAheadQueue;
  std::uint32_t queuedUpTo = 0;
  std::uint64_t useTick = 0;
  bool stopWorkers = false;
  std::size_t cacheCapacity = 0;
  std::mutex cacheLock;
  std::condition_variable CacheChanged;

  // Touched by the reader only, never reset.
  std::uint64_t readAheadHits = 0;
  std::uint64_t onDemandDecompressions = 0;
  std::uint64_t successfulReadCalls = 0;

  std::thread workers[2];
};

// The one open disc image. Written by OpenDiscImage and CloseDiscImage under
// DiscLock, its hunk cache by chd_cache.cpp under CacheLock; read by
// ReadSectors and the read-ahead workers. It stays open between callers:
// the disc selection leaves the image it identified open, and the
// extraction reads it and closes it.
extern DiscImage Disc;
extern std::recursive_mutex DiscLock;

// About 64 MiB of hunks, at least 64.
std::size_t HunkCacheCapacity(std::uint32_t hunkBytes);
// About 2 MiB of hunks, at least 8.
std::uint32_t ReadAheadWindow(std::uint32_t hunkBytes);

// The cache and the workers; the reader calls these with DiscLock held.
void StartReadAheadWorkers(const std::string& path);
void QueueReadAhead(std::uint32_t firstSector, std::uint32_t count);
// Copies count sectors of one hunk to destination, one after the other: the
// first at offset in the hunk, each next one frameBytes further on.
bool FetchSectors(std::uint32_t hunk, std::uint32_t offset, std::uint32_t count, std::uint8_t* destination);
void CountReadStatistics();
void StopWorkersAndEmptyCache();
void TrimHunkCache(); // cacheLock held

// The CHD hunk cache and its two ReadAheadWorker threads.
//
// Each hunk is decompressed once and kept until about 64 MiB of hunks are
// cached; then the least recently used quarter goes, and their buffers are
// kept for the next decompressions. A pending entry (one thread
// decompressing that hunk now) keeps every other thread off it: a worker
// skips it, and the reader, rather than sleep until it is ready, takes the
// queue's next hunk itself. Nobody holds cacheLock while decompressing,
// every libchdr handle belongs to one thread, and cacheLock is only ever
// taken after DiscLock, never the other way round.
#include "core/state.h"
#include "disc/disc_image.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

using CacheGuard = std::unique_lock<std::mutex>;

// cacheLock is held for short moments, far shorter than a trip through the
// kernel to sleep and be woken, so a few tries come first.
CacheGuard LockCache() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (Disc.cacheLock.try_lock()) return CacheGuard(Disc.cacheLock, std::adopt_lock);
    _mm_pause();
  }
  return CacheGuard(Disc.cacheLock);
}

// Unlocks first, so that the woken threads find the lock free.
void UnlockAndBroadcast(CacheGuard& lock) {
  lock.unlock();
  Disc.CacheChanged.notify_all();
}

// A spare buffer of hunkBytes, or an empty one when none is left; the
// caller then allocates outside cacheLock.
std::vector<std::uint8_t> TakeSpareBuffer() {
  if (Disc.spareBuffers.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(Disc.spareBuffers.back());
  Disc.spareBuffers.pop_back();
  return buffer;
}

void KeepSpareBuffer(std::vector<std::uint8_t>&& buffer) {
  if (buffer.size() == Disc.hunkBytes && Disc.spareBuffers.size() < Disc.cacheCapacity / 4) {
    Disc.spareBuffers.push_back(std::move(buffer));
  }
}

// Sectors stored frameBytes apart, laid side by side; DVD frames are bare
// sectors already.
void CopySectors(const std::uint8_t* hunk, std::uint32_t offset, std::uint32_t count, std::uint8_t* destination) {
  if (Disc.frameBytes == kSectorBytes) {
    std::memcpy(destination, hunk + offset, std::size_t(count) * kSectorBytes);
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(destination + std::size_t(i) * kSectorBytes, hunk + offset + std::size_t(i) * Disc.frameBytes,
                kSectorBytes);
  }
}

// Copies from a ready entry, stamping and counting each sector as a fetch
// of its own would, so that one hold of the lock serves a whole hunk.
void CopyReadySectors(HunkEntry& entry, std::uint32_t offset, std::uint32_t count, std::uint8_t* destination) {
  Disc.useTick += count;
  entry.lastUse = Disc.useTick;
  Disc.readAheadHits += count;
  CopySectors(entry.bytes.data(), offset, count, destination);
}

// Decompresses a hunk whose entry the caller has just made pending, with
// the lock let go meanwhile; on success buffer becomes the entry's bytes.
// The entry's change is not yet announced when this returns.
// Answers whether chd could decompress it, and sets ready to the entry when
// it is still cached (null otherwise). A failed hunk is dropped: whoever
// needs it next tries it again.
bool DecompressPendingHunk(CacheGuard& lock, chd_file* chd, std::uint32_t hunk, std::vector<std::uint8_t>& buffer,
                           HunkEntry*& ready) {
  if (buffer.empty()) buffer = TakeSpareBuffer();
  // The broadcast tells of the pending entry and of any change before it.
  UnlockAndBroadcast(lock);
  if (buffer.empty()) buffer.resize(Disc.hunkBytes);
  const bool decompressed = chd_read(chd, hunk, buffer.data()) == CHDERR_NONE;
  lock = LockCache();

  ready = nullptr;
  auto entry = Disc.hunkCache.find(hunk);
  if (entry == Disc.hunkCache.end()) return decompressed;
  if (!decompressed) {
    Disc.hunkCache.erase(entry);
    return false;
  }
  entry->second.bytes = std::move(buffer);
  buffer.clear();
  entry->second.ready = true;
  ready = &entry->second;
  return true;
}

// Takes the hunk at the queue's front and, unless some thread has it
// already, decompresses it with chd. Called and left with the lock held;
// answers whether it changed the cache, a change the caller announces (the
// next decompression's broadcast does too).
bool DecompressQueuedHunk(CacheGuard& lock, chd_file* chd, std::vector<std::uint8_t>& buffer) {
  std::uint32_t hunk = Disc.readAheadQueue.front();
  Disc.readAheadQueue.pop_front();
  if (Disc.hunkCache.contains(hunk)) return false;
  Disc.hunkCache[hunk].lastUse = ++Disc.useTick;
  HunkEntry* ready = nullptr;
  DecompressPendingHunk(lock, chd, hunk, buffer, ready);
  TrimHunkCache();
  return true;
}

// Runs until stopWorkers is set, decompressing the queued hunks in order.
// While the queue lasts the lock is let go only to decompress: a stored
// hunk is announced with the next hunk's pending entry, or before waiting.
void ReadAheadWorker(chd_file* chd) {
  std::vector<std::uint8_t> buffer;
  CacheGuard lock = LockCache();
  bool unannounced = false;
  for (;;) {
    if (unannounced && (Disc.stopWorkers || Disc.readAheadQueue.empty())) {
      UnlockAndBroadcast(lock);
      lock = LockCache();
      unannounced = false;
    }
    Disc.CacheChanged.wait(lock, [] { return Disc.stopWorkers || !Disc.readAheadQueue.empty(); });
    if (Disc.stopWorkers) return;
    if (DecompressQueuedHunk(lock, chd, buffer)) unannounced = true;
  }
}

} // namespace

std::size_t HunkCacheCapacity(std::uint32_t hunkBytes) { return std::max<std::size_t>(64, 67108864 / hunkBytes); }

std::uint32_t ReadAheadWindow(std::uint32_t hunkBytes) { return std::max<std::uint32_t>(8, 2097152 / hunkBytes); }

void StartReadAheadWorkers(const std::string& path) {
  for (int i = 0; i < 2; ++i) {
    if (!OpenChdHandle(path, Disc.workerChd[i], Disc.hunkBytes)) return;
    try {
      Disc.workers[i] = std::thread(ReadAheadWorker, Disc.workerChd[i].chd);
    } catch (const std::system_error&) {
      CloseChdHandle(Disc.workerChd[i]);
      return;
    }
  }
}

// A request that stays near the queued run extends it; one that jumps away
// starts a new run, so the workers waste no time far from the reader. The
// first hunk of a request is left to the reader. The sums are taken in 64
// bits so that sector numbers near the 32-bit limit cannot wrap around.
void QueueReadAhead(std::uint32_t firstSector, std::uint32_t count) {
  std::uint64_t first = firstSector / Disc.framesPerHunk;
  std::uint64_t last = (std::uint64_t(firstSector) + count - 1) / Disc.framesPerHunk;
  std::uint64_t window = ReadAheadWindow(Disc.hunkBytes);

  CacheGuard lock = LockCache();
  if (!(first + 2 * window >= Disc.queuedUpTo && first <= std::uint64_t(Disc.queuedUpTo) + 1)) {
    Disc.readAheadQueue.clear();
    Disc.queuedUpTo = std::uint32_t(first);
  }
  for (std::uint64_t next = std::max<std::uint64_t>(Disc.queuedUpTo, first) + 1;
       next <= last + window && next < Disc.hunkCount; ++next) {
    Disc.readAheadQueue.push_back(std::uint32_t(next));
    Disc.queuedUpTo = std::uint32_t(next);
  }
  UnlockAndBroadcast(lock);
}

bool FetchSectors(std::uint32_t hunk, std::uint32_t offset, std::uint32_t count, std::uint8_t* destination) {
  std::vector<std::uint8_t> buffer;
  CacheGuard lock = LockCache();
  bool unannounced = false; // a queued hunk stored since the last broadcast
  for (;;) {
    auto entry = Disc.hunkCache.find(hunk);
    if (entry == Disc.hunkCache.end()) break;
    if (entry->second.ready) {
      CopyReadySectors(entry->second, offset, count, destination);
      KeepSpareBuffer(std::move(buffer));
      if (unannounced) UnlockAndBroadcast(lock);
      return true;
    }
    // Another thread has this hunk; help with the queue meanwhile.
    if (!Disc.readAheadQueue.empty()) {
      if (DecompressQueuedHunk(lock, Disc.chd.chd, buffer)) unannounced = true;
    } else if (unannounced) {
      UnlockAndBroadcast(lock);
      lock = LockCache();
      unannounced = false;
    } else {
      Disc.CacheChanged.wait(lock);
    }
  }
  Disc.hunkCache[hunk].lastUse = ++Disc.useTick;
  ++Disc.onDemandDecompressions;
  HunkEntry* ready = nullptr;
  const bool decompressed = DecompressPendingHunk(lock, Disc.chd.chd, hunk, buffer, ready);
  if (ready) {
    std::memcpy(destination, ready->bytes.data() + offset, kSectorBytes);
    if (count > 1) CopyReadySectors(*ready, offset + Disc.frameBytes, count - 1, destination + kSectorBytes);
  } else if (decompressed) {
    // Only a removal by some other path gets here; the hunk is not cached.
    CopySectors(buffer.data(), offset, count, destination);
    Disc.readAheadHits += count - 1;
  }
  KeepSpareBuffer(std::move(buffer));
  TrimHunkCache();
  UnlockAndBroadcast(lock);
  return decompressed;
}

// Drops a quarter of the capacity at once, least recently used first (ties
// by hunk number), so that trimming is rare. Pending entries stay.
void TrimHunkCache() {
  if (Disc.hunkCache.size() <= Disc.cacheCapacity) return;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> readyByUse;
  readyByUse.reserve(Disc.hunkCache.size());
  for (const auto& [hunk, entry] : Disc.hunkCache) {
    if (entry.ready) readyByUse.emplace_back(entry.lastUse, hunk);
  }
  std::size_t dropCount = std::min(readyByUse.size(), Disc.cacheCapacity / 4);
  std::nth_element(readyByUse.begin(), readyByUse.begin() + std::ptrdiff_t(dropCount), readyByUse.end());
  for (std::size_t i = 0; i < dropCount; ++i) {
    auto entry = Disc.hunkCache.find(readyByUse[i].second);
    KeepSpareBuffer(std::move(entry->second.bytes));
    Disc.hunkCache.erase(entry);
  }
}

void CountReadStatistics() {
  static const bool statisticsOn = std::getenv("BRND_CHDSTAT") != nullptr;
  if (!statisticsOn) return;
  if (++Disc.successfulReadCalls % 200 == 0) {
    LogDebug("[chd] read-ahead hits %llu, on-demand decompressions %llu\n",
             static_cast<unsigned long long>(Disc.readAheadHits),
             static_cast<unsigned long long>(Disc.onDemandDecompressions));
  }
}

void StopWorkersAndEmptyCache() {
  {
    std::lock_guard lock(Disc.cacheLock);
    Disc.stopWorkers = true;
  }
  Disc.CacheChanged.notify_all();
  for (std::thread& worker : Disc.workers) {
    if (worker.joinable()) worker.join();
  }
  std::lock_guard lock(Disc.cacheLock);
  Disc.stopWorkers = false;
  Disc.readAheadQueue.clear();
  Disc.queuedUpTo = 0;
  // Swapping with an empty map frees the bucket array too; then every node
  // is back in the pool, which hands its memory back.
  decltype(Disc.hunkCache)(&Disc.hunkNodes).swap(Disc.hunkCache);
  Disc.hunkNodes.release();
  Disc.spareBuffers = {};
}

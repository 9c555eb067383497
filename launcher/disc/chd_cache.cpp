// The CHD hunk cache and its two ReadAheadWorker threads.
//
// Each hunk is decompressed once and kept until about 64 MiB of hunks are
// cached; then the least recently used quarter goes. A pending entry (one
// thread decompressing that hunk now) keeps every other thread off it: the
// reader waits for it, a worker skips it. Nobody holds CacheLock while
// decompressing, every libchdr handle belongs to one thread, and CacheLock
// is only ever taken after DiscLock, never the other way round.
#include "core/core.h"
#include "disc/disc_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// Runs until stopWorkers is set, decompressing the queued hunks in order.
void ReadAheadWorker(chd_file* chd) {
  std::vector<std::uint8_t> buffer(Disc.hunkBytes);
  for (;;) {
    std::unique_lock lock(Disc.CacheLock);
    Disc.CacheChanged.wait(lock, [] { return Disc.stopWorkers || !Disc.ReadAheadQueue.empty(); });
    if (Disc.stopWorkers) return;
    std::uint32_t hunk = Disc.ReadAheadQueue.front();
    Disc.ReadAheadQueue.pop_front();
    if (Disc.HunkCache.contains(hunk)) continue;
    Disc.HunkCache[hunk].lastUse = ++Disc.useTick;

    lock.unlock();
    bool decompressed = chd_read(chd, hunk, buffer.data()) == CHDERR_NONE;
    lock.lock();

    auto entry = Disc.HunkCache.find(hunk);
    if (entry != Disc.HunkCache.end()) {
      if (decompressed) {
        entry->second.bytes.assign(buffer.begin(), buffer.end());
        entry->second.ready = true;
      } else {
        // The reader will try this hunk itself when it gets there.
        Disc.HunkCache.erase(entry);
      }
    }
    TrimHunkCache();
    // Woken threads find the lock free.
    lock.unlock();
    Disc.CacheChanged.notify_all();
  }
}

} // namespace

std::size_t HunkCacheCapacity(std::uint32_t hunkBytes) {
  return std::max<std::size_t>(64, 67108864 / hunkBytes);
}

std::uint32_t ReadAheadWindow(std::uint32_t hunkBytes) {
  return std::max<std::uint32_t>(8, 2097152 / hunkBytes);
}

void StartReadAheadWorkers(const std::string& path) {
  for (int i = 0; i < 2; ++i) {
    if (!OpenChdHandle(path, Disc.workerChd[i])) return;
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

  std::unique_lock lock(Disc.CacheLock);
  if (!(first + 2 * window >= Disc.queuedUpTo && first <= std::uint64_t(Disc.queuedUpTo) + 1)) {
    Disc.ReadAheadQueue.clear();
    Disc.queuedUpTo = std::uint32_t(first);
  }
  for (std::uint64_t next = std::max<std::uint64_t>(Disc.queuedUpTo, first) + 1;
       next <= last + window && next < Disc.hunkCount; ++next) {
    Disc.ReadAheadQueue.push_back(std::uint32_t(next));
    Disc.queuedUpTo = std::uint32_t(next);
  }
  lock.unlock();
  Disc.CacheChanged.notify_all();
}

bool FetchSector(std::uint32_t hunk, std::uint32_t offset, std::uint8_t* destination) {
  std::unique_lock lock(Disc.CacheLock);
  for (;;) {
    auto entry = Disc.HunkCache.find(hunk);
    if (entry == Disc.HunkCache.end()) break;
    if (entry->second.ready) {
      entry->second.lastUse = ++Disc.useTick;
      std::memcpy(destination, entry->second.bytes.data() + offset, SectorBytes);
      ++Disc.readAheadHits;
      return true;
    }
    Disc.CacheChanged.wait(lock);
  }
  Disc.HunkCache[hunk].lastUse = ++Disc.useTick;
  ++Disc.onDemandDecompressions;
  lock.unlock();

  std::vector<std::uint8_t> buffer(Disc.hunkBytes);
  bool decompressed = chd_read(Disc.chd.chd, hunk, buffer.data()) == CHDERR_NONE;

  lock.lock();
  auto entry = Disc.HunkCache.find(hunk);
  if (entry != Disc.HunkCache.end()) {
    if (decompressed) {
      entry->second.bytes = std::move(buffer);
      entry->second.ready = true;
      std::memcpy(destination, entry->second.bytes.data() + offset, SectorBytes);
    } else {
      Disc.HunkCache.erase(entry);
    }
  } else if (decompressed) {
    std::memcpy(destination, buffer.data() + offset, SectorBytes);
  }
  TrimHunkCache();
  lock.unlock();
  Disc.CacheChanged.notify_all();
  return decompressed;
}

// Drops a quarter of the capacity at once, least recently used first (ties
// by hunk number), so that trimming is rare. Pending entries stay.
void TrimHunkCache() {
  if (Disc.HunkCache.size() <= Disc.cacheCapacity) return;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> readyByUse;
  readyByUse.reserve(Disc.HunkCache.size());
  for (const auto& [hunk, entry] : Disc.HunkCache) {
    if (entry.ready) readyByUse.emplace_back(entry.lastUse, hunk);
  }
  std::size_t dropCount = std::min(readyByUse.size(), Disc.cacheCapacity / 4);
  std::nth_element(readyByUse.begin(), readyByUse.begin() + std::ptrdiff_t(dropCount), readyByUse.end());
  for (std::size_t i = 0; i < dropCount; ++i) Disc.HunkCache.erase(readyByUse[i].second);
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
    std::lock_guard lock(Disc.CacheLock);
    Disc.stopWorkers = true;
  }
  Disc.CacheChanged.notify_all();
  for (std::thread& worker : Disc.workers) {
    if (worker.joinable()) worker.join();
  }
  std::lock_guard lock(Disc.CacheLock);
  Disc.stopWorkers = false;
  Disc.ReadAheadQueue.clear();
  Disc.queuedUpTo = 0;
  Disc.HunkCache = {};
}

// Folder reads off the calling thread, for a window that must keep
// answering the player while a folder is read.
//
// Every read runs on a thread of its own and hands its answer over through
// the queue under its mutex; the owner polls. A large folder is handed over
// in parts as it is read, each sorted on the reading thread: the first as
// soon as a screenful of entries is there, the next ones further and
// further apart, so that the owner merges a folder of any size only a few
// times. A read that hangs (a stalled network or removable mount) holds up
// only its own thread: the owner may start others and go away, and the
// thread, detached, drops its answer when it ends. A read that is stopped,
// or whose owner is gone, ends at its next part. The reading threads touch
// nothing but the queue and the file system.
#include "search/search.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

struct FolderReadQueue {
  std::mutex lock;
  std::deque<FolderRead> done;
  // Reads started and neither stopped nor handed over whole: as many as
  // there are reading threads, however many reads the window asked for.
  std::unordered_set<std::uint64_t> running;
  bool abandoned = false; // the owner is gone: answers are dropped
};

namespace {

using Clock = std::chrono::steady_clock;

// The first part: enough rows for any screen, or what a slow folder gave in
// that time.
constexpr std::size_t kFirstPartEntries = 256;
constexpr auto kFirstPartWait = std::chrono::milliseconds(30);
// Later parts at least this far apart, and at least as far as the read has
// already taken.
constexpr auto kLeastPartGap = std::chrono::milliseconds(100);
// Entries between two looks at the stop requests.
constexpr std::size_t kEntriesPerLook = 64;

// Hands a part over; false when the read is no longer wanted.
bool Deliver(FolderReadQueue& queue, FolderRead read) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  if (queue.abandoned || !queue.running.count(read.id)) return false;
  if (read.complete) queue.running.erase(read.id);
  queue.done.push_back(std::move(read));
  return true;
}

bool Wanted(FolderReadQueue& queue, std::uint64_t id) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  return !queue.abandoned && queue.running.count(id);
}

void Read(FolderReadQueue& queue, std::uint64_t id, const std::string& folder, const PlaceRoots& roots) {
  FolderRead part;
  part.id = id;
  part.folder = folder;
  const auto handOver = [&](bool complete) {
    std::sort(part.listing.entries.begin(), part.listing.entries.end(), FolderEntryLess);
    part.complete = complete;
    if (complete) part.places = ListPlaces(roots);
    FolderRead next;
    next.id = id;
    next.folder = folder;
    next.listing.readable = part.listing.readable;
    const bool wanted = Deliver(queue, std::move(part));
    part = std::move(next);
    return wanted;
  };

  if (!folder.empty()) {
    const Clock::time_point start = Clock::now();
    Clock::time_point nextPart = start + kFirstPartWait;
    bool first = true, wanted = true;
    std::size_t sinceLook = 0;
    part.listing.readable = ReadDiscFolder(folder, [&](FolderEntry&& entry) {
      part.listing.readable = true; // it was opened
      part.listing.entries.push_back(std::move(entry));
      const Clock::time_point now = Clock::now();
      if (now >= nextPart || (first && part.listing.entries.size() == kFirstPartEntries)) {
        first = false;
        nextPart = now + std::max<Clock::duration>(kLeastPartGap, now - start);
        sinceLook = 0;
        wanted = handOver(false);
      } else if (++sinceLook == kEntriesPerLook) {
        sinceLook = 0;
        wanted = Wanted(queue, id);
      }
      return wanted;
    });
    if (!wanted) return;
  }
  handOver(true);
}

} // namespace

FolderReader::FolderReader() : queue(std::make_shared<FolderReadQueue>()) {}

FolderReader::~FolderReader() {
  const std::lock_guard<std::mutex> hold(queue->lock);
  queue->abandoned = true;
  queue->done.clear();
}

std::uint64_t StartFolderRead(FolderReader& reader, const std::string& folder, const PlaceRoots& roots) {
  const std::uint64_t id = ++reader.lastId;
  {
    const std::lock_guard<std::mutex> hold(reader.queue->lock);
    reader.queue->running.insert(id);
  }
  try {
    std::thread([queue = reader.queue, id, folder, roots] { Read(*queue, id, folder, roots); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the read fails as an unreadable folder would,
    // rather than block the caller.
    FolderRead failed;
    failed.id = id;
    failed.folder = folder;
    Deliver(*reader.queue, std::move(failed));
  }
  return id;
}

bool TakeFolderRead(FolderReader& reader, FolderRead& read) {
  const std::lock_guard<std::mutex> hold(reader.queue->lock);
  if (reader.queue->done.empty()) return false;
  read = std::move(reader.queue->done.front());
  reader.queue->done.pop_front();
  return true;
}

void StopFolderRead(FolderReader& reader, std::uint64_t id) {
  const std::lock_guard<std::mutex> hold(reader.queue->lock);
  reader.queue->running.erase(id);
  // Parts it handed over already are not wanted either.
  auto& done = reader.queue->done;
  done.erase(std::remove_if(done.begin(), done.end(), [id](const FolderRead& read) { return read.id == id; }),
             done.end());
}

// Folder reads off the calling thread, for a window that must keep
// answering the player while a folder is read.
//
// Every read runs on a thread of its own and hands its answer over through
// the queue under its mutex; the owner polls. A read that hangs (a stalled
// network or removable mount) holds up only its own thread: the owner may
// start others and go away, and the thread, detached, drops its answer when
// it ends. The reading threads touch nothing but the queue and the file
// system.
#include "search/search.h"

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

struct FolderReadQueue {
  std::mutex lock;
  std::deque<FolderRead> done;
  bool abandoned = false; // the owner is gone: answers are dropped
};

namespace {

FolderRead Read(std::uint64_t id, const std::string& folder, const PlaceRoots& roots) {
  FolderRead read;
  read.id = id;
  read.folder = folder;
  if (!folder.empty()) read.listing = ListDiscFolder(folder);
  read.places = ListPlaces(roots);
  return read;
}

void Deliver(FolderReadQueue& queue, FolderRead read) {
  const std::lock_guard<std::mutex> hold(queue.lock);
  if (!queue.abandoned) queue.done.push_back(std::move(read));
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
  try {
    std::thread([queue = reader.queue, id, folder, roots] { Deliver(*queue, Read(id, folder, roots)); }).detach();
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

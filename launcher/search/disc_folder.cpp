// One folder as the disc browser shows it, and the places it offers.
//
// A folder is read with readdir and its entries are only looked at (fstatat,
// following links), never opened, so that a FIFO or a device named like an
// image cannot block the reader. The entry types that readdir reports spare
// the look for folders and for files whose names rule them out, which keeps a
// folder of a hundred thousand entries quick to list.
#include "search/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int NaturalCompare(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t endA = i, endB = j;
      while (endA < a.size() && IsDigit(a[endA])) ++endA;
      while (endB < b.size() && IsDigit(b[endB])) ++endB;
      // Without leading zeros, the longer run is the larger number.
      if (endA - i != endB - j) return endA - i < endB - j ? -1 : 1;
      const int digits = a.compare(i, endA - i, b, j, endB - j);
      if (digits != 0) return digits;
      i = endA, j = endB;
      continue;
    }
    const unsigned char ca = static_cast<unsigned char>(LowerAscii(a[i]));
    const unsigned char cb = static_cast<unsigned char>(LowerAscii(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i, ++j;
  }
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  return a.compare(b);
}

bool IsFolder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

} // namespace

bool NaturalLess(const std::string& a, const std::string& b) { return NaturalCompare(a, b) < 0; }

bool FolderEntryLess(const FolderEntry& a, const FolderEntry& b) {
  if (a.folder != b.folder) return a.folder;
  return NaturalLess(a.name, b.name);
}

bool ReadDiscFolder(const std::string& folder, const std::function<bool(FolderEntry&&)>& found) {
  // O_DIRECTORY refuses anything else before it could block.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue; // hidden, and the folder itself and its parent
    FolderEntry listed{name};
    if (entry->d_type == DT_DIR) {
      listed.folder = true;
    } else if (entry->d_type == DT_REG || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // A link may lead to a folder whatever its name.
      if (entry->d_type == DT_REG && ImageExtension(name).empty()) continue;
      struct stat status;
      if (fstatat(fd, name, &status, 0) != 0) continue; // dangling, a loop, or gone meanwhile
      if (S_ISDIR(status.st_mode)) listed.folder = true;
      else if (S_ISREG(status.st_mode) && !ImageExtension(name).empty()) listed.bytes = std::uint64_t(status.st_size);
      else continue;
    } else {
      continue; // FIFOs, sockets and devices
    }
    if (!found(std::move(listed))) break;
  }
  closedir(dir);
  return true;
}

FolderListing ListDiscFolder(const std::string& folder) {
  FolderListing listing;
  listing.readable = ReadDiscFolder(folder, [&](FolderEntry&& entry) {
    listing.entries.push_back(std::move(entry));
    return true;
  });
  std::sort(listing.entries.begin(), listing.entries.end(), FolderEntryLess);
  return listing;
}

std::string FileSizeText(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = double(bytes) / 1000.0;
  int unit = 0;
  while (value >= 999.95 && unit < 5) value /= 1000.0, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

PlaceRoots PlayerPlaceRoots(const std::string& discFolder) {
  PlaceRoots roots;
  const char* home = std::getenv("HOME");
  roots.home = home ? home : "";
  roots.discFolder = discFolder;
  char buffer[4096];
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) roots.user = found->pw_name;
  else if (const char* user = std::getenv("USER")) roots.user = user;
  return roots;
}

std::vector<Place> ListPlaces(const PlaceRoots& roots) {
  std::vector<Place> candidates;
  if (!roots.home.empty()) {
    candidates.push_back({"Home", roots.home});
    candidates.push_back({"Downloads", Joined(roots.home, "Downloads")});
  }
  if (!roots.discFolder.empty()) candidates.push_back({"Disc folder", roots.discFolder});
  if (!roots.home.empty()) {
    candidates.push_back({"EmuDeck PS2", Joined(roots.home, "Emulation/roms/ps2")});
    candidates.push_back({"RetroDECK PS2", Joined(roots.home, "retrodeck/roms/ps2")});
  }
  if (!roots.user.empty() && roots.user.find('/') == std::string::npos) {
    for (const std::string& mediaRoot : roots.mediaRoots) {
      const std::string drives = Joined(mediaRoot, roots.user);
      const FolderListing listing = ListDiscFolder(drives);
      for (const FolderEntry& drive : listing.entries)
        if (drive.folder) candidates.push_back({drive.name, Joined(drives, drive.name)});
    }
  }
  candidates.push_back({"File system", roots.root});

  std::vector<Place> places;
  for (Place& place : candidates) {
    const bool seen = std::any_of(places.begin(), places.end(), [&](const Place& p) { return p.path == place.path; });
    if (!seen && IsFolder(place.path)) places.push_back(std::move(place));
  }
  return places;
}

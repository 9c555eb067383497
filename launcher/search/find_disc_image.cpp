// The disc search: lists the folders where players keep PlayStation 2 images,
// walks them for .iso and .chd files of a plausible size, puts the files whose
// names suggest Harrowfield first and opens them in turn until one is the
// supported disc.
//
// The walk is bounded so that a large home folder stays quick: a budget of
// entries for each root, two folder levels below it, and no hidden folders.
// Each root is walked breadth first, so neither a crowded root nor a crowded
// subfolder keeps the search from an image lying elsewhere or higher up.
// Nothing here fails loudly; folders and files that cannot be read, and a
// PCSX2.ini that is not a regular file, are passed over.
#include "search/search.h"

#include "core/state.h"
#include "disc/disc.h"
#include "files/files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kMaxEntriesPerRoot = 20000;
constexpr int kDeepestEnteredLevel = 1;
constexpr std::uintmax_t kMinIsoBytes = 500'000'000;
constexpr std::uintmax_t kMinChdBytes = 200'000'000;
constexpr std::uintmax_t kMaxImageBytes = 9'000'000'000;
constexpr std::size_t kMaxCandidatesChecked = 40;
// A real PCSX2.ini is a few kilobytes; reading stops here.
constexpr std::size_t kMaxIniBytes = 1 << 20;
constexpr std::size_t kIniPieceBytes = 4095;
constexpr std::array<std::string_view, 3> kHintWords = {"harrowfield", "brnd", "91370"};
constexpr std::array<std::string_view, 2> kFrontEndFolders = {"/Emulation/roms/ps2", "/retrodeck/roms/ps2"};

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

std::string NonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string PackageFolder() {
  if (std::string installDir = NonEmptyEnvironment("BRND_INSTALL_DIR"); !installDir.empty()) return installDir;
  if (!Startup.PackageDir.empty()) return Startup.PackageDir.string();
  return ".";
}

std::string WorkingFolder() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  return error ? std::string() : cwd.string();
}

// Entries directly inside folder, in listing order; none when it cannot be read.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) entries.push_back(it->path().string());
  return entries;
}

void AddMountRoots(std::vector<std::string>& roots) {
  for (const char* mountRoot : {"/run/media", "/media"}) {
    for (const std::string& drive : ListFolder(mountRoot)) {
      std::vector<std::string> places = {drive};
      for (std::string& inside : ListFolder(drive)) places.push_back(std::move(inside));
      for (const std::string& place : places)
        for (std::string_view folder : kFrontEndFolders) roots.push_back(place + std::string(folder));
    }
  }
}

bool ImageSizeFits(std::string_view extension, std::uintmax_t bytes) {
  const std::uintmax_t minimum = extension == ".iso" ? kMinIsoBytes : kMinChdBytes;
  return bytes >= minimum && bytes <= kMaxImageBytes;
}

// The last component of a walked path, without building another path: the
// walk produces plain "folder/name" strings.
std::string_view FileName(const fs::path& path) {
  const std::string& full = path.native();
  return std::string_view(full).substr(full.rfind('/') + 1);
}

// A file entry that is a candidate, or none.
bool MakeCandidate(const fs::directory_entry& entry, DiscCandidate& candidate) {
  const std::string_view name = FileName(entry.path());
  const std::string extension = ImageExtension(name);
  if (extension.empty()) return false;
  std::error_code error;
  const std::uintmax_t bytes = entry.file_size(error);
  if (error || !ImageSizeFits(extension, bytes)) return false;
  const std::string lowerName = LowerAscii(std::string(name));
  candidate.nameHint = std::any_of(kHintWords.begin(), kHintWords.end(),
                                   [&](std::string_view word) { return lowerName.find(word) != std::string::npos; });
  candidate.path = entry.path().native();
  return true;
}

// Walks one root breadth first: all of its top level, then the folders found
// there, then theirs. Answers the entries looked at, at most kMaxEntriesPerRoot.
// A folder that cannot be read, or fails while it is listed, ends alone.
std::int32_t WalkRoot(const fs::path& root, std::vector<DiscCandidate>& candidates) {
  std::int32_t entries = 0;
  // Folders still to list, with the depth of the entries inside them.
  std::deque<std::pair<fs::path, int>> folders;
  folders.emplace_back(root, 0);
  while (!folders.empty()) {
    const auto [folder, depth] = std::move(folders.front());
    folders.pop_front();
    std::error_code error;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
      if (entries == kMaxEntriesPerRoot) return entries;
      ++entries;
      const fs::directory_entry& entry = *it;
      std::error_code typeError;
      if (entry.is_directory(typeError)) {
        // A link to a folder counts as a folder but is never entered.
        if (depth <= kDeepestEnteredLevel && !entry.is_symlink(typeError) && !FileName(entry.path()).starts_with('.'))
          folders.emplace_back(entry.path(), depth + 1);
        continue;
      }
      DiscCandidate candidate;
      if (MakeCandidate(entry, candidate)) candidates.push_back(std::move(candidate));
    }
  }
  return entries;
}

} // namespace

std::string ImageExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return {};
  std::string extension = LowerAscii(std::string(name.substr(dot)));
  return extension == ".iso" || extension == ".chd" ? extension : std::string();
}

std::vector<std::string> ListSearchRoots() {
  if (const char* only = std::getenv("BRND_DISCSEARCH_ONLY")) return {only};

  std::vector<std::string> roots;
  const std::string package = PackageFolder();
  if (std::string cwd = WorkingFolder(); !cwd.empty() && cwd != package) roots.push_back(cwd + "/disc");
  roots.push_back(package + "/disc");
  roots.push_back(package);
  roots.push_back(".");

  if (std::string home = NonEmptyEnvironment("HOME"); !home.empty()) {
    for (const char* folder : {"Downloads", "Documents", "Desktop"}) roots.push_back(home + "/" + folder);
    for (const char* folder : {"/Emulation/roms/ps2", "/retrodeck/roms/ps2", "/ROMs/ps2", "/roms/ps2"})
      roots.push_back(home + folder);
    ReadPcsx2GameList(home + "/.config/PCSX2/inis/PCSX2.ini", roots);
    ReadPcsx2GameList(home + "/.var/app/net.pcsx2.PCSX2/config/PCSX2/inis/PCSX2.ini", roots);
  }

  AddMountRoots(roots);
  return roots;
}

void ReadPcsx2GameList(const std::string& iniPath, std::vector<std::string>& list) {
  const std::string text = ReadFileStart(iniPath, kMaxIniBytes);
  bool inGameList = false;
  // Pieces as a 4096-byte line buffer yields them: up to and including a line
  // feed, at most 4095 bytes, and nothing after a zero byte.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t next = std::min(text.find('\n', start), text.size() - 1) + 1;
    next = std::min(next, start + kIniPieceBytes);
    std::string_view line(text.data() + start, next - start);
    start = next;
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      inGameList = line == "[GameList]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inGameList || equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if ((key == "Paths" || key == "RecursivePaths") && !value.empty()) list.emplace_back(value);
  }
}

std::vector<DiscCandidate> FindDiscCandidates(const std::vector<std::string>& roots, std::int32_t& entriesChecked) {
  entriesChecked = 0;
  std::vector<DiscCandidate> candidates;
  std::vector<std::string> visited;
  for (const std::string& root : roots) {
    std::error_code error;
    const fs::path resolved = fs::canonical(root, error);
    if (error || !fs::is_directory(resolved, error)) continue;
    if (std::find(visited.begin(), visited.end(), resolved.string()) != visited.end()) continue;
    visited.push_back(resolved.string());
    // The count is only reported; it stops growing rather than overflow.
    const std::int64_t total = std::int64_t(entriesChecked) + WalkRoot(resolved, candidates);
    entriesChecked = std::int32_t(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DiscCandidate& a, const DiscCandidate& b) { return a.nameHint && !b.nameHint; });
  return candidates;
}

std::string FindDiscImage(std::string* unreadableChd) {
  std::int32_t entriesChecked = 0;
  const std::vector<DiscCandidate> candidates = FindDiscCandidates(ListSearchRoots(), entriesChecked);
  LogDebug("[main] disc search: %d entries checked, %zu candidate images\n", int(entriesChecked), candidates.size());

  const std::size_t checked = std::min(candidates.size(), kMaxCandidatesChecked);
  for (std::size_t i = 0; i < checked; ++i) {
    if (CheckDiscImage(candidates[i].path)) {
      LogDebug("[main] disc found: %s\n", candidates[i].path.c_str());
      return candidates[i].path;
    }
    if (unreadableChd && unreadableChd->empty() && IsChdPath(candidates[i].path) && !ChdReaderProblem().empty())
      *unreadableChd = candidates[i].path;
  }
  return {};
}

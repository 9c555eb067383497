// Snapshots of a folder tree for comparing package states: every entry's
// relative path with its kind, permission bits and content (or link target).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace testing_update {

using TreeSnapshot = std::map<std::string, std::string>;

// The tree under root, links not followed; top-level names in skip are left
// out with everything below them.
inline TreeSnapshot SnapshotTree(const std::filesystem::path& root, const std::set<std::string>& skip = {}) {
  namespace fs = std::filesystem;
  TreeSnapshot tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: fs::relative would follow a link to where it points.
    std::string relative = it->path().lexically_relative(root).generic_string();
    if (it.depth() == 0 && skip.count(relative)) {
      if (fs::is_directory(it->symlink_status())) it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    lstat(it->path().c_str(), &info);
    std::ostringstream entry;
    entry << std::oct << (info.st_mode & 07777) << ' ';
    if (S_ISLNK(info.st_mode)) {
      entry << "link " << fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      entry << "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      entry << "file " << in.rdbuf();
    }
    tree[relative] = entry.str();
  }
  return tree;
}

// A launcher file as the repair takes one: a real x86-64 program (the
// system's true) with a mark after its end that tells the versions apart.
inline std::string LauncherProgram(const std::string& version) {
  std::ifstream in("/bin/true", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf() << "\nlauncher " << version << "\n";
  return bytes.str();
}

} // namespace testing_update

// Two small versions of a package for install-update: version 1 installed
// with the player's data beside it, version 2 as a release archive (one top
// folder, xz) with its SHA256SUMS. Both carry the built launcher and
// install-update, stripped to keep them small; they differ in their build
// key, their files, one entry that only version 1 has and one that only
// version 2 has (with a link inside it).
#pragma once

#include "support/support.h"
#include "update/package_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace testing_install {

namespace fs = std::filesystem;
using testing_support::ShellWord;
using testing_support::WriteFile;
using testing_update::SnapshotTree;
using testing_update::TreeSnapshot;

// Under the sanitizers every traced or cut run costs many times more (each
// of a sanitized program's start-up calls stops under ptrace), so the
// crash sweeps there take every kSweepStride-th step; the normal build
// takes every step.
inline constexpr int kSweepStride = std::string_view(BRND_TEST_SANITIZE).empty() ? 1 : 9;

inline const std::set<std::string> kPlayerEntries = {"data", "saves", "screenshots", "disc"};

inline std::string Contract(const std::string& version) {
  return "{\n  \"buildKey\": \"" + std::string(64, version == "1.0" ? 'a' : 'b') + "\",\n  \"buildId\": \"" + version +
         "\"\n}\n";
}

// The package's programs.
inline constexpr const char* kPrograms[] = {"launcher", "lib/brindlecast-prepare", "install-update"};

// The built programs, stripped once per test program.
inline fs::path StrippedPrograms() {
  static testing_support::TempDir* folder = [] {
    auto* made = new testing_support::TempDir;
    fs::create_directories(made->path / "lib");
    for (const char* name : kPrograms)
      testing_support::RunOrFail("strip -o " + ShellWord((made->path / name).string()) + " " +
                                 ShellWord((fs::path(BRND_TEST_PACKAGE_DIR) / name).string()));
    return made;
  }();
  return folder->path;
}

// Version "1.0" or "2.0" of the package in `folder`.
inline void WriteVersion(const fs::path& folder, const std::string& version) {
  const bool first = version == "1.0";
  fs::create_directories(folder / "lib");
  for (const char* name : kPrograms)
    fs::copy_file(StrippedPrograms() / name, folder / name, fs::copy_options::overwrite_existing);
  WriteFile(folder / "builder" / "contract.json", Contract(version));
  WriteFile(folder / "builder" / "tools" / "build.js", "// builder " + version + "\n");
  WriteFile(folder / "README.txt", "Brindlecast " + version + "\n");
  WriteFile(folder / "fonts" / "ui.ttf", "font");
  if (first) {
    WriteFile(folder / "oldtool", "#!/bin/sh\n", 0755);
  } else {
    WriteFile(folder / "newtool" / "bin" / "tool", "#!/bin/sh\n", 0755);
    fs::create_symlink("../../README.txt", folder / "newtool" / "bin" / "README.txt");
  }
}

inline void WritePlayerData(const fs::path& root) {
  WriteFile(root / "data" / "iso.cfg", "/games/harrowfield.iso\n");
  WriteFile(root / "data" / "game-cache" / "current.json", "{\"buildKey\":\"" + std::string(64, 'a') + "\"}\n");
  WriteFile(root / "saves" / "memcard" / "slot1.ps2", "a save");
  WriteFile(root / "screenshots" / "shot1.bmp", "BM");
  WriteFile(root / "disc" / "notes.txt", "my disc");
}

// A tar.xz of `tree` under the top folder name `top`, and, unless told
// otherwise, SHA256SUMS beside it.
inline fs::path MakeArchive(const fs::path& tree, const fs::path& folder, const std::string& top = "brindlecast-2.0",
                            bool withSums = true) {
  const fs::path archive = folder / (top + "-linux-x86_64.tar.xz");
  fs::create_directories(folder);
  testing_support::RunOrFail("tar --format=gnu --owner=0 --group=0 --transform " + ShellWord("s,^\\.," + top + ",S") +
                             " -C " + ShellWord(tree.string()) + " -cf - . | xz -0 > " + ShellWord(archive.string()));
  if (withSums)
    testing_support::RunOrFail("cd " + ShellWord(folder.string()) + " && sha256sum " +
                               ShellWord(archive.filename().string()) + " > SHA256SUMS");
  return archive;
}

// What the package holds outside the update area and the player's data.
inline TreeSnapshot PackageEntries(const fs::path& root) {
  std::set<std::string> skip = kPlayerEntries;
  skip.insert("update");
  return SnapshotTree(root, skip);
}

// The paths whose entries differ between two trees, one a line; empty when
// the trees are the same (the programs' bytes are too long to show).
inline std::string Differences(const TreeSnapshot& seen, const TreeSnapshot& expected) {
  std::string text;
  for (const auto& [path, entry] : seen)
    if (!expected.count(path)) text += "unexpected " + path + "\n";
    else if (expected.at(path) != entry)
      text +=
          "different " + path + ": " + entry.substr(0, 60) + " instead of " + expected.at(path).substr(0, 60) + "\n";
  for (const auto& [path, entry] : expected)
    if (!seen.count(path)) text += "missing " + path + "\n";
  return text;
}

// The player's data, without the log each launcher start writes into it.
inline TreeSnapshot PlayerData(const fs::path& root) {
  TreeSnapshot player;
  for (const std::string& name : kPlayerEntries)
    for (const auto& [path, entry] : SnapshotTree(root / name))
      if (name != "data" || (path != "logs" && !path.starts_with("logs/"))) player[name + "/" + path] = entry;
  return player;
}

// The reference trees, made without the code under test: version 1 as
// installed (it also stays wherever version 2 does not replace it), version
// 2 installed over it, and the player's data.
struct References {
  TreeSnapshot oldPackage, newPackage, kept, player;
};

inline References MakeReferences() {
  testing_support::TempDir temp;
  References refs;
  WriteVersion(temp.path / "old", "1.0");
  refs.oldPackage = SnapshotTree(temp.path / "old");
  WriteVersion(temp.path / "new", "2.0");
  fs::copy(temp.path / "old" / "oldtool", temp.path / "new" / "oldtool");
  refs.newPackage = SnapshotTree(temp.path / "new");
  refs.kept = refs.oldPackage;
  refs.kept.erase("oldtool"); // not part of version 2, so never moved
  WritePlayerData(temp.path / "player");
  refs.player = PlayerData(temp.path / "player");
  return refs;
}

} // namespace testing_install

// Helpers for tests that need small real disc images: a folder tree written
// from a table of files, mastered by genisoimage or xorriso, and its DVD CHD.
#pragma once

#include "support/support.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace testing_iso {

// File paths relative to the image's root ("DIR/NAME.EXT") and their bytes.
using Files = std::map<std::string, std::string>;

inline std::filesystem::path MakeDisc(const std::filesystem::path& workFolder, const std::string& name,
                                      const Files& files,
                                      testing_support::IsoTool tool = testing_support::IsoTool::Genisoimage) {
  const std::filesystem::path tree = workFolder / (name + ".tree");
  std::filesystem::create_directories(tree);
  for (const auto& [path, bytes] : files) testing_support::WriteFile(tree / path, bytes);
  const std::filesystem::path image = workFolder / (name + ".iso");
  testing_support::MakeIsoImage(tree, image, tool);
  std::filesystem::remove_all(tree);
  return image;
}

// A DVD CHD of an ISO image, made by chdman with its default codecs.
inline std::filesystem::path MakeDvdChd(const std::filesystem::path& iso, const std::filesystem::path& chd) {
  testing_support::RunOrFail(testing_support::ShellWord(BRND_TEST_CHDMAN_DVD) + " createdvd -f -i " +
                             testing_support::ShellWord(iso.string()) + " -o " +
                             testing_support::ShellWord(chd.string()) + " >/dev/null 2>&1");
  return chd;
}

// Bytes that do not repeat with any short period, so that a sector read
// from the wrong place never compares equal.
inline std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = char(state >> 24);
  }
  return bytes;
}

inline std::string SystemCnf(const std::string& bootName) {
  return "BOOT2 = cdrom0:\\" + bootName + ";1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";
}

} // namespace testing_iso

// Extraction of the five files the game builder needs from the open disc
// image: SYSTEM.CNF, the boot executable it names and the three code modules,
// each written whole under its own name through WriteFileReplacing.
//
// The boot file name comes from the disc, so it is used on disk only when it
// is a plain file name; anything that could leave the folder counts as a
// damaged image.
#include "disc/disc.h"

#include "builds/builds.h"

#include <array>
#include <system_error>

namespace {

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string ReadFailure(std::string_view name) {
  return "The disc image looks incomplete or damaged. Could not read " + std::string(name) +
         ". Make the image again from your original disc and try again.";
}

} // namespace

bool ExtractGameFiles(const std::filesystem::path& destFolder, std::string& message) {
  std::error_code ignored; // a folder that cannot be made shows up as a failed write
  std::filesystem::create_directories(destFolder, ignored);

  const std::array<std::string, 5> names = {"SYSTEM.CNF", ReadBootFileName(), "KERNEL.RMX", "MANAGER.RMX",
                                            "GAMECORE.RMX"};
  std::vector<std::uint8_t> bytes;
  for (const std::string& name : names) {
    if (!IsPlainFileName(name)) {
      message = ReadFailure("the boot file");
      return false;
    }
    if (!ReadIsoFile(name, bytes)) {
      message = ReadFailure(name);
      return false;
    }
    const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!WriteFileReplacing(destFolder / name, contents)) {
      message = "Could not write to " + destFolder.string() + ". Check that the drive is not full or read-only.";
      return false;
    }
  }
  return true;
}

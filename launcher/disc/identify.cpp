// Identification of the disc by the boot file that its SYSTEM.CNF names, and
// the player's explanation when it is not the supported release.
//
// The boot file name carries the disc's catalogue number, so one string
// compare decides. The image stays open whatever the verdict, so that the
// caller can extract from it or explain the refusal. SYSTEM.CNF and the name
// in it come from the disc: only the start of the file is read, and a name
// no console could load counts as unreadable rather than reaching a message.
#include "disc/disc.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kBootPrefix = "cdrom0:\\";
// A real SYSTEM.CNF is a few lines; its boot line comes first.
constexpr std::uint32_t kSystemCnfBytesRead = 16384;
// The longest path that ISO 9660 records, and so the longest boot file name
// (with its folders) that a PlayStation 2 can load from the disc.
constexpr std::size_t kLongestBootName = 255;

// The first kSystemCnfBytesRead bytes of SYSTEM.CNF, or all of it when it is
// shorter; whether the file goes on after them is in truncated.
bool ReadSystemCnfStart(std::string& text, bool& truncated) {
  std::uint32_t firstSector = 0;
  std::uint32_t length = 0;
  if (!FindIsoFile("SYSTEM.CNF", firstSector, length) || length == 0) return false;
  const std::uint32_t bytes = std::min(length, kSystemCnfBytesRead);
  text.assign((bytes + 2047) / 2048 * 2048, '\0');
  if (!ReadSectors(firstSector, std::uint32_t(text.size() / 2048), text.data())) return false;
  text.resize(bytes);
  truncated = length > bytes;
  return true;
}

bool IsLoadableName(std::string_view name) {
  if (name.size() > kLongestBootName) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7f; });
}

std::string SerialOf(std::string_view bootName) {
  std::string serial;
  for (char c : bootName) {
    if (c == '.') continue;
    serial += c == '_' ? '-' : c;
  }
  return serial;
}

std::string_view DetailOpening(std::string_view bootName) {
  constexpr std::array<std::string_view, 3> kEuropean = {"SCES", "SLES", "SCED"};
  constexpr std::array<std::string_view, 6> kAsian = {"SCPS", "SLPS", "SLPM", "SCAJ", "SCKA", "SLKA"};
  const std::string_view region = bootName.substr(0, 4);
  if (bootName == "SCES_580.44") return "It is the European (PAL) release of Harrowfield (";
  if (bootName == "SCPS_172.08") return "It is the Japanese release of Harrowfield (";
  for (std::string_view prefix : kEuropean)
    if (region == prefix) return "It is a European (PAL) PlayStation 2 disc (";
  for (std::string_view prefix : kAsian)
    if (region == prefix) return "It is a Japanese or Asian PlayStation 2 disc (";
  return "It is a different PlayStation 2 game (";
}

} // namespace

std::string ReadBootFileName() {
  std::string text;
  bool truncated = false;
  if (!ReadSystemCnfStart(text, truncated)) return {};
  const std::size_t prefix = text.find(kBootPrefix);
  if (prefix == std::string::npos) return {};
  const std::string_view rest = std::string_view(text).substr(prefix + kBootPrefix.size());
  const std::size_t end = rest.find_first_of(";\r\n ");
  // A name cut off by the end of what was read is not the whole name.
  if (end == std::string_view::npos && truncated) return {};
  const std::string_view name = rest.substr(0, end);
  if (!IsLoadableName(name)) return {};
  return std::string(name);
}

bool CheckDiscImage(const std::string& path) { return OpenDiscImage(path) && ReadBootFileName() == SupportedBootName; }

std::string WrongDiscMessage() {
  const std::string bootName = ReadBootFileName();
  if (bootName.empty())
    return "The disc image looks incomplete or damaged. Its PlayStation 2 boot information could not be read. "
           "Make the image again from your original disc and try again.";
  return "That disc image is not the right one. " + std::string(DetailOpening(bootName)) + SerialOf(bootName) +
         ").\n\nOnly Harrowfield for PlayStation 2, North American release (SCUS-91370), works with Brindlecast. "
         "Other releases are not supported.";
}

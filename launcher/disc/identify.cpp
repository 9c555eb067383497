// Identification of the disc by the boot file that its SYSTEM.CNF names, and
// the player's explanation when it is not the supported release.
//
// The boot file name carries the disc's catalogue number, so one string
// compare decides. The image stays open whatever the verdict, so that the
// caller can extract from it or explain the refusal.
#include "disc/disc.h"

#include <array>

namespace {

constexpr std::string_view BootPrefix = "cdrom0:\\";

std::string SerialOf(std::string_view bootName) {
  std::string serial;
  for (char c : bootName) {
    if (c == '.') continue;
    serial += c == '_' ? '-' : c;
  }
  return serial;
}

std::string_view DetailOpening(std::string_view bootName) {
  constexpr std::array<std::string_view, 3> European = {"SCES", "SLES", "SCED"};
  constexpr std::array<std::string_view, 6> Asian = {"SCPS", "SLPS", "SLPM", "SCAJ", "SCKA", "SLKA"};
  const std::string_view region = bootName.substr(0, 4);
  if (bootName == "SCES_580.44") return "It is the European (PAL) release of Harrowfield (";
  if (bootName == "SCPS_172.08") return "It is the Japanese release of Harrowfield (";
  for (std::string_view prefix : European)
    if (region == prefix) return "It is a European (PAL) PlayStation 2 disc (";
  for (std::string_view prefix : Asian)
    if (region == prefix) return "It is a Japanese or Asian PlayStation 2 disc (";
  return "It is a different PlayStation 2 game (";
}

} // namespace

std::string ReadBootFileName() {
  std::vector<std::uint8_t> bytes;
  if (!ReadIsoFile("SYSTEM.CNF", bytes)) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t prefix = text.find(BootPrefix);
  if (prefix == std::string_view::npos) return {};
  const std::string_view rest = text.substr(prefix + BootPrefix.size());
  return std::string(rest.substr(0, rest.find_first_of(";\r\n ")));
}

bool CheckDiscImage(const std::string& path) {
  return OpenDiscImage(path) && ReadBootFileName() == SupportedBootName;
}

std::string WrongDiscMessage() {
  const std::string bootName = ReadBootFileName();
  if (bootName.empty())
    return "The disc image looks incomplete or damaged. Its PlayStation 2 boot information could not be read. "
           "Make the image again from your original disc and try again.";
  return "That disc image is not the right one. " + std::string(DetailOpening(bootName)) + SerialOf(bootName) +
         ").\n\nOnly Harrowfield for PlayStation 2, North American release (SCUS-91370), works with Brindlecast. "
         "Other releases are not supported.";
}

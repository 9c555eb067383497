// The system's line in the launcher's log (see system_facts.h). The
// os-release file is read the careful way: only a regular file, a few
// kilobytes of it, never waiting on a FIFO in its place.
#include "core/system_facts.h"

#include "core/owned_fd.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr std::size_t kMaxOsReleaseBytes = 16 << 10;
constexpr std::size_t kMaxFactBytes = 200;

// The start of a regular file, or "".
std::string FileStart(const char* path, std::size_t maxBytes) {
  const OwnedFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::string text(maxBytes, '\0');
  std::size_t filled = 0;
  while (filled < maxBytes) {
    const ssize_t got = read(file.fd, text.data() + filled, maxBytes - filled);
    if (got <= 0) break;
    filled += std::size_t(got);
  }
  text.resize(filled);
  return text;
}

// One line of a file under /sys, without its line end, or "".
std::string SysfsLine(const char* path) {
  std::string line = FileStart(path, 128);
  line = line.substr(0, line.find('\n'));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return line;
}

} // namespace

std::string PrettyNameOf(std::string_view osRelease) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::string_view value;
  for (std::size_t begin = 0; begin < osRelease.size();) {
    const std::size_t end = std::min(osRelease.find('\n', begin), osRelease.size());
    const std::string_view line = osRelease.substr(begin, end - begin);
    if (line.starts_with(kKey)) value = line.substr(kKey.size()); // the last one counts, as for the shell
    begin = end + 1;
  }
  std::string name;
  const char quote = !value.empty() && (value[0] == '"' || value[0] == '\'') ? value[0] : '\0';
  for (std::size_t i = quote ? 1 : 0; i < value.size() && name.size() < kMaxFactBytes; ++i) {
    char c = value[i];
    if (c == quote) break;
    // In double quotes a backslash takes the next character as it is.
    if (c == '\\' && quote != '\'' && i + 1 < value.size()) c = value[++i];
    name += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  return name;
}

std::string SystemFactsLine() {
  std::string distribution = PrettyNameOf(FileStart("/etc/os-release", kMaxOsReleaseBytes));
  if (distribution.empty()) distribution = PrettyNameOf(FileStart("/usr/lib/os-release", kMaxOsReleaseBytes));
  if (distribution.empty()) distribution = "an unnamed distribution (no PRETTY_NAME in os-release)";

  // The variables the window takes for gamescope, and the Steam Deck's own
  // board as the firmware names it.
  std::string handheld;
  for (const char* name : {"SteamDeck", "GAMESCOPE_WAYLAND_DISPLAY", "SteamGamepadUI", "SteamAppId"})
    if (std::getenv(name)) handheld += std::string(handheld.empty() ? "" : ", ") + name + " set";
  if (SysfsLine("/sys/class/dmi/id/board_vendor") == "Valve") {
    const std::string product = SysfsLine("/sys/class/dmi/id/product_name");
    handheld += std::string(handheld.empty() ? "" : ", ") + "a Valve " + (product.empty() ? "device" : product) +
                " (Steam Deck)";
  }
  return "System: " + distribution + ", glibc " + gnu_get_libc_version() +
         "; gamescope or Steam Deck: " + (handheld.empty() ? "not detected" : handheld);
}

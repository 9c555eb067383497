// Where the launcher and its package are. The launcher's own file is read
// from /proc/self/exe. An update keeps the previous version of the package in
// <package>/update/previous; a launcher started from there belongs to the
// package two levels up, and restarts that package's launcher.
#include "update/install_root.h"

#include "core/command_line.h"

#include <unistd.h>

#include <string_view>

std::filesystem::path FindLauncherExe() {
  char target[4096];
  const ssize_t length = readlink("/proc/self/exe", target, sizeof target - 1);
  if (length > 0) return std::string(target, static_cast<std::size_t>(length));
  // Placed at once: the package folder must not move along when the
  // launcher changes into the data folder.
  const std::filesystem::path fallback = MakeAbsolute("./brnd");
  return fallback.is_absolute() ? fallback.lexically_normal() : fallback;
}

std::filesystem::path FindInstallRoot(const std::filesystem::path& packageDir) {
  // Told by the end of the name, as every start asks.
  constexpr std::string_view kKept = "/update/previous";
  const std::string& folder = packageDir.native();
  if (!folder.ends_with(kKept)) return packageDir;
  const std::size_t end = folder.size() - kKept.size();
  return end == 0 ? std::filesystem::path("/") : std::filesystem::path(folder.substr(0, end));
}

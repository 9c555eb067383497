// Where the installed package is. An update keeps the previous version of
// the package in <package>/update/previous; a launcher started from there
// belongs to the package two levels up, and restarts that package's launcher.
#include "core/core.h"

std::filesystem::path FindInstallRoot(const std::filesystem::path& packageDir) {
  const std::filesystem::path update = packageDir.parent_path();
  if (packageDir.filename() == "previous" && update.filename() == "update") return update.parent_path();
  return packageDir;
}

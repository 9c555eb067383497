// Where the running launcher and its package are. An update keeps the
// previous version of the package in <package>/update/previous; a launcher
// started from there belongs to the package two levels up.
#pragma once

#include <filesystem>

// The package's preparing program, which the launcher hands over to, by its
// place in the package (set by the build).
inline constexpr char kPreparingProgram[] = BRND_PREPARING_PROGRAM;

// The running launcher's file, from /proc/self/exe; when that cannot be
// read, "brnd" in the working folder, made absolute at once.
std::filesystem::path FindLauncherExe();
// The package that a launcher kept in update/previous belongs to: two
// levels up. Any other package folder is its own install root.
std::filesystem::path FindInstallRoot(const std::filesystem::path& packageDir);

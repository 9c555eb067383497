// What the player is told to do when an update or the package itself is
// not whole: the two pieces of advice the launcher's messages end with.
#pragma once

// After a failed or unreadable update swap.
inline constexpr char kUpdateAdvice[] =
    "Close any other running copy and try again. If this persists, follow the interrupted-update instructions in "
    "README.txt.";

// After a package found damaged or incomplete: the two ways that install
// over the folder. Its name has no version, so an archive extracted the
// usual way inside it would land in a folder of its own.
#define BRND_REINSTALL_STEPS                                                                                    \
  "download Brindlecast again and install it over this folder: open install-update there (double-click it, or " \
  "run ./install-update with the downloaded archive in a terminal), or extract the archive with "               \
  "tar --strip-components=1 as README.txt shows under \"Updating\"."
inline constexpr char kReinstallSteps[] = BRND_REINSTALL_STEPS;
// The same, when nothing else can be started instead: the saves and
// settings live inside the folder, so it must be overwritten, not replaced.
inline constexpr char kDownloadAgainAdvice[] =
    "Please " BRND_REINSTALL_STEPS
    " Do not delete the folder first: your saves (saves) and settings (data) are inside it.";

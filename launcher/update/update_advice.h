// What the player is told to do when an update or the package itself is
// not whole: the two pieces of advice the launcher's messages end with.
#pragma once

// After a failed or unreadable update swap.
inline constexpr char kUpdateAdvice[] =
    "Close any other running copy and try again. If this persists, follow the interrupted-update instructions in "
    "README.txt.";

// After a package found damaged or incomplete: the saves and settings live
// inside the folder, so it must be overwritten, not replaced.
inline constexpr char kDownloadAgainAdvice[] =
    "Please download Brindlecast again and extract it over this folder, replacing the files. Do not delete the "
    "folder first: your saves (saves) and settings (data) are inside it.";

// The libraries that node and the prepared game take from the system, and
// what the player is told when one of them cannot be loaded.
//
// The builder's refusal is seen in its output: the dynamic loader prints one
// line and the program ends. The game's would come after the launcher has
// become the game, when nobody is left to explain it; so before the first
// hand-over after a build, the system's dynamic loader lists the game's
// libraries in a child process. In that list mode the loader finds and
// maps each library as it will for the game, and refuses one as it will,
// but runs none of their code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The library that a loader's refusal names, as a file name: "libz.so.1"
// for "node: error while loading shared libraries: libz.so.1: cannot open
// shared object file: No such file or directory", "libstdc++.so.6" for
// ".../libstdc++.so.6: file too short" or for "node:
// /lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.30' not found
// (required by node)". Empty for any other line.
std::string RefusedLibraryInLoaderLine(std::string_view line);

// The player's message: program (for example "The game builder") cannot
// start because of the library the loader's line names (missing, or there
// but refused, with what the loader says about it), how to install it, and
// the line as the details. Control characters in the line are shown
// replaced.
std::string LibraryRefusalMessage(const std::string& program, const std::string& loaderLine);

// The text with every control character (and DEL) replaced by '?', so that
// a name read from a file cannot drive the terminal.
std::string PrintableText(std::string_view text);

enum class LibraryCheckOutcome {
  AllLoad,      // every library the program needs is there and taken
  Refused,      // refusal holds the loader's line
  NotStarted,   // the loader could not be run
  TimedOut,     // the loader did not finish in time (a library that never ends opening)
  LoaderFailed, // the loader ended without a verdict (killed, crashed)
};
struct LibraryCheck {
  LibraryCheckOutcome outcome = LibraryCheckOutcome::NotStarted;
  std::string refusal;
};

// Lists the program's libraries with the system's dynamic loader, given the
// launcher's environment, as the game would find them; at most timeoutMs.
inline constexpr int kLibraryCheckTimeoutMs = 20000;
LibraryCheck CheckNeededLibraries(const std::filesystem::path& program, int timeoutMs = kLibraryCheckTimeoutMs);

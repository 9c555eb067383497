// The libraries that node and the prepared game take from the system, and
// what the player is told when one of them is missing.
//
// The builder's refusal is seen in its output: the dynamic loader prints one
// line and the program ends with 127. The game's would come after the
// launcher has become the game, when nobody is left to explain it; so before
// the first hand-over after a build, every library the game names is loaded
// once, in a child process, the way the loader will look for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The library that a loader line such as "node: error while loading shared
// libraries: libz.so.1: cannot open shared object file: No such file or
// directory" names as missing, or empty for any other line.
std::string MissingLibraryInLoaderLine(std::string_view line);

// The player's message: program (for example "The game builder") cannot
// start because library is missing, how to install it, and the loader's
// line as the details.
std::string MissingLibraryMessage(const std::string& program, const std::string& library,
                                  const std::string& loaderLine);

// The libraries an ELF program names as needed (DT_NEEDED) and the folders
// it names for them (DT_RPATH, DT_RUNPATH), in the file's order. Empty for a
// file that is not a 64-bit dynamic ELF program, or that does not hold
// together.
struct NeededLibraries {
  std::vector<std::string> names;
  std::vector<std::string> folders; // "$ORIGIN" already replaced
};
NeededLibraries ReadNeededLibraries(const std::filesystem::path& program);

// For the first needed library of the program that cannot be loaded here,
// the loader's line as it would print it ("<program>: error while loading
// shared libraries: <reason>"); empty when every one loads.
std::string FirstUnloadableLibrary(const std::filesystem::path& program);

// The build record current.json and the lookups that turn it into a
// playable executable: the ready game and the previous version.
//
// Nothing here shows anything; callers word the messages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The parsed current.json; strings as they stand in the file.
struct BuildRecord {
  std::string rawText;
  std::string buildKey;
  std::string exe;
  std::string exeBytes;
  std::string previous;
  std::size_t exeBytesOffset = 0;
};

// Where the builds are looked for and what a ready one must match: the
// game cache, the package's build key, the package folder (whose
// update/previous may hold an older game) and the running launcher's file.
struct BuildPlaces {
  std::filesystem::path gameCacheDir;
  std::string expectedBuildKey;
  std::filesystem::path packageDir;
  std::filesystem::path launcherExe;
};

// Strict reader of a current.json text; true when the record is valid.
bool ParseBuildRecord(std::string_view text, BuildRecord& record);
// Reads gameCacheDir/current.json and parses it.
bool ReadBuildRecord(const std::filesystem::path& gameCacheDir, BuildRecord& record);
// gameCacheDir joined with an "exe" or "previous" value that begins
// "builds/" and cannot climb out; empty when the value is refused.
std::string ResolveBuildPath(const std::filesystem::path& gameCacheDir, std::string_view value);
// The record's executable when it is a regular file of exactly exeBytes, no
// launcher (neither the running one nor a file with the usage text), and it
// and every folder from the game cache down to it are the player's own.
std::string VerifiedGameExe(const std::filesystem::path& gameCacheDir, const BuildRecord& record);
// For a program other than the package's launcher (the preparing program):
// that launcher, like the running program, is never taken for the game.
void NeverTakeForTheGame(const std::filesystem::path& launcher);
// gameCacheDir/current.json as read once, for several lookups: the record,
// or nothing when it is missing or invalid.
std::optional<BuildRecord> LoadBuildRecord(const std::filesystem::path& gameCacheDir);

// The verified executable of a record made for expectedBuildKey, or empty.
std::string FindReadyGame(const std::filesystem::path& gameCacheDir, std::string_view expectedBuildKey,
                          const std::optional<BuildRecord>& record);
std::string FindReadyGame(const BuildPlaces& places); // reads current.json
// An older playable executable (never the exclusion when it is the current
// one), or empty.
std::filesystem::path FindPreviousGame(const BuildPlaces& places, const std::optional<BuildRecord>& record,
                                       const std::filesystem::path& exclusion);
std::filesystem::path FindPreviousGame(const BuildPlaces& places, const std::filesystem::path& exclusion);

// The process-wide start-up state, with the debug lines and the clock that
// every room uses.
//
// The start-up state is written only by the start-up sequence in app/main.cpp
// (the window may switch ConsoleMode on when no window can be had). Every
// room reads it; what a step finds on the way (the build record, the ready
// game, the chosen image) is passed along, not kept here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct StartupState {
  bool DebugLog = false;               // BRND_LAUNCHER_LOG is present
  bool ConsoleMode = false;            // no window is used
  bool PrepareOnly = false;            // --prepare
  bool ForceRebuild = false;           // --rebuild
  std::string IsoOption;               // absolute --iso value, or empty
  std::string DataDirOption;           // absolute --data-dir value, or empty
  std::vector<std::string> PassOnArgs; // handed to the game
  std::vector<std::string> AllArgs;    // for restarting the launcher
  std::filesystem::path LauncherExe;
  std::filesystem::path PackageDir;
  std::filesystem::path DataDir;
  std::filesystem::path SettingsDir;  // DataDir/data, or the older DataDir/build
  std::filesystem::path GameCacheDir; // SettingsDir/game-cache
  std::string ContractText;           // builder/contract.json
  std::string ExpectedBuildKey;       // its "buildKey", 64 characters
};

extern StartupState Startup;

// printf-style diagnostics to standard error, only when DebugLog is set.
// No prefix and no newline are added.
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Nanoseconds on the monotonic clock, for intervals and deadlines.
std::int64_t MonotonicNs();

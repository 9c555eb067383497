// Launcher core: the process-wide start-up state, the command line, the
// player's folders and the developer-variable test.
//
// The start-up state is written only by the start-up sequence in app/main.cpp
// (the window may switch ConsoleMode on; the prepare flow re-settles
// SettingsDir and GameCacheDir after moving older folders). Everything else
// reads it.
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

// Command line.
extern const char kUsageText[];
// Reads the arguments after the program name into Startup (flags, IsoOption,
// DataDirOption, PassOnArgs, AllArgs); answers whether help was asked for.
bool ParseCommandLine(const std::vector<std::string>& arguments);
// The platform's absolute form: a relative value is joined to the working
// folder, nothing is resolved or normalised, and an empty value stays empty.
std::string MakeAbsolute(const std::string& value);

// Folders.
std::filesystem::path ChooseDataDir();
bool IsWritableFolder(const std::filesystem::path& folder);
void SettleDataFolders();

// Whether a developer BRND_ variable was set when first asked.
bool HasDeveloperVariables();
// The same test on one environment entry ("NAME=value" or "NAME").
bool IsDeveloperVariable(const char* entry);

// A player package in a temporary folder, the built launcher copied into it,
// and a stand-in game that records what the launcher handed over.
#pragma once

#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_launcher {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

inline const std::string kBuildKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kBuildId = "7.3-test";

inline std::string ContractText(const std::string& key, const std::string& buildId = kBuildId) {
  return "{\n  \"buildKey\": \"" + key + "\",\n  \"buildId\": \"" + buildId + "\"\n}\n";
}

// Copies the launcher, the preparing program it hands over to, and what they
// need next to them into `folder`.
inline void MakePackage(const fs::path& folder, const std::string& contract = ContractText(kBuildKey)) {
  const fs::path built = BRND_TEST_PACKAGE_DIR;
  fs::create_directories(folder / "lib");
  fs::copy_file(built / "launcher", folder / "launcher", fs::copy_options::overwrite_existing);
  for (const char* name : {"lib/brindlecast-prepare", "lib/libchdr.so.0"})
    fs::copy_file(built / name, folder / name, fs::copy_options::overwrite_existing);
  testing_support::WriteFile(folder / "builder" / "contract.json", contract);
}

// Puts `exe` (a copy of the fake game by default) at
// <gameCacheDir>/builds/<build>/game and records it in current.json.
inline fs::path InstallGame(const fs::path& gameCacheDir, const std::string& key = kBuildKey,
                            const fs::path& exe = BRND_FAKE_GAME, const std::string& build = "b1") {
  const fs::path game = gameCacheDir / "builds" / build / "game";
  fs::create_directories(game.parent_path());
  fs::copy_file(exe, game, fs::copy_options::overwrite_existing);
  fs::permissions(game, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  testing_support::WriteFile(gameCacheDir / "current.json",
                             "{\"buildKey\":\"" + key + "\",\"exe\":\"builds/" + build +
                                 "/game\",\"exeBytes\":" + std::to_string(fs::file_size(game)) + "}\n");
  return game;
}

// The launcher's environment in the tests: console only, no display, no
// developer log, and the fake game's record file.
inline ProcessOptions LauncherOptions(const fs::path& workingDir, const fs::path& record) {
  ProcessOptions options;
  options.workingDir = workingDir;
  options.envEdit = {{"BRND_HIDDENWINDOW", "1"},
                     {"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"BRND_LAUNCHER_LOG", std::nullopt},
                     {"BRND_INSTALL_DIR", std::nullopt},
                     {"BRND_LAUNCHER_EXE", std::nullopt},
                     {"BRND_PROCGATE_FAIL", std::nullopt},
                     {"XDG_DATA_HOME", std::nullopt},
                     {"FAKE_GAME_RECORD", record.string()},
                     {"FAKE_GAME_EXIT", "42"}};
  return options;
}

// Clears the switches for developers and for the builder that a developer's
// shell may hold, so that the launcher and the builder run as in a player's
// session.
inline void ClearDeveloperVariables(ProcessOptions& options) {
  for (const char* name :
       {"BRND_DISCSEARCH_ONLY", "BRND_BUILD_JOBS", "BRND_REMEMBER_ISO", "BRND_LAUNCHER_SHOT", "BRND_CHD_NOPREFETCH",
        "BRND_CHDSTAT", "BRND_DISC_BROWSER", "LD_PRELOAD", "NODE_OPTIONS", "NODE_PATH"})
    options.envEdit[name] = std::nullopt;
}

inline ProcessResult RunLauncher(const fs::path& launcher, const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
  std::vector<std::string> argv = {launcher.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing_support::RunProcess(argv, options);
}

struct GameRecord {
  bool ran = false;
  std::vector<std::string> args;
  std::string cwd, install, launcher;
  std::vector<int> fds;
};

inline GameRecord ReadRecord(const fs::path& record) {
  GameRecord result;
  std::ifstream in(record);
  if (!in) return result;
  result.ran = true;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "arg") result.args.push_back(value);
    else if (key == "cwd") result.cwd = value;
    else if (key == "install") result.install = value;
    else if (key == "launcher") result.launcher = value;
    else if (key == "fd") result.fds.push_back(std::stoi(value));
  }
  return result;
}

// The lines of the launcher's log without their time stamps ("[%8.3f] ");
// the first line, which names the run, has none.
inline std::vector<std::string> LogLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(testing_support::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    const bool stamped = line.size() >= 11 && line[0] == '[' && line.compare(9, 2, "] ") == 0;
    lines.push_back(stamped ? line.substr(11) : line);
  }
  return lines;
}

// Descriptors that the test program inherited from whoever started it must
// not reach the launcher, so that the game's descriptors are the launcher's
// doing alone.
inline void KeepInheritedDescriptorsFromChildren() {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(entry.path().filename()));
  for (int fd : fds)
    if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// A temporary folder under its real name, as /proc/self/exe and getcwd show it.
struct Scratch {
  testing_support::TempDir temp;
  fs::path path = fs::canonical(temp.path);
};

} // namespace testing_launcher

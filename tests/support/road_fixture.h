// The whole road: a copy of the real package's shipped files (the node
// binary linked, not copied), the demo disc made by scripts/make-demo-disc once per build tree,
// and a HOME whose Downloads folder the launcher searches.
#pragma once

#include "support/chd_fixtures.h"
#include "support/launcher_fixture.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_road {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

inline const std::string kIsoName = "harrowfield-demo.iso";
inline const std::string kChdName = "harrowfield-demo.chd";

inline fs::path SourceFile(const std::string& relative) { return fs::path(BRND_TEST_SOURCE_DIR) / relative; }
inline fs::path PackagedNode() { return fs::path(BRND_TEST_PACKAGE_DIR) / "toolchain" / "node" / "node"; }

// The folder holding harrowfield-demo.iso and harrowfield-demo.chd.
inline fs::path DemoDisc() {
  return testing_support::SharedFixtures("demo-disc-v1", [](const fs::path& folder) {
    testing_support::RunOrFail(testing_support::ShellWord(SourceFile("scripts/make-demo-disc").string()) + " " +
                               testing_support::ShellWord(folder.string()) + " >/dev/null");
  });
}

// The demo disc's files as a folder tree, for builder inputs and for discs
// made from it with one file changed.
inline fs::path DemoTree() {
  return testing_support::SharedFixtures("demo-tree-v1", [](const fs::path& folder) {
    testing_support::RunOrFail(testing_support::ShellWord(PackagedNode().string()) + " " +
                               testing_support::ShellWord(SourceFile("scripts/lib/demo-disc-tree.js").string()) + " " +
                               testing_support::ShellWord(folder.string()));
  });
}

// A file in another place without copying its bytes when the file system
// allows it.
inline void LinkOrCopy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to);
}

struct Road {
  Road() {
    testing_support::CopyShippedPackage(package, testing_support::PackageCopy::Copies);
    fs::create_directories(home / "Downloads");
  }
  void PutInDownloads(const std::string& image) const { LinkOrCopy(DemoDisc() / image, home / "Downloads" / image); }
  fs::path GameCache() const { return package / "data" / "game-cache"; }
  std::string CurrentJson() const { return testing_support::ReadFile(GameCache() / "current.json"); }

  // The player's environment: console only, HOME for the search, nothing
  // left over from the test's own environment.
  ProcessOptions Options() const {
    ProcessOptions options = testing_launcher::LauncherOptions(package, {});
    // The real game runs here, not the stand-in these are for.
    options.envEdit["FAKE_GAME_RECORD"] = std::nullopt;
    options.envEdit["FAKE_GAME_EXIT"] = std::nullopt;
    options.envEdit["HOME"] = home.string();
    testing_launcher::ClearDeveloperVariables(options);
    return options;
  }
  ProcessResult Launcher(const std::vector<std::string>& arguments) const { return Launcher(arguments, Options()); }
  ProcessResult Launcher(const std::vector<std::string>& arguments, const ProcessOptions& options) const {
    return testing_launcher::RunLauncher(package / "launcher", arguments, options);
  }

  testing_support::TempDir scratch;
  fs::path root = fs::canonical(scratch.path);
  fs::path package = root / "package";
  fs::path home = root / "home";
};

// The path after "ready: " on the launcher's last line.
inline std::string ReadyPath(const std::string& out) {
  const std::size_t at = out.rfind("ready: ");
  if (at == std::string::npos) return "";
  std::string path = out.substr(at + 7);
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// The banner the game prints at start, as the launcher hands it over.
inline std::string Banner(const Road& road, const std::string& readyPath, const std::string& others = "(none)") {
  const fs::path build = fs::path(readyPath).parent_path();
  return "Harrowfield (disc SCUS-91370), prepared by Brindlecast " BRND_VERSION ", build " + build.filename().string() +
         "\n" + "  game data:         3 files verified in " + (build / "data").string() + "\n" +
         "  data folder:       " + road.package.string() + "\n" + "  BRND_INSTALL_DIR:  " + road.package.string() +
         "\n" + "  BRND_LAUNCHER_EXE: " + (road.package / "launcher").string() + "\n" +
         "  other arguments:   " + others + "\n";
}

} // namespace testing_road

// Where the player's data lives. By default it is the package folder, as
// long as a file can be written there; otherwise the per-user data folder.
// The working folder is the data folder only when it is the package folder,
// or when it already holds this launcher's data (a player who started it
// from elsewhere keeps the saves and the prepared game found there). Inside
// it, "data" holds the settings and the prepared game ("build" in older
// versions).
//
// Nothing here reports an error: a folder that cannot be used shows up in
// the step that needs it.
#include "core/data_folders.h"

#include "core/command_line.h"
#include "core/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

bool IsWritableFolder(const fs::path& folder) {
  // Created exclusively and never through a link, so whatever lies in the
  // folder already (a link planted under the probe name most of all) is
  // neither followed nor truncated. The fixed name comes first: the kernel
  // keeps note that it is absent, so the test on every start takes about
  // half the time it takes under a fresh name. Should the name be taken, a
  // unique one stands in, so that a leftover is not taken for a failed test.
  std::string probe = (folder / ".brnd-write-test").string();
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0 && errno == EEXIST) {
    probe += ".XXXXXX";
    fd = mkostemp(probe.data(), O_CLOEXEC);
  }
  if (fd < 0) return false;
  const bool written = write(fd, "x", 1) == 1;
  close(fd);
  unlink(probe.c_str());
  return written;
}

namespace {

// The prepare flow makes the game cache on every first start, before it
// writes anything else, so every folder that ever held this launcher's data
// has one, in this layout or the older one; the folder names alone ("data",
// "saves") are too common to tell.
bool HoldsLauncherData(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder / "data" / "game-cache", error) ||
         fs::is_directory(folder / "build" / "game-cache", error);
}

} // namespace

fs::path ChooseDataDir() {
  if (!Startup.DataDirOption.empty()) return Startup.DataDirOption;

  std::error_code error;
  const fs::path workingDir = fs::current_path(error);
  if (!error && HoldsLauncherData(workingDir) && IsWritableFolder(workingDir)) return workingDir;
  // Started from the package folder itself, this is the working folder too.
  if (!Startup.PackageDir.empty() && IsWritableFolder(Startup.PackageDir)) return Startup.PackageDir;

  // A relative XDG_DATA_HOME is invalid by the XDG base directory rules and
  // is ignored like an empty one.
  fs::path base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : ".") + "/.local/share";
  }
  // A relative base would be resolved once more by every later change of
  // working folder (and by the game); pin it to where the launcher started.
  return MakeAbsolute((base / "Brindlecast").string());
}

void SettleDataFolders() {
  const fs::path& dataDir = Startup.DataDir;
  std::error_code error;
  const bool hasOlderLayout = fs::is_directory(dataDir / "build", error);
  const fs::file_status data = fs::status(dataDir / "data", error);
  const bool dataExists = !error && fs::exists(data);
  Startup.SettingsDir = hasOlderLayout && !dataExists ? dataDir / "build" : dataDir / "data";
  Startup.GameCacheDir = Startup.SettingsDir / "game-cache";
}
